/*
 * Checks the process set-up and the command line answers against what a caller may leave behind.
 * The set-up tests change descriptors, limits and signal handling for a whole process, so each
 * runs its body in a child and passes back one bool. The command line tests need no child: they
 * hand arguments and the root flag straight to the answer and collect the console's text in
 * strings. One table holds their cases, each with its exact status and output.
 */
#include "common/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "common/command.h"
#include "test_support.h"

namespace common {
namespace {

// What a descriptor refers to, or "" when the link cannot be read, as for a closed one. readlink
// adds no NUL, so the string is built from the length it returns.
std::string target_of(int fd) {
  char target[64] = {};
  const ssize_t length =
      ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof(target) - 1);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "";
}

// With standard output closed, the next file opened would become descriptor 1
// and receive the console lines; /dev/null takes that place instead, and the
// console counts every line as failed.
TEST(SetUpProcess, PutsDevNullWhereStandardOutputWasClosedAndFailsItsLines) {
  EXPECT_TRUE(test_support::in_child_process([] {
    ::close(STDOUT_FILENO);
    Program program = set_up_process("pidwarden");
    const bool on_dev_null = target_of(STDOUT_FILENO) == "/dev/null";
    // The last call finds nothing left to repair, so it reports standard output as open. The
    // console still fails the line, because it was told at its making what the first repair found.
    return on_dev_null && !program.console.out("line\n") && !open_closed_standard_descriptors();
  }));
}

TEST(SetUpProcess, AGoneReaderIsAFailedLineNotTheEnd) {
  EXPECT_TRUE(test_support::in_child_process([] {
    // Descriptor 1 ends as the only write end, and the read end is closed before anything is
    // written. A write to a pipe without readers raises SIGPIPE, or fails with EPIPE where that is
    // ignored.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
      return false;
    }
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    Program program = set_up_process("pidwarden");
    return !program.console.out("line\n");  // without SIGPIPE ignored, the child dies here
  }));
}

// A log that reached the caller's file size limit: the write past it is a
// failed line, not the end of the program, and no stop either.
TEST(SetUpProcess, AWritePastTheFileSizeLimitIsAFailedLineNotAStop) {
  test_support::TempDir temp;
  const std::string log = temp.file("pidwarden.log");
  EXPECT_TRUE(test_support::in_child_process([&log] {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // Four bytes fill the file exactly to the limit of 4 set below. With room left, a write could
    // succeed in part; here not one byte of "line\n" fits.
    if (fd < 0 || ::write(fd, "full", 4) != 4) {
      return false;
    }
    const rlimit limit{4, 4};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::dup2(fd, STDOUT_FILENO);
    // Made after the limit is in force and the file is descriptor 1, as a program would find them
    // from its caller. The empty take_pending shows that the failed write left no stop signal
    // waiting.
    Program program = set_up_process("pidwarden");
    // without SIGXFSZ ignored, the child dies here
    return !program.console.out("line\n") && program.stops.take_pending() == 0;
  }));
}

// A caller may leave SIGCHLD ignored; the kernel then reaps our children
// itself and no wait can see how they ended.
TEST(SetUpProcess, LetsTheRunnerSeeExitStatusesAgain) {
  EXPECT_TRUE(test_support::in_child_process([] {
    static_cast<void>(std::signal(SIGCHLD, SIG_IGN));
    // Shows first that the ignored SIGCHLD does harm here: the runner cannot learn the status of a
    // plain "exit 0". Without this, the test would also pass where the set-up changed nothing.
    const bool broken = run_command("exit 0").exit_code() == kShellNotStarted;
    Program program = set_up_process("pidwarden");
    // Two different statuses, so that a runner reporting success for everything would not pass.
    return broken && run_command("exit 0").succeeded() && run_command("exit 4").exit_code() == 4;
  }));
}

TEST(SetUpProcess, BlocksTheStopSignals) {
  EXPECT_TRUE(test_support::in_child_process([] {
    // The set-up has to come before the kill: SIGUSR1 by default ends the process, and the child
    // would never reach its answer.
    Program program = set_up_process("pidwarden");
    // Blocked, it waits to be taken instead of ending the process.
    return ::kill(::getpid(), SIGUSR1) == 0 && program.stops.take_pending() == SIGUSR1;
  }));
}

// One row of the table. A status of nullopt means that the program may go on, and then both texts
// are expected to be empty. The flag comes last with a default, so rows for a program without
// options leave it out.
struct CommandLineCase {
  const char* name;
  std::vector<std::string> arguments;
  bool is_root;
  std::optional<int> status;
  const char* out;
  const char* err;
  bool with_check = false;  // the program has an option of its own, --check
};

