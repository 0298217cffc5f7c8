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
  static std::string signal_us(int signal) {
    return "kill -" + std::to_string(signal) + " " + std::to_string(::getpid());
  }
  // As the recorder runs each command: in a session of its own, ended as a
  // whole by a stop signal.
  int run_in_session(const std::string& line, StopSignals& stops) {
    SessionWaiter session(stops);
    return run_through_shell(line, {.own_session = true, .waiter = &session}).exit_code();
  }

  test_support::TempDir temp_;
};

// As the watchdog waits for a start: the stop is taken, the command is left
// to finish, and the caller hears of the stop afterwards.
TEST_F(StopSignalsTest, AsAPlainWaiterLetsTheCommandRunItsCourse) {
  StopSignals stops;
  const std::string finished = temp_.file("finished");
  const CommandResult result = run_through_shell(
      signal_us(SIGTERM) + "; sleep 0.2; echo yes > " + finished + "; exit 5", {.waiter = &stops});
  EXPECT_EQ(result.exit_code(), 5);
  EXPECT_EQ(test_support::read_file(finished), "yes\n");
  EXPECT_EQ(stops.take_pending(), SIGTERM);
}

// A command shaped like a capture: `timeout` in a process group of its own,
// and under it a recorder that needs a moment to close its file once told
// to stop. The command itself sends us the stop signal once it is running.
TEST_F(StopSignalsTest, AStopEndsEveryProcessOfTheSessionAndWaitsForThem) {
  StopSignals stops;
  const std::string closed = temp_.file("closed");
  const std::string recorder = "trap 'sleep 0.2; echo closed > " + closed + "; exit 0' TERM; " +
                               signal_us(SIGTERM) + "; while :; do sleep 0.05; done";
  const std::string session = temp_.file("session");
  const int status =
      run_in_session("echo $$ > " + session + "; timeout 60 sh -c \"" + recorder + "\"", stops);

  EXPECT_EQ(stops.take_pending(), SIGTERM);
  EXPECT_EQ(status, 128 + SIGTERM);  // the shell itself ended by the signal
  EXPECT_EQ(test_support::read_file(closed), "closed\n");
  // Its shell led the session; nothing of it is left.
  EXPECT_TRUE(live_processes_of_session(std::stoi(test_support::read_file(session))).empty());
}

TEST_F(StopSignalsTest, AStopBeforeTheCommandEndsItsSessionAtOnce) {
  StopSignals stops;
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);  // blocked: it waits for us
  EXPECT_EQ(run_in_session("sleep 60", stops), 128 + SIGTERM);
  EXPECT_EQ(stops.take_pending(), SIGHUP);
}

TEST_F(StopSignalsTest, TheFirstStopCountsAndACommandWithoutOneRunsItsCourse) {
  StopSignals stops;
  EXPECT_EQ(run_in_session("exit 3", stops), 3);
  EXPECT_EQ(stops.take_pending(), 0);
  EXPECT_FALSE(stops.stop_within(milliseconds(1)));
  EXPECT_EQ(run_in_session(signal_us(SIGINT) + "; " + signal_us(SIGTERM) + "; sleep 60", stops),
            128 + SIGTERM);
  EXPECT_EQ(stops.take_pending(), SIGINT);
  EXPECT_TRUE(stops.stop_within(milliseconds(1)));
}

TEST_F(StopSignalsTest, StopWithinReturnsWhenOneComes) {
  StopSignals stops;
  EXPECT_FALSE(stops.stop_within(milliseconds(20)));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(stops.stop_within(milliseconds(60'000)));
  EXPECT_EQ(stops.take_pending(), SIGTERM);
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
    EXPECT_EQ(stops.take_pending(), 0);
    EXPECT_EQ(run_in_session("exit 0", stops), 0);
  }
  static_cast<void>(std::signal(SIGINT, previous_int));
  static_cast<void>(std::signal(SIGHUP, previous_hup));
}

TEST_F(StopSignalsTest, RunsTheCommandInASessionOfItsOwnOnlyWhenAsked) {
  StopSignals stops;
  // The leader of its own session: its session id is its pid.
  const std::string leads_session = "test \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$";
  EXPECT_EQ(run_in_session(leads_session, stops), 0);
  EXPECT_NE(run_through_shell(leads_session).exit_code(), 0);
}

}  // namespace
}  // namespace common
