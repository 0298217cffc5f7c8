#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace common {

// A program's two text outputs: console lines on standard output, messages
// on standard error. Every message is one line that starts with the
// program's name, as small Unix tools write them.
class Console {
 public:
  // Writes text as it is; returns false when it could not be written.
  using Sink = std::function<bool(std::string_view text)>;

  Console(std::string_view program, Sink out, Sink err);

  // Standard output: the text exactly as given. False when it failed.
  bool out(std::string_view text) const;

  // Standard error, best effort: "<program>: <message>\n".
  void error(std::string_view message) const;

 private:
  std::string program_;
  Sink out_;
  Sink err_;
};

// The console on descriptors 1 and 2, unbuffered, so that every line is out
// before the next command starts. Call it first thing in main: it puts
// /dev/null on any of descriptors 0, 1 and 2 that the caller left closed, so
// that no file opened later lands there and receives console text (a
// standard output closed at start counts as failing), and it ignores
// SIGPIPE, so that a reader gone away shows as a failed write instead of
// ending the program.
Console standard_console(std::string_view program);

// The repair above on its own: returns whether standard output was closed.
bool open_closed_standard_descriptors();

}  // namespace common