// Spelled out in full instead of put together from the options, so that a change in the wording or
// order of the usage shows up as a failure.
constexpr const char* kUsage =
    "usage: pidwarden [--help | --version]\n"
    "One pass over the watched services.\n"
    "Run as root, with no argument; see pidwarden(8).\n";
constexpr const char* kUsageWithCheck =
    "usage: pidwarden [--help | --version | --check]\n"
    "One pass over the watched services.\n"
    "--check: what each service's pid file says.\n"
    "Run as root, with no argument or --check; see pidwarden(8).\n";
// At namespace scope because About holds only a span: the option must outlive every use of it.
constexpr Option kCheck{"--check", "what each service's pid file says."};

class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

// Calls the overload that takes the root flag, so the result does not depend on who runs the
// tests. Both writers return true, which is why an answered --help or --version is expected to
// give 0 and not 1.
TEST_P(CommandLine, IsAnsweredBeforeAnythingIsDone) {
  const CommandLineCase& c = GetParam();
  std::string out;
  std::string err;
  const Console console(
      "pidwarden",
      [&out](std::string_view text) {
        out += text;
        return true;
      },
      [&err](std::string_view text) {
        err += text;
        return true;
      });
  // A copy, since the test parameter is const and the arguments are passed as char*. The pointers
  // below lead into these strings, which must not be changed or moved until the call is over.
  std::vector<std::string> arguments = c.arguments;
  // Holds no program name in front, unlike main's argv: this overload takes the arguments alone.
  std::vector<char*> argv(arguments.size());
  std::transform(arguments.begin(), arguments.end(), argv.begin(),
                 [](std::string& argument) { return argument.data(); });
  // The span covers the single option or nothing, which makes the same "--check" an own option in
  // one row and an unexpected argument in another.
  const About about{"pidwarden", "1.0.0", "One pass over the watched services.",
                    c.with_check ? std::span<const Option>(&kCheck, 1) : std::span<const Option>()};
  EXPECT_EQ(answer_command_line(about, argv, console, c.is_root), c.status);
  EXPECT_EQ(out, c.out);
  EXPECT_EQ(err, c.err);
}

// The rows cross the kind of argument with the user: help and version are answered without root,
// while no argument or an own option passes only with it. "--help x" is refused although its first
// word alone would be answered. The function at the end names each test after its row, so row
// names must differ.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    ::testing::Values(
        CommandLineCase{"none_as_root_goes_on", {}, true, std::nullopt, "", ""},
        CommandLineCase{"help", {"--help"}, true, 0, kUsage, ""},
        CommandLineCase{"help_without_root", {"--help"}, false, 0, kUsage, ""},
        CommandLineCase{"version", {"--version"}, false, 0, "pidwarden 1.0.0\n", ""},
        CommandLineCase{"unknown_option",
                        {"-h"},
                        true,
                        kExitUsage,
                        "",
                        "pidwarden: unexpected argument '-h'\n"
                        "usage: pidwarden [--help | --version]\n"
                        "One pass over the watched services.\n"
                        "Run as root, with no argument; see pidwarden(8).\n"},
        CommandLineCase{"help_with_more",
                        {"--help", "x"},
                        true,
                        kExitUsage,
                        "",
                        "pidwarden: unexpected argument '--help'\n"
                        "usage: pidwarden [--help | --version]\n"
                        "One pass over the watched services.\n"
                        "Run as root, with no argument; see pidwarden(8).\n"},
        CommandLineCase{
            "no_root", {}, false, kExitNotRoot, "", "pidwarden: must run as root; nothing done\n"},
        CommandLineCase{"help_names_the_option", {"--help"}, false, 0, kUsageWithCheck, "", true},
        CommandLineCase{"option_as_root_goes_on", {"--check"}, true, std::nullopt, "", "", true},
        CommandLineCase{"option_without_root",
                        {"--check"},
                        false,
                        kExitNotRoot,
                        "",
                        "pidwarden: must run as root; nothing done\n",
                        true},
        CommandLineCase{"option_with_more",
                        {"--check", "now"},
                        true,
                        kExitUsage,
                        "",
                        "pidwarden: unexpected argument '--check'\n"
                        "usage: pidwarden [--help | --version | --check]\n"
                        "One pass over the watched services.\n"
                        "--check: what each service's pid file says.\n"
                        "Run as root, with no argument or --check; see pidwarden(8).\n",
                        true},
        CommandLineCase{"another_programs_option",
                        {"--check"},
                        true,
                        kExitUsage,
                        "",
                        "pidwarden: unexpected argument '--check'\n"
                        "usage: pidwarden [--help | --version]\n"
                        "One pass over the watched services.\n"
                        "Run as root, with no argument; see pidwarden(8).\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace common
