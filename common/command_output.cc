/*
 * Captures a command's output by lending run_command a memory file as `output_fd`, then reading it
 * back through the same descriptor, however the command ended.
 */
#include "common/command_output.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.h"

namespace common {

namespace {

// Up to `limit` bytes from the start of `fd`, and whether there was more.
bool read_from_start(int fd, std::size_t limit, std::string& text) {
  // One byte past the limit tells a full text from a cut one: with limit 4, "12345" gives `got` 5
  // and is cut to "1234".
  text.assign(limit + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    // Reads at an explicit position, since the command's writes may have moved the file offset it
    // shares with us.
    const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (got > limit) {
    text.resize(limit);
    return true;
  }
  return false;
}

}  // namespace

CapturedOutput run_for_output(const std::string& line, RunOptions options, std::size_t limit) {
  const UniqueFd output(::memfd_create("command-output", MFD_CLOEXEC));
  if (!output.valid()) {
    return {CommandResult::not_started("cannot keep its output", errno), "", false};
  }
  options.output_fd = output.get();
  CapturedOutput captured{run_command(line, options), "", false};
  captured.cut = read_from_start(output.get(), limit, captured.text);
  return captured;
}

}  // namespace common
