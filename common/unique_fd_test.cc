/*
 * Exercises UniqueFd and write_all on real descriptors: device files for closing, moving and a
 * failing write, and a pipe with a slow reader for a write that has to wait.
 */
#include "common/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

namespace common {
namespace {

// F_GETFD only reads the descriptor's flags, so asking changes nothing; it fails once the number
// is closed.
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
  // A closed number can be handed out again, so an equal number is accepted too.
  EXPECT_TRUE(raw == first.get() || !is_open(raw));
  EXPECT_EQ(first.close(), 0);
  EXPECT_FALSE(first.valid());
}

TEST(WriteAll, ReportsTheErrnoOfAFailedWrite) {
  // Every write to /dev/full fails with ENOSPC.
  const UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  EXPECT_EQ(write_all(full.get(), "text"), ENOSPC);
  const UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  EXPECT_EQ(write_all(null.get(), "text"), 0);
}

// A caller's pipe set non-blocking and full for a moment: the write waits
// for the reader instead of counting as failed.
TEST(WriteAll, WaitsOutAFullNonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const UniqueFd reader(fds[0]);
  const UniqueFd writer(fds[1]);
  ASSERT_EQ(::fcntl(writer.get(), F_SETFL, O_NONBLOCK), 0);
  // Four times the pipe's capacity, so one filling cannot take it all: with 64 KiB, 256 KiB must
  // pass.
  const std::string text(4 * static_cast<std::size_t>(::fcntl(writer.get(), F_GETPIPE_SZ)), 'x');
  std::string received;
  std::thread drain([&reader, &received, size = text.size()] {
    // Late, so that the writer surely finds the pipe full first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char buffer[4096];
    while (received.size() < size) {
      const ssize_t got = ::read(reader.get(), buffer, sizeof(buffer));
      // An error or the end of the pipe ends the thread, so the join cannot hang on it.
      if (got <= 0) {
        return;
      }
      received.append(buffer, static_cast<std::size_t>(got));
    }
  });
  EXPECT_EQ(write_all(writer.get(), text), 0);
  // Only after the join may this thread read `received`.
  drain.join();
  EXPECT_EQ(received, text);
}

}  // namespace
}  // namespace common
