#include "common/stop_signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <string>

#include "common/command.h"
#include "test_support.h"

namespace common {
namespace {

using std::chrono::milliseconds;

// Every signal whose default would end the process, as signal(7) lists
// them, but the faults a process causes itself, SIGPIPE and SIGXFSZ, which the
// programs ignore; and one real-time signal. Blocked and taken, each ends a
// run as a stop instead of ending the process in the middle of a start.
struct StopCase {
  const char* name;
  int signal;
};

class EachEndingSignal : public ::testing::TestWithParam<StopCase> {};

TEST_P(EachEndingSignal, IsTakenAsAStop) {
  const int signal = GetParam().signal;
  EXPECT_TRUE(test_support::in_child_process([signal] {
    StopSignals stops;
    return stops.stops_on(signal) && ::kill(::getpid(), signal) == 0 &&
           stops.take_pending() == signal;
  }));
}

INSTANTIATE_TEST_SUITE_P(
    Table, EachEndingSignal,
    ::testing::Values(StopCase{"SIGHUP", SIGHUP}, StopCase{"SIGINT", SIGINT},
                      StopCase{"SIGQUIT", SIGQUIT}, StopCase{"SIGTERM", SIGTERM},
                      StopCase{"SIGUSR1", SIGUSR1}, StopCase{"SIGUSR2", SIGUSR2},
                      StopCase{"SIGALRM", SIGALRM}, StopCase{"SIGVTALRM", SIGVTALRM},
                      StopCase{"SIGPROF", SIGPROF}, StopCase{"SIGIO", SIGIO},
                      StopCase{"SIGPWR", SIGPWR}, StopCase{"SIGXCPU", SIGXCPU},
                      StopCase{"SIGSTKFLT", SIGSTKFLT}, StopCase{"SIGRTMIN_plus_3", 37},
                      StopCase{"SIGRTMAX", 64}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StopSignals, TheFirstStopCounts) {
  StopSignals stops;
  EXPECT_EQ(stops.take_pending(), 0);
  EXPECT_FALSE(stops.stop_within(milliseconds(1)));
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(stops.take_pending(), SIGINT);
  EXPECT_EQ(stops.take_pending(), SIGINT);
  EXPECT_TRUE(stops.stop_within(milliseconds(1)));
}

TEST(StopSignals, StopWithinReturnsWhenOneComes) {
  StopSignals stops;
  EXPECT_FALSE(stops.stop_within(milliseconds(20)));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(stops.stop_within(milliseconds(60'000)));
  EXPECT_EQ(stops.take_pending(), SIGTERM);
}

TEST(StopSignals, WakesForAChildAsWellAsForAStop) {
  StopSignals stops;
  EXPECT_EQ(stops.take_stop_or_child(milliseconds(1)), 0);
  const CommandResult result = run_command("exit 0");  // its SIGCHLD stays pending
  ASSERT_TRUE(result.succeeded());
  EXPECT_EQ(stops.take_stop_or_child(milliseconds(60'000)), SIGCHLD);
  EXPECT_EQ(stops.take_pending(), 0);
}

// Waiting on a command's output and its end at once: woken by what comes
// through the pipe, by a stop, and by nothing else before the time is up.
TEST(StopSignals, WakesForADescriptorReadyAsWellAsForAStop) {
  StopSignals stops;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::array<pollfd, 1> fds{{{ends[0], POLLIN, 0}}};
  EXPECT_EQ(stops.take_stop_child_or_ready(fds, milliseconds(20)), 0);
  EXPECT_EQ(fds[0].revents, 0);
  ASSERT_EQ(::write(ends[1], "x", 1), 1);
  EXPECT_EQ(stops.take_stop_child_or_ready(fds, milliseconds(60'000)), 0);
  EXPECT_NE(fds[0].revents & POLLIN, 0);
  char byte = 0;
  ASSERT_EQ(::read(ends[0], &byte, 1), 1);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(stops.take_stop_child_or_ready(fds, milliseconds(60'000)), SIGTERM);
  EXPECT_EQ(stops.take_pending(), SIGTERM);
  ::close(ends[0]);
  ::close(ends[1]);
}

// nohup, or a background job of a script: the caller meant these not to
// stop us, and they stay ignored. SIGTERM, which stops every service
// manager's units, always counts.
TEST(StopSignals, SignalsIgnoredByTheCallerStayIgnoredButSigterm) {
  EXPECT_TRUE(test_support::in_child_process([] {
    for (const int signal : {SIGINT, SIGHUP, SIGUSR1, SIGTERM}) {
      static_cast<void>(std::signal(signal, SIG_IGN));
    }
    StopSignals stops;
    const bool ignored_stay = !stops.stops_on(SIGINT) && !stops.stops_on(SIGHUP) &&
                              !stops.stops_on(SIGUSR1) && stops.stops_on(SIGTERM);
    ::kill(::getpid(), SIGINT);
    ::kill(::getpid(), SIGUSR1);
    const bool none_taken = stops.take_pending() == 0;
    ::kill(::getpid(), SIGTERM);
    return ignored_stay && none_taken && stops.take_pending() == SIGTERM;
  }));
}

}  // namespace
}  // namespace common
