#include "common/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/kernel_sigaction.h"
#include "common/unique_fd.h"
#include "test_support.h"

namespace common {
namespace {

// Wait statuses as the kernel builds them, so that the decoding is checked
// against the real encoding and not against the macros it uses.
constexpr int exited_with(int code) { return (code & 0xff) << 8; }
constexpr int killed_by(int signal) { return signal & 0x7f; }

struct ResultCase {
  const char* name;
  CommandResult result;
  bool succeeded;
  int exit_code;
  const char* described;
};

class CommandResults : public ::testing::TestWithParam<ResultCase> {};

TEST_P(CommandResults, GiveTheShellsExitCodeAndSayWhatHappened) {
  const ResultCase& c = GetParam();
  EXPECT_EQ(c.result.succeeded(), c.succeeded);
  EXPECT_EQ(c.result.exit_code(), c.exit_code);
  EXPECT_EQ(c.result.describe(), c.described);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandResults,
    ::testing::Values(
        ResultCase{"exit0", CommandResult::from_wait_status(exited_with(0)), true, 0,
                   "exit status 0"},
        ResultCase{"exit1_is_no_success", CommandResult::from_wait_status(exited_with(1)), false, 1,
                   "exit status 1"},
        ResultCase{"exit255", CommandResult::from_wait_status(exited_with(255)), false, 255,
                   "exit status 255"},
        ResultCase{"killed_by_SIGKILL", CommandResult::from_wait_status(killed_by(SIGKILL)), false,
                   128 + SIGKILL, "killed by SIGKILL"},
        ResultCase{"killed_by_SIGTERM", CommandResult::from_wait_status(killed_by(SIGTERM)), false,
                   128 + SIGTERM, "killed by SIGTERM"},
        ResultCase{"not_started", CommandResult::not_started("cannot start /bin/sh", EAGAIN), false,
                   kShellNotStarted, "cannot start /bin/sh: Resource temporarily unavailable"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunCommand, ReturnsHowTheLineEnded) {
  EXPECT_TRUE(run_command("true").succeeded());
  EXPECT_EQ(run_command("exit 3").describe(), "exit status 3");
  EXPECT_EQ(run_command("kill -TERM $$").describe(), "killed by SIGTERM");
  EXPECT_EQ(run_command("no-such-command-here 2>/dev/null").exit_code(), 127);
}

// A command that cannot even begin says which step failed, as a container's
// seccomp profile or a process limit would make it fail.
struct NotStartedCase {
  const char* name;
  long refused_call;
  int error;
  const char* described;
};

class NotStarted : public ::testing::TestWithParam<NotStartedCase> {};

TEST_P(NotStarted, SaysWhichStepFailedAndWhy) {
  const NotStartedCase& c = GetParam();
  EXPECT_TRUE(test_support::in_child_process([&c] {
    if (!test_support::refuse_system_call(c.refused_call, c.error)) {
      return false;
    }
    const CommandResult result = run_command("exit 0");
    return result.kind == CommandResult::Kind::kNotStarted && result.describe() == c.described &&
           result.exit_code() == kShellNotStarted;
  }));
}

INSTANTIATE_TEST_SUITE_P(
    Table, NotStarted,
    ::testing::Values(NotStartedCase{"fork_refused", SYS_clone, EAGAIN,
                                     "cannot start /bin/sh: Resource temporarily unavailable"},
                      NotStartedCase{"shell_not_runnable", SYS_execve, EACCES,
                                     "cannot start /bin/sh: Permission denied"}),
    [](const auto& info) { return std::string(info.param.name); });

// Through the system call: the C library refuses to touch its own two
// real-time signals, 32 and 33, and a launcher built on its posix_spawn
// leaves them ignored.
void ignore_with_the_kernel(int signal) {
  const KernelSigaction ignore{SIG_IGN, 0, nullptr, 0};
  ::syscall(SYS_rt_sigaction, signal, &ignore, nullptr, sizeof(ignore.mask));
}

// A shell line that succeeds when its own /proc/PID/status shows `field`
// (SigIgn, SigBlk, CapEff, ...) as `value`.
std::string shows(const std::string& field, const std::string& value = "0000000000000000") {
  return "test \"$(sed -n 's/^" + field + ":[[:space:]]*//p' /proc/$$/status)\" = " + value;
}

TEST(RunCommand, ChildGetsEverySignalAtItsDefaultAndNoneBlocked) {
  // What a careless launcher leaves behind: every signal ignored, the C
  // library's own included, and every signal blocked.
  EXPECT_TRUE(test_support::in_child_process([] {
    for (int signal = 1; signal <= kLastSignal; ++signal) {
      ignore_with_the_kernel(signal);
    }
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, nullptr);
    // Our own start-up does this, so that waits work.
    static_cast<void>(std::signal(SIGCHLD, SIG_DFL));
    return run_command(shows("SigIgn")).succeeded() && run_command(shows("SigBlk")).succeeded();
  }));
}

// `test` is built into the shell: /proc/self is the shell itself.
bool open_in_child(int fd) {
  return run_command("test -e /proc/self/fd/" + std::to_string(fd)).succeeded();
}

// Neither close-on-exec: as `flock -n LOCK pidwarden` leaves its lock, and
// one above the soft limit, as a caller that lowered it leaves one.
bool leaves_descriptors_and_sees_only_the_standard_ones() {
  test_support::TempDir temp;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const auto high_wanted = static_cast<int>(std::min<rlim_t>(4000, limit.rlim_max - 1));
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  const int fd = ::open(temp.file("left-open-by-the-caller").c_str(), O_WRONLY | O_CREAT, 0600);
  const int high = ::fcntl(fd, F_DUPFD, high_wanted);
  limit.rlim_cur = static_cast<rlim_t>(high_wanted / 2);
  return fd > 2 && high == high_wanted && ::setrlimit(RLIMIT_NOFILE, &limit) == 0 &&
         open_in_child(0) && open_in_child(1) && open_in_child(2) && !open_in_child(fd) &&
         !open_in_child(high);
}

// Kernels before 5.9 lack close_range, and container profiles refuse it
// with ENOSYS or EPERM: the child gets the same descriptors whatever the
// answer.
class ChildDescriptors : public ::testing::TestWithParam<test_support::KernelAnswer> {};

TEST_P(ChildDescriptors, AreTheStandardOnesOnlyWhateverCloseRangeAnswers) {
  const test_support::KernelAnswer& answer = GetParam();
  EXPECT_TRUE(test_support::in_child_process([&answer] {
    return test_support::answer_so(answer) && leaves_descriptors_and_sees_only_the_standard_ones();
  }));
}

INSTANTIATE_TEST_SUITE_P(Table, ChildDescriptors,
                         ::testing::ValuesIn(test_support::every_answer_to("close_range",
                                                                           SYS_close_range)),
                         [](const auto& info) { return info.param.name; });

TEST(RunCommand, DevNullOutputReplacesOnlyStandardOutput) {
  EXPECT_TRUE(run_command("test \"$(readlink /proc/$$/fd/1)\" = /dev/null",
                          {.output = CommandOutput::kDevNull})
                  .succeeded());
  EXPECT_FALSE(run_command("test \"$(readlink /proc/$$/fd/2)\" = /dev/null",
                           {.output = CommandOutput::kDevNull})
                   .succeeded());
  // A broken pipe on standard output no longer kills a command that prints.
  EXPECT_TRUE(test_support::in_child_process([] {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
      return false;
    }
    ::close(pipe_fds[0]);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    return run_command("echo starting; exit 0", {.output = CommandOutput::kDevNull}).succeeded() &&
           run_command("echo starting; exit 0").exit_code() == 128 + SIGPIPE;
  }));
}

TEST(RunCommand, FlushesBufferedOutputFirst) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_GE(std::fputs("ours\n", file), 0);
  // The child cannot see our descriptor, only the file's text on disk.
  const std::string path =
      "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fileno(file));
  EXPECT_TRUE(run_command("grep -q ours " + path).succeeded());
  EXPECT_EQ(std::fclose(file), 0);
}

// Another user's rights, and nothing of root's: ids, groups, no capability
// but the one asked for, which the shell's own children inherit.
constexpr uid_t kNobody = 65534;
const Identity kNobodyWithGroups{kNobody, kNobody, {kNobody, 4242}, "nobody (uid 65534)"};

TEST(RunCommand, RunsWithTheIdentityGivenAndNoCapability) {
  SKIP_UNLESS_ROOT("to switch to another user");
  const RunOptions as_nobody{.identity = &kNobodyWithGroups};
  EXPECT_TRUE(
      run_command("test \"$(id -u) $(id -g) $(id -G)\" = '65534 65534 65534 4242'", as_nobody)
          .succeeded());
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
    EXPECT_TRUE(run_command(shows(set), as_nobody).succeeded()) << set;
  }
  // Started in "/", whatever our own working directory: as another user,
  // find cannot go back to /root, say, and fails.
  EXPECT_TRUE(run_command("test \"$(pwd -P)\" = /", as_nobody).succeeded());
}

