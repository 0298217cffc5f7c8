#include "common/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "test_support.h"

namespace common {
namespace {

TEST(Console, PutsTheProgramsNameBeforeEachMessageOnly) {
  std::string out;
  std::string err;
  const Console console(
      "pcapcycle",
      [&out](std::string_view text) {
        out += text;
        return true;
      },
      [&err](std::string_view text) {
        err += text;
        return true;
      });
  EXPECT_TRUE(console.out("a console line \n"));
  console.error("waiting for the running recorder to finish");
  EXPECT_EQ(out, "a console line \n");
  EXPECT_EQ(err, "pcapcycle: waiting for the running recorder to finish\n");
}

std::string target_of(int fd) {
  char target[64] = {};
  const ssize_t length =
      ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof(target) - 1);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "";
}

// With standard output closed, the next file opened would become descriptor 1
// and receive the console lines; /dev/null takes that place instead, and the
// console counts every line as failed.
TEST(StandardConsole, PutsDevNullWhereStandardOutputWasClosedAndFailsItsLines) {
  EXPECT_TRUE(test_support::in_child_process([] {
    ::close(STDOUT_FILENO);
    const Console console = standard_console("pidwarden");
    const bool on_dev_null = target_of(STDOUT_FILENO) == "/dev/null";
    return on_dev_null && !console.out("line\n") && !open_closed_standard_descriptors();
  }));
}

TEST(StandardConsole, AGoneReaderIsAFailedLineNotTheEnd) {
  EXPECT_TRUE(test_support::in_child_process([] {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
      return false;
    }
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    const Console console = standard_console("pidwarden");
    return !console.out("line\n");  // without SIGPIPE ignored, the child dies here
  }));
}

}  // namespace
}  // namespace common
