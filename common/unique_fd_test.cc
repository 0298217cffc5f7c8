#include "common/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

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

TEST(UniqueFd, AssigningClosesWhatItHeld) {
  UniqueFd first(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int raw = first.get();
  first = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(first.valid());
  EXPECT_TRUE(raw == first.get() || !is_open(raw));
  EXPECT_EQ(first.close(), 0);
  EXPECT_FALSE(first.valid());
}

}  // namespace
}  // namespace common
