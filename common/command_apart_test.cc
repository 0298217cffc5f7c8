// A command kept apart (command.h's Apart): what it starts with, where its
// output goes, and that nothing it leaves outlives it.
#include <gtest/gtest.h>
#include <linux/keyctl.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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

constexpr uid_t kNobody = 65534;
const Identity kNobodyAlone{kNobody, kNobody, {kNobody}, "nobody (uid 65534)"};

// Runs each case in a child process of its own: it makes itself a
// subreaper, changes its own limits and nice value, and may be left with
// the processes a failing case left.
class CommandApartTest : public ::testing::Test {
 protected:
  struct Ran {
    CommandResult result;
    std::string out;
    std::string err;
  };

  Ran run(const std::string& line, const Identity* identity = nullptr,
          std::span<const pid_t> not_commands = {}) {
    Ran ran;
    const Apart apart{
        .pass_out = [&ran](std::string_view text) { ran.out += text; },
        .pass_err = [&ran](std::string_view text) { ran.err += text; },
        .defaults = &defaults_,
        .not_commands = not_commands,
    };
    ran.result = run_command(
        line,
        {.identity = identity, .stops = &stops_, .kill_after = milliseconds(500), .apart = &apart});
    return ran;
  }

  ProcessDefaults defaults_ = process_defaults();
  StopSignals stops_;
};

TEST_F(CommandApartTest, ReadsNothingOfOursAndWritesThroughPipesHandedOnInOrder) {
  EXPECT_TRUE(test_support::in_child_process([this] {
    const Ran ran =
        run("test \"$(readlink /proc/$$/fd/0)\" = /dev/null || exit 9; "
            "readlink /proc/$$/fd/1 | cut -c1-5; readlink /proc/$$/fd/2 | cut -c1-5 >&2; "
            "for i in 1 2 3; do echo out $i; echo err $i >&2; done; seq 1 20000 | tail -1");
    return ran.result.succeeded() && ran.out == "pipe:\nout 1\nout 2\nout 3\n20000\n" &&
           ran.err == "pipe:\nerr 1\nerr 2\nerr 3\n";
  }));
}

// Output without end never keeps the wait from the command's time limit.
TEST_F(CommandApartTest, ACommandThatWritesWithoutEndIsEndedAtItsTimeLimit) {
  EXPECT_TRUE(test_support::in_child_process([this] {
    std::size_t handed_on = 0;
    const Apart apart{
        .pass_out = [&handed_on](std::string_view text) { handed_on += text.size(); },
        .pass_err = nullptr,
        .defaults = &defaults_,
        .not_commands = {},
    };
    const CommandResult result = run_command("yes", {.stops = &stops_,
                                                     .time_limit = milliseconds(300),
                                                     .kill_after = milliseconds(500),
                                                     .apart = &apart});
    return result.ended == CommandResult::Ended::kAtTimeLimit && handed_on > 0;
  }));
}

// What an owner's tar, traced and made to start a process, would leave:
// one in the command's session, one gone to a session of its own.
TEST_F(CommandApartTest, WhatTheCommandLeftIsEndedWhenItsShellEnds) {
  test_support::TempDir temp;
  const std::string pids = temp.file("pids");
  EXPECT_TRUE(test_support::in_child_process([this, &pids] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
      return false;
    }
    const Ran ran =
        run("sleep 1000 & echo $! > " + pids +
            "; setsid sh -c 'trap \"\" TERM; sleep 1000' & echo $! >> " + pids + "; exit 3");
    if (ran.result.exit_code() != 3 || ran.result.left_running != 0) {
      return false;
    }
    // Both were the subreaper's children once the shell had gone, and are
    // ended and reaped.
    return children_of_ours().empty() && test_support::read_file(pids).size() > 2;
  }));
}

// The children of ours that are no command's stay.
TEST_F(CommandApartTest, ChildrenNotOfTheCommandStay) {
  EXPECT_TRUE(test_support::in_child_process([this] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
      return false;
    }
    const pid_t ours = ::fork();
    if (ours == 0) {
      ::pause();
      ::_exit(0);
    }
    const pid_t spare[] = {ours};
    const Ran ran = run("exit 0", nullptr, spare);
    const bool stayed = ::kill(ours, 0) == 0;
    ::kill(ours, SIGKILL);
    return ran.result.succeeded() && stayed;
  }));
}

// What a root shell may have set before starting us: none of it reaches
// the command. A hard limit of ours below the default stays where it is
// unless we may raise it (CAP_SYS_RESOURCE); one above it is lowered.
TEST_F(CommandApartTest, StartsWithTheSystemsDefaultsWhateverWeHad) {
  EXPECT_TRUE(test_support::in_child_process([this] {
    rlimit files{};
    rlimit cores{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    ::getrlimit(RLIMIT_CORE, &cores);
    files.rlim_cur = 64;
    cores.rlim_cur = cores.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::setrlimit(RLIMIT_CORE, &cores);
    ::setpriority(PRIO_PROCESS, 0, 7);
    ::umask(0);
    ::personality(static_cast<unsigned long>(ADDR_NO_RANDOMIZE));
    const Ran ran =
        run("echo \"$(ulimit -n) $(ulimit -c) $(umask)\"; ulimit -Hn; "
            "cut -d' ' -f19 /proc/$$/stat; cat /proc/$$/personality");
    const std::string hard = std::to_string(std::min<rlim_t>(524288, files.rlim_max));
    const bool may_raise =
        ::setrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_max < 524288 && [] {
          rlimit more{1024, 524288};
          return ::setrlimit(RLIMIT_NOFILE, &more) == 0;
        }();
    // A nice value above 0 stays where it may not be lowered (no
    // CAP_SYS_NICE): it only holds the command back.
    const bool may_lower = ::setpriority(PRIO_PROCESS, 0, 0) == 0;
    return ran.result.succeeded() && ran.out == "1024 0 0027\n" +
                                                    (may_raise ? std::string("524288") : hard) +
                                                    "\n" + (may_lower ? "0" : "7") + "\n00000000\n";
  })) << "limits, umask, nice value, personality";
}

// As a root login leaves it (pam_keyinit): a key in our session keyring,
// which the command as another user must not possess.
TEST_F(CommandApartTest, GetsASessionKeyringOfItsOwn) {
  SKIP_UNLESS_ROOT("to run the command as another user");
  EXPECT_TRUE(test_support::in_child_process([this] {
    if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, "portal-test") < 0) {
      return true;  // no keyrings here at all: nothing to hand over
    }
    const char secret[] = "root's";
    if (::syscall(SYS_add_key, "user", "portal-test-secret", secret, sizeof(secret),
                  KEY_SPEC_SESSION_KEYRING) < 0) {
      return false;
    }
    const std::string line = "grep -q portal-test-secret /proc/keys";
    const CommandResult shared = run_command(line, {.identity = &kNobodyAlone});
    const Ran apart = run(line, &kNobodyAlone);
    // Without it the command possesses ours, and sees the key.
    return shared.succeeded() && apart.result.exit_code() == 1;
  }));
}

}  // namespace
}  // namespace common
