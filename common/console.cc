/*
 * Sends a program's text through two caller-supplied sinks, and builds the console whose sinks
 * write to the standard descriptors. Closed descriptors are to be filled first, since whether
 * standard output was among them decides the flag that console takes.
 */
#include "common/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/text.h"
#include "common/unique_fd.h"

namespace common {

Console::Console(std::string_view program, Sink out, Sink err)
    : program_(program), out_(std::move(out)), err_(std::move(err)) {}

bool Console::out(std::string_view text) const { return out_(text); }

void Console::error(std::string_view message) const {
  std::string line = describe(program_, message);
  line += '\n';
  // One write, so that the line is never split by another writer.
  static_cast<void>(err_(line));
}

bool open_closed_standard_descriptors() {
  bool stdout_was_closed = false;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // Only EBADF means closed. Going upwards keeps every lower descriptor occupied: with 0 and 1
    // closed, the first open returns 0, the next 1.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // open returns the lowest free descriptor, which is `fd` itself here.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::close(opened);
    }
    // Noted because writes to /dev/null succeed, which would hide that the output is lost.
    stdout_was_closed = stdout_was_closed || fd == STDOUT_FILENO;
  }
  return stdout_was_closed;
}

void Console::raw_error(std::string_view text) const { static_cast<void>(err_(text)); }

Console console_on_standard_streams(std::string_view program, bool stdout_usable) {
  return Console(
      program,
      [stdout_usable](std::string_view text) {
        return stdout_usable && write_all(STDOUT_FILENO, text) == 0;
      },
      [](std::string_view text) { return write_all(STDERR_FILENO, text) == 0; });
}

}  // namespace common
