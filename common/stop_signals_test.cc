#include "common/stop_signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

#include "common/command.h"
#include "common/session_processes.h"
#include "test_support.h"

namespace common {
namespace {

using std::chrono::milliseconds;

class StopSignalsTest : public ::testing::Test {
 protected:
  std::string signal_us(int signal) const {
    return "kill -" + std::to_string(signal) + " " + std::to_string(::getpid());
  }

  test_support::TempDir temp_;
};

// A command shaped like a capture: `timeout` in a process group of its own,
// and under it a recorder that needs a moment to close its file once told
// to stop. The command itself sends us the stop signal once it is running.
TEST_F(StopSignalsTest, AStopEndsEveryProcessOfTheCommandAndWaitsForThem) {
  StopSignals stops;
  const std::string closed = temp_.file("closed");
  const std::string recorder = "trap 'sleep 0.2; echo closed > " + closed + "; exit 0' TERM; " +
                               signal_us(SIGTERM) + "; while :; do sleep 0.05; done";
  const std::string session = temp_.file("session");
  const int status = run_through_shell(
      "echo $$ > " + session + "; timeout 60 sh -c \"" + recorder + "\"", {.session = &stops});

  EXPECT_EQ(stops.received(), SIGTERM);
  EXPECT_EQ(status, 128 + SIGTERM);  // the shell itself ended by the signal
  EXPECT_EQ(test_support::read_file(closed), "closed\n");
  // Its shell led the session; nothing of it is left.
  EXPECT_TRUE(live_processes_of_session(std::stoi(test_support::read_file(session))).empty());
}

TEST_F(StopSignalsTest, AStopBeforeTheCommandEndsItAtOnce) {
  StopSignals stops;
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);  // blocked: it waits for us
  EXPECT_EQ(run_through_shell("sleep 60", {.session = &stops}), 128 + SIGTERM);
  EXPECT_EQ(stops.received(), SIGHUP);
}

TEST_F(StopSignalsTest, TheFirstStopCountsAndACommandWithoutOneRunsItsCourse) {
  StopSignals stops;
  EXPECT_EQ(run_through_shell("exit 3", {.session = &stops}), 3);
  EXPECT_EQ(stops.received(), 0);
  EXPECT_FALSE(stops.stop_within(milliseconds(1)));
  EXPECT_EQ(run_through_shell(signal_us(SIGINT) + "; " + signal_us(SIGTERM) + "; sleep 60",
                              {.session = &stops}),
            128 + SIGTERM);
  EXPECT_EQ(stops.received(), SIGINT);
  EXPECT_TRUE(stops.stop_within(milliseconds(1)));
}

TEST_F(StopSignalsTest, StopWithinReturnsWhenOneComes) {
  StopSignals stops;
  EXPECT_FALSE(stops.stop_within(milliseconds(20)));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(stops.stop_within(milliseconds(60'000)));
  EXPECT_EQ(stops.received(), SIGTERM);
}

// nohup, or a background job of a script: the caller meant these not to
// stop us, and they stay ignored.
TEST_F(StopSignalsTest, SignalsIgnoredByTheCallerStayIgnored) {
  const auto previous_int = std::signal(SIGINT, SIG_IGN);
  const auto previous_hup = std::signal(SIGHUP, SIG_IGN);
  {
    StopSignals stops;
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    EXPECT_EQ(stops.received(), 0);
    EXPECT_EQ(run_through_shell("exit 0", {.session = &stops}), 0);
  }
  static_cast<void>(std::signal(SIGINT, previous_int));
  static_cast<void>(std::signal(SIGHUP, previous_hup));
}

TEST_F(StopSignalsTest, RunsTheCommandInASessionOfItsOwn) {
  StopSignals stops;
  // The leader of its own session: its session id is its pid.
  EXPECT_EQ(run_through_shell("test \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$", {.session = &stops}),
            0);
  EXPECT_NE(run_through_shell("test \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$"), 0);
}

}  // namespace
}  // namespace common
