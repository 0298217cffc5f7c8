#include "common/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace common {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnScopeExitAndOnMove) {
  int raw = -1;
  {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    raw = fd.get();
    ASSERT_TRUE(is_open(raw));
    UniqueFd moved = std::move(fd);
    EXPECT_FALSE(fd.valid());  // NOLINT(bugprone-use-after-move): checking the moved-from state
    EXPECT_EQ(moved.get(), raw);
  }
  EXPECT_FALSE(is_open(raw));
}

TEST(WriteAll, ReportsTheErrnoOfAFailedWrite) {
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  EXPECT_EQ(write_all(full.get(), "text"), ENOSPC);
  UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  EXPECT_EQ(write_all(null.get(), "text"), 0);
}

// With standard output closed, the next file opened would become descriptor 1
// and receive the console lines; /dev/null takes that place instead.
TEST(OpenClosedStandardDescriptors, PutsDevNullWhereStandardOutputWasClosed) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(STDOUT_FILENO);
    const bool was_closed = open_closed_standard_descriptors();
    char target[64] = {};
    const ssize_t length = ::readlink("/proc/self/fd/1", target, sizeof(target) - 1);
    const bool on_dev_null = length > 0 && std::string_view(target) == "/dev/null";
    const bool reports_open_now = !open_closed_standard_descriptors();
    ::_exit(was_closed && on_dev_null && reports_open_now ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace common