TEST(RunCommand, KeepsNetRawForTheShellsChildrenWhenAsked) {
  SKIP_UNLESS_ROOT("to switch to another user");
  constexpr const char* kNetRawOnly = "0000000000002000";  // bit 13
  const RunOptions capture{.identity = &kNobodyWithGroups, .keep_net_raw = true};
  for (const char* set : {"CapPrm", "CapEff", "CapAmb"}) {
    EXPECT_TRUE(run_command("sh -c '" + shows(set, kNetRawOnly) + "'", capture).succeeded()) << set;
  }
  EXPECT_TRUE(run_command("test \"$(id -u)\" = 65534", capture).succeeded());
}

TEST(RunCommand, ANotSwitchedIdentityRunsNothing) {
  test_support::TempDir temp;
  const std::string ran = temp.file("ran");
  EXPECT_TRUE(test_support::in_child_process([&ran] {
    if (!test_support::refuse_system_call(SYS_setresuid, EPERM)) {
      return false;
    }
    const CommandResult result = run_command("touch " + ran, {.identity = &kNobodyWithGroups});
    return result.describe() == "cannot run as nobody (uid 65534): Operation not permitted";
  }));
  EXPECT_FALSE(std::filesystem::exists(ran));
}

}  // namespace
}  // namespace common
