#include "common/session_processes.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace common {
namespace {

// A session leader with a child in a process group of its own, as `timeout`
// makes one, and a grandchild that stays in that group.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    leader_ = ::fork();
    ASSERT_GE(leader_, 0);
    if (leader_ == 0) {
      ::setsid();
      const pid_t middle = ::fork();
      if (middle == 0) {
        ::setpgid(0, 0);
        if (::fork() == 0) {
          ::pause();
          ::_exit(0);
        }
        ::pause();
        ::_exit(0);
      }
      if (::write(ready[1], "x", 1) != 1) {
        ::_exit(1);
      }
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    // The grandchild is forked after the signal; give it a moment to exist.
    for (int tries = 0; tries < 1000 && live_processes_of_session(leader_).size() < 3; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void TearDown() override {
    for (const pid_t pid : live_processes_of_session(leader_)) {
      ::kill(pid, SIGKILL);
    }
    ::waitpid(leader_, nullptr, 0);
  }

  pid_t leader_ = -1;
};

TEST_F(SessionTest, FindsEveryProcessOfTheSessionWhateverItsGroup) {
  const std::vector<pid_t> members = live_processes_of_session(leader_);
  EXPECT_EQ(members.size(), 3U);
  EXPECT_NE(std::find(members.begin(), members.end(), leader_), members.end());
  EXPECT_EQ(std::find(members.begin(), members.end(), ::getpid()), members.end());
}

TEST_F(SessionTest, LeavesOutProcessesThatHaveEnded) {
  ::kill(leader_, SIGKILL);
  // A zombie until reaped; it no longer counts as a process of the session.
  for (int tries = 0; tries < 1000 && live_processes_of_session(leader_).size() != 2; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::vector<pid_t> members = live_processes_of_session(leader_);
  EXPECT_EQ(members.size(), 2U);
  EXPECT_EQ(std::find(members.begin(), members.end(), leader_), members.end());
}

// The grandchild is in another process group than the leader's: a signal
// to the leader's group alone would miss it.
TEST_F(SessionTest, SignallingTheSessionReachesEveryProcessOfIt) {
  signal_session(leader_, SIGKILL);
  for (int tries = 0; tries < 1000 && !live_processes_of_session(leader_).empty(); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(live_processes_of_session(leader_).empty());
}

TEST(LiveProcessesOfSession, NoneForASessionThatDoesNotExist) {
  EXPECT_TRUE(live_processes_of_session(0x7ffffff0).empty());
}

}  // namespace
}  // namespace common
