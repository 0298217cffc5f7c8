// How run_command waits for a command and, on a stop signal or at a time
// limit, ends it: its whole session, and nothing outside it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "common/command.h"
#include "common/session_processes.h"
#include "common/stop_signals.h"
#include "test_support.h"

namespace common {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The bound within which a stop must have ended everything, far below the
// hour a capture would otherwise run and above what a loaded machine takes.
constexpr auto kEndsWithin = std::chrono::seconds(4);

class CommandWaitTest : public ::testing::Test {
 protected:
  // A shell line that sends us `signal` once the command is running.
  static std::string signal_us(int signal) {
    return "kill -" + std::to_string(signal) + " " + std::to_string(::getpid());
  }

  // Runs `line`, noting how long the call took and the session it led.
  CommandResult run(const std::string& line, const RunOptions& options) {
    const auto started = Clock::now();
    CommandResult result = run_command("echo $$ > " + session_file_ + "; " + line, options);
    took_ = Clock::now() - started;
    return result;
  }

  [[nodiscard]] bool session_is_empty() const {
    return live_processes_of_session(std::stoi(test_support::read_file(session_file_))).empty();
  }

  static bool alive(const std::string& pid_file) {
    return ::kill(std::stoi(test_support::read_file(pid_file)), 0) == 0;
  }

  // Whatever a failing case left running would hold the test runner's
  // output open, and the run with it.
  void TearDown() override {
    // A stop a case sent us and left waiting would end the test runner once
    // the fixture's StopSignals gives back the mask.
    while (stops_.take_stop_or_child(milliseconds(0)) != 0) {
    }
    for (const std::string& pid_file : daemons_) {
      ::kill(std::stoi(test_support::read_file(pid_file)), SIGKILL);
    }
    const std::string session = test_support::read_file(session_file_);
    if (!session.empty()) {
      for (const pid_t pid : live_processes_of_session(std::stoi(session))) {
        ::kill(pid, SIGKILL);
      }
    }
  }

