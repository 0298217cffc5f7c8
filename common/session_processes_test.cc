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
  SessionTracker session(leader_);
  session.signal_all({SIGKILL}, std::chrono::steady_clock::now() + std::chrono::minutes(1));
  const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!session.is_empty(std::chrono::steady_clock::now(), bound) &&
         std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(live_processes_of_session(leader_).empty());
}

// Without /proc the session is found by asking every process number's
// session: the same processes, the ended leader (a zombie) left out.
TEST_F(SessionTest, ByProcessNumberFindsWhatProcShows) {
  const auto sorted = [](std::vector<pid_t> pids) {
    std::sort(pids.begin(), pids.end());
    return pids;
  };
  const SessionLook by_number = look_at_session_by_number(leader_, last_process_number());
  EXPECT_TRUE(by_number.complete);
  EXPECT_EQ(sorted(by_number.processes), sorted(live_processes_of_session(leader_)));
  EXPECT_EQ(by_number.processes.size(), 3U);

  ::kill(leader_, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(leader_), &info, WEXITED | WNOWAIT), 0);
  const std::vector<pid_t> after =
      look_at_session_by_number(leader_, last_process_number()).processes;
  EXPECT_EQ(after.size(), 2U);
  EXPECT_EQ(std::find(after.begin(), after.end(), leader_), after.end());
  EXPECT_FALSE(is_live_process_of_session(leader_, leader_));
}

// A walk over the numbers stops at its deadline, and says it did not get
// through; so does one past the deadline from the start.
TEST_F(SessionTest, AWalkByNumberStopsAtItsDeadline) {
  const SessionLook cut =
      look_at_session_by_number(leader_, 1 << 22, std::chrono::steady_clock::now());
  EXPECT_FALSE(cut.complete);
}

// The tracker looks at the whole session only once none of the processes
// it knows is left: while one is, the session is not empty, whatever the
// clock says.
TEST_F(SessionTest, TheTrackerKeepsTheSessionNotEmptyWhileAKnownProcessLives) {
  SessionTracker session(leader_);
  const auto later = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  session.signal_all({SIGCONT}, later);
  EXPECT_EQ(session.known_left().size(), 3U);
  EXPECT_FALSE(session.is_empty(later, later));
}

TEST(LiveProcessesOfSession, NoneForASessionThatDoesNotExist) {
  EXPECT_TRUE(live_processes_of_session(0x7ffffff0).empty());
  EXPECT_TRUE(look_at_session_by_number(0x7ffffff0, last_process_number()).processes.empty());
}

// pid_max, where /proc tells it; the kernel's limit is the most it can be.
TEST(LastProcessNumber, BelowTheKernelsLimit) {
  const pid_t last = last_process_number();
  EXPECT_GE(last, ::getpid());
  EXPECT_LE(last, 4 * 1024 * 1024);
}

}  // namespace
}  // namespace common
