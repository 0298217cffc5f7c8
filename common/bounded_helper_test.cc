#include "common/bounded_helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "common/bounded_helper_test_job.h"
#include "common/kernel_calls.h"
#include "common/lock_file.h"
#include "test_support.h"
#include "writer_test_support.h"

namespace common {
namespace {

using State = BoundedHelper::State;
using std::chrono::milliseconds;

// Far above what any answer takes on a loaded machine, far below a hang.
constexpr milliseconds kBound{10'000};

// A helper running the test job, its memory set up.
struct Made {
  std::unique_ptr<BoundedHelper> helper;
  test_job::Memory* job = nullptr;
};

Made make_helper(const std::string& lock_path, milliseconds deadline = kBound,
                 bool for_all_waits = false) {
  Made made;
  made.helper = std::make_unique<BoundedHelper>(
      BoundedHelper::Settings{"test-helper", lock_path, deadline, for_all_waits},
      sizeof(test_job::Memory));
  made.job = new (made.helper->job_memory()) test_job::Memory;
  made.helper->start({test_job::carry_out, test_job::release, made.job}, test_job::kBegin);
  return made;
}

std::string log_of(const test_job::Memory& job) { return {job.log, job.log_size}; }

// A line of /proc/PID/status, such as "SigBlk:\tfffffffffffbfeff".
std::string status_line(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      return line;
    }
  }
  return "";
}

// A pid through a pipe, from a child process to the test.
void tell(int fd, pid_t pid) {
  if (::write(fd, &pid, sizeof(pid)) != sizeof(pid)) {
    ::_exit(2);
  }
}
pid_t told_pid(int fd) {
  pid_t pid = -1;
  return ::read(fd, &pid, sizeof(pid)) == sizeof(pid) ? pid : -1;
}

class BoundedHelperTest : public ::testing::Test {
 protected:
  test_support::TempDir temp_;
  std::string lock_ = temp_.file("helper.lock");
};

// More commands than there are slots, posted without a wait: the poster
// waits for a free slot, and each is carried out once, in order.
TEST_F(BoundedHelperTest, CarriesOutEveryCommandInOrderPastTheLastFreeSlot) {
  Made made = make_helper(lock_);
  std::string expected = "begin;";
  for (std::size_t i = 0; i < 3 * helper::kSlots + 1; ++i) {
    // Appended, not "n" + std::to_string(i): GCC 12 at -O3 takes that
    // operator+ for an overlapping copy (-Wrestrict).
    std::string note = "n";
    note += std::to_string(i);
    made.helper->post(test_job::kNote, note);
    expected += note;
    expected += ';';
  }
  EXPECT_EQ(made.helper->end(), State::kWorking);
  EXPECT_EQ(log_of(*made.job), expected);
  EXPECT_TRUE(made.job->released);
}

// The job's failure is its own to tell; the helper passes over the rest,
// and still lets go of what the job holds at the end.
TEST_F(BoundedHelperTest, AFailedCommandPassesOverTheRest) {
  Made made = make_helper(lock_);
  made.helper->post(test_job::kNote, "a");
  made.helper->post(test_job::kFail);
  made.helper->post(test_job::kNote, "b");
  EXPECT_EQ(made.helper->wait(), State::kFailed);
  made.helper->post(test_job::kNote, "c");
  EXPECT_EQ(made.helper->end(), State::kFailed);
  EXPECT_EQ(log_of(*made.job), "begin;a;");
  EXPECT_TRUE(made.job->released);
}

// A text longer than a slot is never cut to fit: it fails loudly, and
// nothing after it is posted. A failure before it comes first.
TEST_F(BoundedHelperTest, ATextThatDoesNotFitFailsLoudly) {
  const std::string fits(helper::kSlotText, 'x');
  Made made = make_helper(lock_);
  made.helper->post(test_job::kNote, fits);
  made.helper->post(test_job::kNote, fits + "y");
  made.helper->post(test_job::kNote, "after");
  EXPECT_EQ(made.helper->end(), State::kTooLong);
  EXPECT_EQ(made.helper->refused_size(), helper::kSlotText + 1);
  EXPECT_EQ(log_of(*made.job), "begin;" + fits + ";");
  EXPECT_TRUE(made.job->released);

  Made failed_first = make_helper(temp_.file("second.lock"));
  failed_first.helper->post(test_job::kFail);
  failed_first.helper->post(test_job::kNote, fits + "y");
  EXPECT_EQ(failed_first.helper->end(), State::kFailed);
}

// A helper that never answers: the wait ends at the deadline, the helper
// is killed and left behind, and nothing more is asked of it.
TEST_F(BoundedHelperTest, OneThatDoesNotAnswerIsLeftBehindAtItsDeadline) {
  const std::string fifo = temp_.file("nobody-writes");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Made made = make_helper(lock_, milliseconds(200));
  made.helper->post(test_job::kOpenFifo, fifo);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(made.helper->wait(), State::kBlocked);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  made.helper->post(test_job::kNote, "after");
  EXPECT_EQ(made.helper->end(), State::kBlocked);
  // Its open was one SIGKILL ends: so it has, and its lock is free again.
  EXPECT_TRUE(test_support::reaped_within(made.helper->pid(), kBound));
  EXPECT_EQ(LockFile::try_take(lock_).state(), LockFile::State::kHeld);
}

// A helper slowed at every step: with one deadline for all the waits, the
// steps' waits add up to it and no more; without, each wait has its own.
// (Twenty steps of a tenth of a second, against a deadline of one second:
// the bound for all is reached within the first ten or so, each wait alone
// never.)
TEST_F(BoundedHelperTest, OneDeadlineForAllTheWaitsIsReachedByTheirSum) {
  for (const bool for_all_waits : {true, false}) {
    Made made = make_helper(temp_.file(for_all_waits ? "all.lock" : "each.lock"),
                            milliseconds(1000), for_all_waits);
    int answered = 0;
    for (int step = 0; step < 20; ++step) {
      made.helper->post(test_job::kPause);
      if (made.helper->wait() != State::kWorking) {
        break;
      }
      ++answered;
    }
    if (for_all_waits) {
      EXPECT_LT(answered, 20);
      EXPECT_EQ(made.helper->state(), State::kBlocked);
    } else {
      EXPECT_EQ(answered, 20);
      EXPECT_EQ(made.helper->end(), State::kWorking);
    }
  }
}

// Several commands in one wait: each has a deadline of its own, from when
// the helper began it, so six slowed steps of a tenth of a second, more
// than the deadline together, are all answered in one wait; one that is
// held among them is left behind at its own deadline, and what came before
// it was carried out and stays readable.
TEST_F(BoundedHelperTest, EachCommandOfOneWaitHasADeadlineOfItsOwn) {
  Made made = make_helper(lock_, milliseconds(500));
  for (int step = 0; step < 6; ++step) {
    made.helper->post(test_job::kPause);
  }
  EXPECT_EQ(made.helper->wait(), State::kWorking);
  EXPECT_EQ(made.helper->taken(), 7U);

  const std::string fifo = temp_.file("nobody-writes");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  made.helper->post(test_job::kNote, "a");
  made.helper->post(test_job::kOpenFifo, fifo);
  made.helper->post(test_job::kNote, "b");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(made.helper->wait(), State::kBlocked);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
  EXPECT_EQ(made.helper->taken(), 8U);
  EXPECT_EQ(log_of(*made.job), "begin;a;");
  EXPECT_TRUE(test_support::reaped_within(made.helper->pid(), kBound));
}

// A helper left (leave()) is not told to end when its object goes: what its
// job holds stays held, nothing more is posted, and it ends with us.
TEST_F(BoundedHelperTest, OneLeftIsNotToldToEnd) {
  Made made = make_helper(lock_);
  ASSERT_EQ(made.helper->wait(), State::kWorking);
  made.helper->leave();
  made.helper->post(test_job::kNote, "after");
  const pid_t pid = made.helper->pid();
  made.helper.reset();
  EXPECT_FALSE(made.job->released);
  EXPECT_EQ(log_of(*made.job), "begin;");
  const char state = test_support::process_state(pid);
  EXPECT_TRUE(state != '\0' && state != 'Z') << "the helper left has ended";
  // Its lock is still its own.
  EXPECT_EQ(LockFile::try_take(lock_).state(), LockFile::State::kBusy);
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(test_support::reaped_within(pid, kBound));
}

// While another helper holds the lock (one left behind, held in the
// kernel), a new one says so at once and carries out nothing.
TEST_F(BoundedHelperTest, AnotherHelpersLockMakesItBusyAtOnce) {
  const LockFile earlier = LockFile::try_take(lock_);
  ASSERT_EQ(earlier.state(), LockFile::State::kHeld);
  Made made = make_helper(lock_);
  made.helper->post(test_job::kNote, "a");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(made.helper->end(), State::kBusy);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(log_of(*made.job), "");
}

struct EndCase {
  const char* name;
  int command;
  int signal;  // what it ended by
};

class EndingEarly : public BoundedHelperTest, public ::testing::WithParamInterface<EndCase> {};

// Killed, or run off its stack onto the guard page below it: ended, and
// how is told.
TEST_P(EndingEarly, IsToldWithHowItEnded) {
  Made made = make_helper(lock_);
  made.helper->post(GetParam().command);
  made.helper->post(test_job::kNote, "after");
  EXPECT_EQ(made.helper->wait(), State::kEnded);
  ASSERT_TRUE(made.helper->end_status().has_value());
  EXPECT_TRUE(WIFSIGNALED(*made.helper->end_status()));
  EXPECT_EQ(WTERMSIG(*made.helper->end_status()), GetParam().signal);
  EXPECT_EQ(made.helper->end(), State::kEnded);
}

INSTANTIATE_TEST_SUITE_P(Table, EndingEarly,
                         ::testing::Values(EndCase{"killed", test_job::kKillItself, SIGKILL},
                                           EndCase{"off_its_stack", test_job::kOverflow, SIGSEGV}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every signal blocked in the helper from its start, and the caller's own
// mask as it was, whatever it was.
TEST_F(BoundedHelperTest, StartsWithEverySignalBlockedAndLeavesTheCallersMaskAlone) {
  EXPECT_TRUE(test_support::in_child_process([this] {
    const std::uint64_t only_usr1 = std::uint64_t{1} << (SIGUSR1 - 1);
    kernel::set_signal_mask(&only_usr1, nullptr);
    Made made = make_helper(lock_);
    std::uint64_t after = 0;
    kernel::set_signal_mask(nullptr, &after);
    const bool started = made.helper->wait() == State::kWorking;
    // All but SIGKILL and SIGSTOP, which nothing can block.
    return started && after == only_usr1 &&
           status_line(made.helper->pid(), "SigBlk") == "SigBlk:\tfffffffffffbfeff";
  }));
}

TEST_F(BoundedHelperTest, IsNamedAsItsSettingsSay) {
  Made made = make_helper(lock_);
  ASSERT_EQ(made.helper->wait(), State::kWorking);
  EXPECT_EQ(test_support::read_file("/proc/" + std::to_string(made.helper->pid()) + "/comm"),
            "test-helper\n");
}

// Made by a child process that then ends: the helper ends with it, one at
// work (waiting for its next command) as well as one that is done, also
// where PR_SET_PDEATHSIG is refused (a profile that refuses prctl): it then
// sees for itself that its parent is gone.
struct EndWithCase {
  test_support::KernelAnswer prctl;
  bool done;  // end() was called: it holds nothing, and waits for its parent's end
};

class EndsWithItsParent : public BoundedHelperTest,
                          public ::testing::WithParamInterface<EndWithCase> {};

TEST_P(EndsWithItsParent, WhateverPrctlAnswers) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (!test_support::answer_so(GetParam().prctl)) {
      tell(pipe_fds[1], -1);
      ::_exit(1);
    }
    // Not through Made: its destructor would end the helper first.
    auto* helper_object =
        new BoundedHelper({"test-helper", lock_, kBound}, sizeof(test_job::Memory));
    auto* job = new (helper_object->job_memory()) test_job::Memory;
    helper_object->start({test_job::carry_out, test_job::release, job}, test_job::kBegin);
    const State state = GetParam().done ? helper_object->end() : helper_object->wait();
    tell(pipe_fds[1], state == State::kWorking ? helper_object->pid() : -1);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  const pid_t helper = told_pid(pipe_fds[0]);
  ::close(pipe_fds[0]);
  EXPECT_TRUE(test_support::reaped_within(child, kBound));
  ASSERT_GT(helper, 0) << "no helper made";
  const bool gone = test_support::gone_within(helper, kBound);
  EXPECT_TRUE(gone) << "the helper outlives the process that made it";
  if (!gone) {
    ::kill(helper, SIGKILL);
  }
}

std::vector<EndWithCase> end_with_cases() {
  std::vector<EndWithCase> cases;
  for (const bool done : {false, true}) {
    for (test_support::KernelAnswer& answer : test_support::every_answer_to("prctl", SYS_prctl)) {
      cases.push_back({std::move(answer), done});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, EndsWithItsParent, ::testing::ValuesIn(end_with_cases()),
                         [](const auto& info) {
                           return info.param.prctl.name + (info.param.done ? "_done" : "_at_work");
                         });

// What the helper holds, with what the caller left open: the descriptors
// made below are neither close-on-exec, one of them above a hard limit the
// caller lowered after opening it (as a launcher may). Only its own lock
// may be there, whatever close_range answers, and with /proc or without it.
struct HeldCase {
  test_support::KernelAnswer close_range;
  bool without_proc;
};

class WhatTheHelperHolds : public BoundedHelperTest,
                           public ::testing::WithParamInterface<HeldCase> {};

// In a child process: what the caller leaves, then a helper. Its pid comes
// through `told`; the child waits for a byte on `go` before it ends.
[[noreturn]] void make_a_helper_in_a_spoilt_process(const HeldCase& c, const std::string& lock,
                                                    const std::string& left_open, int told,
                                                    int go) {
  const auto give_up = [told] {
    tell(told, -1);
    ::_exit(1);
  };
  if (c.without_proc && (::unshare(CLONE_NEWNS) != 0 ||
                         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                         ::mount("empty", "/proc", "tmpfs", 0, nullptr) != 0)) {
    give_up();
  }
  const int fd = ::open(left_open.c_str(), O_WRONLY | O_CREAT, 0600);
  constexpr int kHigh = 5000;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  if (fd < 0 || limit.rlim_max <= kHigh || ::setrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      ::dup2(fd, kHigh) != kHigh) {
    give_up();
  }
  limit.rlim_cur = limit.rlim_max = 1024;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || !test_support::answer_so(c.close_range)) {
    give_up();
  }
  Made made = make_helper(lock);
  const pid_t helper = made.helper->wait() == State::kWorking ? made.helper->pid() : -1;
  tell(told, helper);
  // Until the test has looked, or has gone.
  char byte = 0;
  ::_exit(::read(go, &byte, 1) == 1 ? 0 : 3);
}

TEST_P(WhatTheHelperHolds, IsItsOwnLockAlone) {
  if (GetParam().without_proc) {
    SKIP_UNLESS_ROOT("to hide /proc in a mount namespace of its own");
  }
  int told[2];
  int go[2];
  ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(told[0]);
    ::close(go[1]);
    make_a_helper_in_a_spoilt_process(GetParam(), lock_, temp_.file("left-open"), told[1], go[0]);
  }
  ::close(told[1]);
  ::close(go[0]);
  const pid_t helper = told_pid(told[0]);
  ::close(told[0]);
  if (helper > 0) {
    EXPECT_EQ(test_support::open_files_of(helper), std::set<std::string>{lock_});
  }
  EXPECT_EQ(::write(go[1], "x", 1), 1);
  ::close(go[1]);
  EXPECT_TRUE(test_support::reaped_within(child, kBound));
  EXPECT_GT(helper, 0) << "no helper made";
}

std::vector<HeldCase> held_cases() {
  std::vector<HeldCase> cases;
  for (const bool without_proc : {false, true}) {
    for (test_support::KernelAnswer& answer :
         test_support::every_answer_to("close_range", SYS_close_range)) {
      cases.push_back({std::move(answer), without_proc});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, WhatTheHelperHolds, ::testing::ValuesIn(held_cases()),
                         [](const auto& info) {
                           return info.param.close_range.name +
                                  (info.param.without_proc ? "_without_proc" : "");
                         });

}  // namespace
}  // namespace common
