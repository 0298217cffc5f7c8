#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "common/console.h"
#include "common/stop_signals.h"

namespace common {

// What both programs hold from the start on.
struct Program {
  Console console;
  StopSignals stops;
};

// Sets this process up the same way whatever its caller left, in this
// order: /dev/null on any of descriptors 0, 1 and 2 left closed, so that no
// file opened later lands there and receives console text (a standard output
// closed at start counts as failing); SIGPIPE and SIGXFSZ ignored, so that
// a reader gone away, or a log past the file size limit, shows as a failed
// write instead of ending the program or stopping it; SIGCHLD at its
// default, so that waits see how children ended (the kernel reaps them
// itself while it is ignored); the stop signals blocked (stop_signals.h).
// First thing in main.
Program set_up_process(std::string_view name);

// The exit statuses of the checks below.
inline constexpr int kExitUsage = 64;    // EX_USAGE
inline constexpr int kExitNotRoot = 77;  // EX_NOPERM

// One of a program's own options, which does something else than its run.
struct Option {
  std::string_view name;     // "--check"
  std::string_view summary;  // what it does, in lines of the usage
};

// What a program says about itself before doing anything.
struct About {
  std::string_view name;
  std::string_view version;
  std::string_view summary;  // one line: what a run does
  std::span<const Option> options = {};
};

// Answers the command line, which a scheduler leaves empty: "--help" prints
// the usage on standard output, "--version" the version, each exit 0; any
// other argument but one of the program's own options, alone, prints the
// usage on standard error, exit 64. Then a process without root is told it
// must run as root, exit 77. Returns the exit status when the program must
// stop here, nullopt when it may go on: to its run, or to the option given
// (chosen_option).
std::optional<int> answer_command_line(const About& about, std::span<char* const> arguments,
                                       const Console& console, bool is_root);

// The same for main's own arguments and this process's user.
std::optional<int> answer_command_line(const About& about, int argc, char** argv,
                                       const Console& console);

// Once answer_command_line has let the program go on: the option given,
// one of its own, or "" for its run.
std::string_view chosen_option(int argc, char** argv);

}  // namespace common
