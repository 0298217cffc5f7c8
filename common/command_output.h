#pragma once

#include <cstddef>
#include <string>

#include "common/command.h"

namespace common {

// How a command ended, and what it printed on its standard output.
struct CapturedOutput {
  CommandResult result;
  std::string text;  // at most the limit asked for
  bool cut = false;  // it printed more than that; the rest is lost
};

// Runs `line` as run_command does (`options` as given, but for the
// output), its standard output going into a file in memory that is read
// back once the command has ended: no name in any directory that someone
// else could reach, and, unlike a pipe, never full while nobody reads it.
// When that file cannot be made, nothing runs and the result says why.
CapturedOutput run_for_output(const std::string& line, RunOptions options, std::size_t limit);

}  // namespace common
