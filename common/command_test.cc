#include "common/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/unique_fd.h"
#include "test_support.h"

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

// Through the system call: the C library refuses to touch its own two
// real-time signals, 32 and 33, and a launcher built on its posix_spawn
// leaves them ignored.
void ignore_with_the_kernel(int signal) {
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
  } ignore{SIG_IGN, 0, nullptr, 0};
  ::syscall(SYS_rt_sigaction, signal, &ignore, nullptr, sizeof(ignore.mask));
}

// A shell line that succeeds when its own /proc/PID/status shows `field`
// (SigIgn, SigBlk) as an empty set.
std::string shows_empty(const std::string& field) {
  return "test \"$(sed -n 's/^" + field + ":[[:space:]]*//p' /proc/$$/status)\" = 0000000000000000";
}

TEST(RunThroughShell, ChildGetsEverySignalAtItsDefaultAndNoneBlocked) {
  // What a careless launcher leaves behind: every signal ignored, the C
  // library's own included, and every signal blocked.
  EXPECT_TRUE(test_support::in_child_process([] {
    for (int signal = 1; signal <= 64; ++signal) {
      ignore_with_the_kernel(signal);
    }
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, nullptr);
    // Our own start-up does this, so that waits work.
    static_cast<void>(std::signal(SIGCHLD, SIG_DFL));
    return run_through_shell(shows_empty("SigIgn")) == 0 &&
           run_through_shell(shows_empty("SigBlk")) == 0;
  }));
}

TEST(RunThroughShell, ChildInheritsOnlyTheStandardDescriptors) {
  test_support::TempDir temp;
  const std::string leaked = temp.file("left-open-by-the-caller");
  EXPECT_TRUE(test_support::in_child_process([&leaked] {
    // Neither close-on-exec: as `flock -n LOCK pidwarden` leaves its lock.
    const int fd = ::open(leaked.c_str(), O_WRONLY | O_CREAT, 0600);
    const int high = ::fcntl(fd, F_DUPFD, 200);
    // `test` is built into the shell: /proc/self is the shell itself.
    const auto open_in_child = [](int n) {
      return run_through_shell("test -e /proc/self/fd/" + std::to_string(n)) == 0;
    };
    return fd > 2 && high >= 200 && open_in_child(0) && open_in_child(1) && open_in_child(2) &&
           !open_in_child(fd) && !open_in_child(high);
  }));
}

TEST(RunThroughShell, DevNullOutputReplacesOnlyStandardOutput) {
  EXPECT_EQ(run_through_shell("test \"$(readlink /proc/$$/fd/1)\" = /dev/null",
                              {.output = CommandOutput::kDevNull}),
            0);
  EXPECT_NE(run_through_shell("test \"$(readlink /proc/$$/fd/2)\" = /dev/null",
                              {.output = CommandOutput::kDevNull}),
            0);
  // A broken pipe on standard output no longer kills a command that prints.
  EXPECT_TRUE(test_support::in_child_process([] {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
      return false;
    }
    ::close(pipe_fds[0]);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    return run_through_shell("echo starting; exit 0", {.output = CommandOutput::kDevNull}) == 0 &&
           run_through_shell("echo starting; exit 0") == 128 + SIGPIPE;
  }));
}

TEST(RunThroughShell, FlushesBufferedOutputFirst) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_GE(std::fputs("ours\n", file), 0);
  // The child cannot see our descriptor, only the file's text on disk.
  const std::string path =
      "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fileno(file));
  EXPECT_EQ(run_through_shell("grep -q ours " + path), 0);
  EXPECT_EQ(std::fclose(file), 0);
}

TEST(RestoreDefaultSigchld, LetsTheRunnerSeeExitStatusesAgain) {
  EXPECT_TRUE(test_support::in_child_process([] {
    // Every wait fails: the kernel reaps the children itself.
    static_cast<void>(std::signal(SIGCHLD, SIG_IGN));
    const bool broken = run_through_shell("exit 0") == kShellNotStarted;
    restore_default_sigchld();
    return broken && run_through_shell("exit 0") == 0 && run_through_shell("exit 4") == 4;
  }));
}

}  // namespace
}  // namespace common