  StopSignals stops_;
  test_support::TempDir temp_;
  std::string session_file_ = temp_.file("session");
  std::vector<std::string> daemons_;
  Clock::duration took_{};
};

// As the watchdog's start: the stop is taken, and a command that ends
// within its grace is left to finish; the caller hears of the stop after.
TEST_F(CommandWaitTest, ACommandThatEndsWithinItsGraceFinishes) {
  const std::string finished = temp_.file("finished");
  const CommandResult result =
      run(signal_us(SIGTERM) + "; sleep 0.2; echo yes > " + finished + "; exit 5",
          {.stops = &stops_, .stop_grace = milliseconds(10'000)});
  EXPECT_EQ(result.describe(), "exit status 5");
  EXPECT_EQ(result.ended, CommandResult::Ended::kNot);
  EXPECT_EQ(test_support::read_file(finished), "yes\n");
  EXPECT_EQ(stops_.take_pending(), SIGTERM);
  EXPECT_LT(took_, kEndsWithin);
}

// An init script that backgrounds its daemon and then ends within the
// grace: the daemon is the service, and stays.
TEST_F(CommandWaitTest, WhatACommandEndingInItsGraceLeftBehindStays) {
  const std::string daemon = temp_.file("daemon");
  daemons_.push_back(daemon);
  const CommandResult result =
      run(signal_us(SIGTERM) + "; sleep 60 & echo $! > " + daemon + "; exit 0",
          {.stops = &stops_, .stop_grace = milliseconds(10'000)});
  EXPECT_TRUE(result.succeeded());
  EXPECT_TRUE(alive(daemon));
  EXPECT_LT(took_, kEndsWithin);
  // Taken by the wait, or still waiting when the command had ended before
  // the wait first looked: either way the caller's next look finds it.
  EXPECT_EQ(stops_.take_pending(), SIGTERM);
}

// Shaped like a capture, with the real `timeout`, which puts itself in a
// process group of its own: past the grace every process of the session
// ends, and at once, not when its hour is up.
TEST_F(CommandWaitTest, PastItsGraceTheWholeSessionEndsAtOnce) {
  const CommandResult result = run(signal_us(SIGTERM) + "; timeout 3600 sleep 3600",
                                   {.stops = &stops_, .stop_grace = milliseconds(100)});
  EXPECT_EQ(result.ended, CommandResult::Ended::kByStop);
  EXPECT_EQ(result.left_running, 0U);
  EXPECT_TRUE(session_is_empty());
  EXPECT_LT(took_, kEndsWithin);
  EXPECT_EQ(stops_.take_pending(), SIGTERM);
}

// A recorder that needs a moment to close its file once told to stop: the
// call returns only once it has.
TEST_F(CommandWaitTest, ReturnsOnlyOnceEveryProcessOfTheSessionHasEnded) {
  const std::string closed = temp_.file("closed");
  const std::string recorder = "trap 'sleep 0.3; echo closed > " + closed + "; exit 0' TERM; " +
                               signal_us(SIGTERM) + "; while :; do sleep 0.05; done";
  const CommandResult result = run("timeout 3600 sh -c \"" + recorder + "\"", {.stops = &stops_});
  EXPECT_EQ(result.exit_code(), 128 + SIGTERM);  // the shell itself ended by the signal
  EXPECT_EQ(test_support::read_file(closed), "closed\n");
  EXPECT_TRUE(session_is_empty());
}

TEST_F(CommandWaitTest, WhatIgnoresSigtermGetsSigkill) {
  const CommandResult result = run("trap '' TERM; " + signal_us(SIGINT) + "; sh -c 'sleep 60'",
                                   {.stops = &stops_, .kill_after = milliseconds(200)});
  EXPECT_EQ(result.describe(), "killed by SIGKILL, its session ended on a stop signal");
  EXPECT_TRUE(session_is_empty());
  EXPECT_LT(took_, kEndsWithin);
}

// A stopped process that catches SIGTERM (a recorder that closes its file
// on it) takes it only once continued: it is, and ends then by its own
// trap, not at the SIGKILL. The stop reaches us only once the shell is
// stopped, so that the session's SIGTERM always finds it so.
TEST_F(CommandWaitTest, AStoppedCommandIsContinuedToTakeItsSigterm) {
  const std::string once_stopped =
      "(while [ \"$(cut -d' ' -f3 /proc/$$/stat)\" != T ]; do sleep 0.01; done; " +
      signal_us(SIGTERM) + ") &";
  const CommandResult result = run("trap 'exit 7' TERM; " + once_stopped + " kill -STOP $$; wait",
                                   {.stops = &stops_, .kill_after = milliseconds(30'000)});
  EXPECT_EQ(result.describe(), "exit status 7, its session ended on a stop signal");
  EXPECT_TRUE(session_is_empty());
  EXPECT_LT(took_, kEndsWithin);
  EXPECT_EQ(stops_.take_pending(), SIGTERM);
}

TEST_F(CommandWaitTest, AStopTakenBeforeTheCommandEndsItAtOnce) {
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);  // blocked: it waits for us
  const CommandResult result = run("sleep 60", {.stops = &stops_});
  EXPECT_EQ(result.describe(), "killed by SIGTERM, its session ended on a stop signal");
  EXPECT_EQ(stops_.take_pending(), SIGHUP);
  EXPECT_LT(took_, kEndsWithin);
}

TEST_F(CommandWaitTest, ACommandPastItsTimeLimitIsEnded) {
  const CommandResult result =
      run("timeout 3600 sleep 3600", {.stops = &stops_, .time_limit = milliseconds(200)});
  EXPECT_EQ(result.ended, CommandResult::Ended::kAtTimeLimit);
  EXPECT_EQ(result.exit_code(), 128 + SIGTERM);
  EXPECT_TRUE(session_is_empty());
  EXPECT_LT(took_, kEndsWithin);
  EXPECT_EQ(stops_.take_pending(), 0);
}

TEST_F(CommandWaitTest, ACommandWithinItsTimeLimitIsLeftAlone) {
  const CommandResult result =
      run("exit 3", {.stops = &stops_, .time_limit = milliseconds(60'000)});
  EXPECT_EQ(result.describe(), "exit status 3");
}

// The daemon an earlier start left in its own session is never signalled
// when a later one is ended.
TEST_F(CommandWaitTest, EndingOneCommandLeavesEveryOtherSessionAlone) {
  const std::string daemon = temp_.file("daemon");
  daemons_.push_back(daemon);
  ASSERT_TRUE(run_command("sleep 60 & echo $! > " + daemon).succeeded());
  const CommandResult result = run(signal_us(SIGTERM) + "; sleep 60", {.stops = &stops_});
  EXPECT_EQ(result.ended, CommandResult::Ended::kByStop);
  EXPECT_TRUE(alive(daemon));
}

TEST_F(CommandWaitTest, EveryCommandLeadsASessionOfItsOwn) {
  // The leader of its own session: its session id is its pid.
  const std::string leads_session = "test \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$";
  EXPECT_TRUE(run_command(leads_session).succeeded());
  EXPECT_TRUE(run_command(leads_session, {.stops = &stops_}).succeeded());
}

TEST_F(CommandWaitTest, GetsTheEnvironmentGivenAndNothingElse) {
  ::setenv("LEFT_BY_THE_CALLER", "x", 1);
  const std::vector<std::string> environment{"PATH=/usr/bin:/bin", "FOR_THE_COMMAND=yes"};
  EXPECT_TRUE(run_command("test \"$FOR_THE_COMMAND\" = yes && test -z \"$LEFT_BY_THE_CALLER\"",
                          {.environment = &environment})
                  .succeeded());
  EXPECT_TRUE(run_command("test \"$LEFT_BY_THE_CALLER\" = x").succeeded());
  ::unsetenv("LEFT_BY_THE_CALLER");
}

}  // namespace
}  // namespace common
