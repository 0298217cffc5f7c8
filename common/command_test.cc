#include "common/command.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace common {
namespace {

// Wait statuses as the kernel builds them, so that the decoding is checked
// against the real encoding and not against the macros it uses.
constexpr int exited_with(int code) { return (code & 0xff) << 8; }
constexpr int killed_by(int signal) { return signal & 0x7f; }

struct DecodeCase {
  const char* name;
  int wait_status;
  int exit_code;
};

class DecodeWaitStatus : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeWaitStatus, GivesTheShellsExitCode) {
  EXPECT_EQ(decode_wait_status(GetParam().wait_status), GetParam().exit_code);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeWaitStatus,
    ::testing::Values(DecodeCase{"exit0", exited_with(0), 0},
                      DecodeCase{"exit1_is_not_success", exited_with(1), 1},
                      DecodeCase{"exit2", exited_with(2), 2},
                      DecodeCase{"exit255", exited_with(255), 255},
                      DecodeCase{"killed_by_SIGKILL", killed_by(SIGKILL), 128 + SIGKILL},
                      DecodeCase{"killed_by_SIGTERM", killed_by(SIGTERM), 128 + SIGTERM},
                      DecodeCase{"shell_not_started", -1, kShellNotStarted}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunThroughShell, ReturnsTheDecodedStatusOfTheLine) {
  EXPECT_EQ(run_through_shell("true"), 0);
  EXPECT_EQ(run_through_shell("exit 3"), 3);
  EXPECT_EQ(run_through_shell("kill -TERM $$"), 128 + SIGTERM);
  EXPECT_EQ(run_through_shell("no-such-command-here 2>/dev/null"), 127);
}

TEST(RunThroughShell, ChildStartsWithDefaultSignalDispositions) {
  // Ignored here, it must still be at its default in the child: a service
  // started with SIGPIPE ignored would behave differently from a boot start.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  // No classic signal (1 to 31) may be ignored in the child; the C library's
  // own real-time signals above them are its business.
  const int code = run_through_shell(
      "mask=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status);"
      " test $(( 0x$mask & 0x7fffffff )) -eq 0");
  static_cast<void>(std::signal(SIGPIPE, previous));
  EXPECT_EQ(code, 0);
}

TEST(RunThroughShell, FlushesBufferedOutputFirst) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_GE(std::fputs("ours\n", file), 0);
  // The child sees the file through its inherited descriptor.
  EXPECT_EQ(run_through_shell("grep -q ours /dev/fd/" + std::to_string(fileno(file))), 0);
  EXPECT_EQ(std::fclose(file), 0);
}

}  // namespace
}  // namespace common
