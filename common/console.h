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

  // Standard error, best effort: the text exactly as given.
  void raw_error(std::string_view text) const;

 private:
  std::string program_;
  Sink out_;
  Sink err_;
};

// The console on descriptors 1 and 2, unbuffered, so that every line is out
// before the next command starts. With `stdout_usable` false, every write to
// standard output counts as failed (it was closed when the program began).
Console console_on_standard_streams(std::string_view program, bool stdout_usable);

// Puts /dev/null on any of descriptors 0, 1 and 2 left closed; returns
// whether standard output was closed.
bool open_closed_standard_descriptors();

}  // namespace common
