/*
 * Tests the lock file against real locks in a temporary directory: taking, being refused, letting
 * go, failing to open, and waiting. A second holder is either a second LockFile in the same
 * process, which conflicts because flock belongs to the open file and each try_take opens it anew,
 * or a command run in the background.
 */
#include "common/lock_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/command.h"
#include "test_support.h"

namespace common {
namespace {

namespace fs = std::filesystem;

class LockFileTest : public ::testing::Test {
 protected:
  test_support::TempDir temp_;
  fs::path dir_ = temp_.path();
  std::string path_ = temp_.file("x.lock");
};

TEST_F(LockFileTest, FirstTakerHoldsItSecondFindsItBusy) {
  // With no umask the file shows the very mode that try_take passes; a umask such as 077 would
  // turn a wrong 0666 into 0600 and hide it.
  const auto old_mask = ::umask(0);
  LockFile first = LockFile::try_take(path_);
  ::umask(old_mask);
  ASSERT_EQ(first.state(), LockFile::State::kHeld);
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  LockFile second = LockFile::try_take(path_);
  EXPECT_EQ(second.state(), LockFile::State::kBusy);
}

TEST_F(LockFileTest, IsFreeAgainOnceTheHolderIsGone) {
  {
    // cppcheck-suppress unreadVariable
    const LockFile first = LockFile::try_take(path_);
  }
  EXPECT_EQ(LockFile::try_take(path_).state(), LockFile::State::kHeld);
}

// Through a plain fork and exec, which keep every descriptor that is not
// close-on-exec: the runner closes them anyway, but a daemon that a start
// leaves behind must never hold the lock, whatever starts it.
TEST_F(LockFileTest, IsCloseOnExec) {
  LockFile held = LockFile::try_take(path_);
  ASSERT_EQ(held.state(), LockFile::State::kHeld);
  const std::string holds_it = "ls -l /proc/self/fd/ | grep -q '" + path_ + "'";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sh", "sh", "-c", holds_it.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // grep ends with 1 when no line matches: 0 would mean the descriptor was inherited, 127 that the
  // shell did not start.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the exec'd shell holds the lock's descriptor";
}

TEST_F(LockFileTest, NeverFollowsASymbolicLink) {
  // Left missing, since an open that followed the link would create it through O_CREAT.
  const fs::path target = dir_ / "target";
  fs::create_symlink(target, path_);
  LockFile lock = LockFile::try_take(path_);
  EXPECT_EQ(lock.state(), LockFile::State::kUnavailable);
  EXPECT_EQ(lock.error(), path_ + ": Too many levels of symbolic links");
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(LockFileTest, MissingDirectoryIsUnavailableWithTheReason) {
  const std::string path = (dir_ / "missing" / "x.lock").string();
  LockFile lock = LockFile::try_take(path);
  EXPECT_EQ(lock.state(), LockFile::State::kUnavailable);
  EXPECT_EQ(lock.error(), path + ": No such file or directory");
}

TEST_F(LockFileTest, WaitReturnsOnceTheHolderLetsGo) {
  // The holder is a child process that keeps the lock for a moment.
  const std::string holder = "flock " + path_ + " sleep 0.3 &";
  // The 0.1 s let the background flock get the lock first; some 0.2 s of its 0.3 then remain,
  // about ten pauses of 20 ms.
  ASSERT_TRUE(run_command(holder + " sleep 0.1").succeeded());
  LockFile waiting = LockFile::try_take(path_);
  ASSERT_EQ(waiting.state(), LockFile::State::kBusy);
  int pauses = 0;
  waiting.wait([&pauses] {
    ++pauses;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return true;
  });
  EXPECT_EQ(waiting.state(), LockFile::State::kHeld);
  EXPECT_GT(pauses, 1);
}

TEST_F(LockFileTest, WaitGivesUpWhenThePauseSaysSo) {
  const LockFile holder = LockFile::try_take(path_);
  ASSERT_EQ(holder.state(), LockFile::State::kHeld);
  LockFile waiting = LockFile::try_take(path_);
  int pauses = 0;
  // True twice, each followed by another attempt, then false: the third call ends the wait.
  waiting.wait([&pauses] { return ++pauses < 3; });
  EXPECT_EQ(waiting.state(), LockFile::State::kBusy);
  EXPECT_EQ(pauses, 3);
}

}  // namespace
}  // namespace common
