#include "pidwarden/probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/text.h"
#include "common/unique_fd.h"
#include "test_support.h"
#include "writer_test_support.h"

namespace pidwarden {
namespace {

// What a probe asked about the processes, and what it was told.
class ProbeTest : public ::testing::Test {
 protected:
  ProbeResult probe(const std::string& path) { return probe_with_reason(path).result; }
  Probe probe_with_reason(const std::string& path) {
    return probe_pid_file(path, [this](pid_t pid) {
      asked_.push_back(pid);
      return pid == dead_pid_;
    });
  }

  test_support::TempDir temp_;
  std::string path_ = temp_.file("service.pid");
  pid_t dead_pid_ = 4242;
  std::vector<pid_t> asked_;
};

struct ContentCase {
  const char* name;
  std::string content;
  ProbeResult result;
  std::vector<pid_t> asked;
};

class ProbeContent : public ProbeTest, public ::testing::WithParamInterface<ContentCase> {};

// The number read is kept for `pidwarden --check`, whether the process is
// there or not; content that is no pid leaves it 0.
TEST_P(ProbeContent, OnlyAPidOfAGoneProcessMakesAnOpenFileStale) {
  test_support::write_file(path_, GetParam().content);
  const Probe probe = probe_with_reason(path_);
  EXPECT_EQ(probe.result, GetParam().result);
  EXPECT_EQ(asked_, GetParam().asked);
  EXPECT_TRUE(probe.regular_file);
  EXPECT_EQ(probe.pid, GetParam().asked.empty() ? 0 : GetParam().asked.front());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProbeContent,
    ::testing::Values(ContentCase{"live_process", "1234\n", ProbeResult::kRunning, {1234}},
                      ContentCase{"gone_process", "4242\n", ProbeResult::kStalePid, {4242}},
                      ContentCase{"gone_with_blanks", "  4242  \n", ProbeResult::kStalePid, {4242}},
                      ContentCase{"empty", "", ProbeResult::kRunning, {}},
                      ContentCase{"garbage", "mysqld\n", ProbeResult::kRunning, {}},
                      ContentCase{"zero", "0\n", ProbeResult::kRunning, {}},
                      ContentCase{"negative", "-1\n", ProbeResult::kRunning, {}},
                      ContentCase{"out_of_range", "4294967296\n", ProbeResult::kRunning, {}},
                      ContentCase{"overlong", std::string(100, '7'), ProbeResult::kRunning, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// What a pid-file path can name besides a pid file: what opens without
// blocking, or is not opened at all behind a link, counts as running, as an
// open pid file would; what leads nowhere or cannot be read means down.
struct PathCase {
  const char* name;
  const char* at;  // the pid file's path in the test's directory
  void (*make)(const std::string& path, const std::string& dir);
  ProbeResult result;
};

void make_nothing(const std::string&, const std::string&) {}
void make_path_through_a_file(const std::string&, const std::string& dir) {
  test_support::write_file(dir + "/run", "");
}
void make_directory(const std::string& path, const std::string&) { ::mkdir(path.c_str(), 0755); }
void make_fifo(const std::string& path, const std::string&) { ::mkfifo(path.c_str(), 0600); }
void make_socket(const std::string& path, const std::string&) {
  test_support::make_socket_file(path);
}
void make_dangling_link(const std::string& path, const std::string& dir) {
  std::filesystem::create_symlink(dir + "/nowhere", path);
}
void make_link_to_socket(const std::string& path, const std::string& dir) {
  test_support::make_socket_file(dir + "/socket");
  std::filesystem::create_symlink(dir + "/socket", path);
}
void make_link_to_directory(const std::string& path, const std::string& dir) {
  std::filesystem::create_symlink(dir, path);
}
void make_loop_of_links(const std::string& path, const std::string& dir) {
  std::filesystem::create_symlink(dir + "/other.pid", path);
  std::filesystem::create_symlink(path, dir + "/other.pid");
}
// service.pid -> hop1 -> ... -> hopN -> a pid file of a live process: as
// many links as the kernel follows reach it, one more counts as a loop.
void make_chain(const std::string& path, const std::string& dir, int hops) {
  test_support::write_file(dir + "/real.pid", "1234\n");
  std::filesystem::create_symlink("hop1", path);
  for (int i = 1; i <= hops; ++i) {
    std::filesystem::create_symlink(i == hops ? "real.pid" : "hop" + std::to_string(i + 1),
                                    dir + "/hop" + std::to_string(i));
  }
}
void make_chain_of_40(const std::string& path, const std::string& dir) {
  make_chain(path, dir, 39);
}
void make_chain_of_41(const std::string& path, const std::string& dir) {
  make_chain(path, dir, 40);
}
// The service account's link to its own pid file, through its process's
// view of the files: never followed, so the service is not judged.
void make_link_through_proc(const std::string& path, const std::string& dir) {
  test_support::write_file(dir + "/real.pid", "4242\n");
  std::filesystem::create_symlink(
      "/proc/" + std::to_string(::getpid()) + "/root" + dir + "/real.pid", path);
}

// The same, a directory on the way: the kernel's own lookup (openat2) must
// not follow it either.
void make_directory_through_proc(const std::string&, const std::string& dir) {
  test_support::write_file(dir + "/real/service.pid", "4242\n");
  std::filesystem::create_symlink("/proc/" + std::to_string(::getpid()) + "/root" + dir + "/real",
                                  dir + "/by_proc");
}

const PathCase kPathCases[] = {
    {"missing", "service.pid", make_nothing, ProbeResult::kNoPidFile},
    {"through_a_regular_file", "run/service.pid", make_path_through_a_file,
     ProbeResult::kNoPidFile},
    {"dangling_link", "service.pid", make_dangling_link, ProbeResult::kNoPidFile},
    {"directory", "service.pid", make_directory, ProbeResult::kRunning},
    {"fifo", "service.pid", make_fifo, ProbeResult::kRunning},
    {"socket", "service.pid", make_socket, ProbeResult::kNoPidFile},
    {"link_to_a_socket", "service.pid", make_link_to_socket, ProbeResult::kNoPidFile},
    {"link_to_a_directory", "service.pid", make_link_to_directory, ProbeResult::kRunning},
    {"loop_of_links", "service.pid", make_loop_of_links, ProbeResult::kNoPidFile},
    {"chain_of_40_links", "service.pid", make_chain_of_40, ProbeResult::kRunning},
    {"chain_of_41_links", "service.pid", make_chain_of_41, ProbeResult::kNoPidFile},
    {"link_through_proc", "service.pid", make_link_through_proc, ProbeResult::kCouldNotTell},
    {"directory_through_proc", "by_proc/service.pid", make_directory_through_proc,
     ProbeResult::kCouldNotTell},
};

class ProbePath : public ProbeTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(ProbePath, DecidesBetweenDownAndRunning) {
  const std::string path = temp_.file(GetParam().at);
  GetParam().make(path, temp_.path().string());
  const Probe probe = probe_with_reason(path);
  EXPECT_EQ(probe.result, GetParam().result);
  // Only the chain that ends at a pid file gets as far as reading it; what
  // else counts as running is no regular file, as `pidwarden --check` says.
  const bool reads_a_pid_file = GetParam().make == make_chain_of_40;
  EXPECT_EQ(asked_, reads_a_pid_file ? std::vector<pid_t>{1234} : std::vector<pid_t>{});
  EXPECT_EQ(probe.regular_file, reads_a_pid_file);
}

INSTANTIATE_TEST_SUITE_P(Table, ProbePath, ::testing::ValuesIn(kPathCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The same answers from the pass's probe helper, one helper for the lot.
class ProbePathThroughTheHelper : public ProbeTest,
                                  public ::testing::WithParamInterface<PathCase> {};

TEST_P(ProbePathThroughTheHelper, DecidesAsThePassItselfWould) {
  const std::string path = temp_.file(GetParam().at);
  GetParam().make(path, temp_.path().string());
  PidFileProbes probes({temp_.file("locks"), kProbeDeadline});
  ASSERT_EQ(probes.ready_lock_dir(), std::nullopt);
  const ProcessGone gone = [this](pid_t pid) { return pid == dead_pid_; };
  const Probe in_helper = probes.probe(path, "probe-1.lock", gone);
  const Probe here = probe_pid_file(path, gone);
  EXPECT_EQ(in_helper.result, GetParam().result);
  EXPECT_EQ(in_helper.reason, here.reason);
  EXPECT_EQ(in_helper.pid, here.pid);
  EXPECT_EQ(in_helper.regular_file, here.regular_file);
}

INSTANTIATE_TEST_SUITE_P(Table, ProbePathThroughTheHelper, ::testing::ValuesIn(kPathCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Kernels before 5.6 have no openat2, container profiles refuse it with
// ENOSYS or EPERM, and the kernel may answer EAGAIN: the same answers, every
// path then walked one component at a time.
class ProbePathUnderOpenat2
    : public ProbeTest,
      public ::testing::WithParamInterface<std::tuple<PathCase, test_support::KernelAnswer>> {};

TEST_P(ProbePathUnderOpenat2, DecidesTheSameWhateverOpenat2Answers) {
  const PathCase& c = std::get<0>(GetParam());
  const test_support::KernelAnswer& answer = std::get<1>(GetParam());
  const std::string path = temp_.file(c.at);
  c.make(path, temp_.path().string());
  EXPECT_TRUE(test_support::in_child_process([this, &path, &c, &answer] {
    return test_support::answer_so(answer) && probe(path) == c.result;
  }));
}

std::vector<test_support::KernelAnswer> openat2_answers() {
  std::vector<test_support::KernelAnswer> answers =
      test_support::every_answer_to("openat2", SYS_openat2);
  answers.push_back({"openat2_EAGAIN", SYS_openat2, EAGAIN});
  return answers;
}

INSTANTIATE_TEST_SUITE_P(Table, ProbePathUnderOpenat2,
                         ::testing::Combine(::testing::ValuesIn(kPathCases),
                                            ::testing::ValuesIn(openat2_answers())),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

// A FIFO stands in for a device whose opening has an effect: a writer's
// blocking open returns only once somebody opens the other end. The probe,
// through a symbolic link to it, must leave the writer waiting.
TEST_F(ProbeTest, NeverOpensWhatALinkPointsToUnlessItIsARegularFile) {
  const std::string device = temp_.file("watchdog");
  ASSERT_EQ(::mkfifo(device.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(device.c_str(), path_.c_str()), 0);
  std::atomic<bool> opened = false;
  std::thread writer([&device, &opened] {
    const common::UniqueFd fd(::open(device.c_str(), O_WRONLY | O_CLOEXEC));
    opened = true;
  });

  EXPECT_EQ(probe(path_), ProbeResult::kRunning);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(opened);

  // Let the writer go: open the other end ourselves, and see that this does
  // show.
  const common::UniqueFd reader(::open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  writer.join();
  EXPECT_TRUE(opened);
}

TEST_F(ProbeTest, ALinkToARegularPidFileElsewhereIsReadThroughTheLink) {
  test_support::write_file(temp_.file("real.pid"), "4242\n");
  ASSERT_EQ(::symlink(temp_.file("real.pid").c_str(), path_.c_str()), 0);
  EXPECT_EQ(probe(path_), ProbeResult::kStalePid);
  EXPECT_EQ(asked_, std::vector<pid_t>{4242});
}

// Relative and absolute hops, and ".." from where each link lies.
TEST_F(ProbeTest, AChainOfLinksIsReadThroughToItsEnd) {
  std::filesystem::create_directories(temp_.file("elsewhere/deeper"));
  test_support::write_file(temp_.file("elsewhere/real.pid"), "4242\n");
  ASSERT_EQ(::symlink("../real.pid", temp_.file("elsewhere/deeper/hop").c_str()), 0);
  ASSERT_EQ(::symlink(temp_.file("elsewhere/deeper/hop").c_str(), path_.c_str()), 0);
  EXPECT_EQ(probe(path_), ProbeResult::kStalePid);
  EXPECT_EQ(asked_, std::vector<pid_t>{4242});
}

// Not only a link at the name: a path that goes through /proc/<pid>/root on
// the way, where the kernel itself would follow it, is not followed either.
TEST_F(ProbeTest, APathThroughALinkOfProcOnTheWayIsNotFollowed) {
  test_support::write_file(path_, "4242\n");
  const std::string own_root = "/proc/" + std::to_string(::getpid()) + "/root";
  const Probe probe = probe_with_reason(own_root + path_);
  EXPECT_EQ(probe.result, ProbeResult::kCouldNotTell);
  EXPECT_EQ(probe.reason.rfind(own_root + ": a link of the proc file system", 0), 0U)
      << probe.reason;
  EXPECT_TRUE(asked_.empty());
}

TEST_F(ProbeTest, ALinkOfProcIsNamedAsTheReason) {
  make_link_through_proc(path_, temp_.path().string());
  const Probe probe = probe_with_reason(path_);
  EXPECT_EQ(probe.result, ProbeResult::kCouldNotTell);
  EXPECT_EQ(probe.reason, "/proc/" + std::to_string(::getpid()) +
                              "/root: a link of the proc file system into a process's own "
                              "view of the files, never followed");
  EXPECT_TRUE(asked_.empty());
}

TEST_F(ProbeTest, LeavesNoDescriptorBehind) {
  test_support::write_file(path_, "1234\n");
  probe(path_);
  EXPECT_FALSE(test_support::has_open_descriptor_on(path_));
}

// A file whose opening would wait: another process holds a write lease on
// it and ignores the kernel's request to give it up. A blocking open would
// wait out /proc/sys/fs/lease-break-time (45 s by default), every pass.
class LeasedPidFile : public ProbeTest {
 protected:
  void SetUp() override {
    test_support::write_file(leased_, "1234\n");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    holder_ = ::fork();
    ASSERT_GE(holder_, 0);
    if (holder_ == 0) {
      static_cast<void>(std::signal(SIGIO, SIG_IGN));
      const int fd = ::open(leased_.c_str(), O_RDWR | O_CLOEXEC);
      const char held = ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 'y' : 'n';
      if (::write(ready[1], &held, 1) != 1) {
        ::_exit(1);
      }
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char held = 'n';
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(held, 'y') << "could not take a lease on " << leased_;
  }
  void TearDown() override {
    ::kill(holder_, SIGKILL);
    ::waitpid(holder_, nullptr, 0);
  }

  std::string leased_ = temp_.file("leased.pid");
  pid_t holder_ = -1;
};

TEST_F(LeasedPidFile, CannotBeToldAndIsNotWaitedFor) {
  ASSERT_EQ(::symlink(leased_.c_str(), path_.c_str()), 0);
  const Probe through_link = probe_with_reason(path_);
  EXPECT_EQ(through_link.result, ProbeResult::kCouldNotTell);
  EXPECT_EQ(through_link.reason, "Resource temporarily unavailable");
  EXPECT_EQ(probe(leased_), ProbeResult::kCouldNotTell);
  EXPECT_TRUE(asked_.empty());
}

// The kernel's own files are never opened behind a link: this one holds a
// number that the scripted process table calls gone, so reading it would
// say "stale" and start the service.
TEST_F(ProbeTest, NeverOpensAKernelFileBehindALink) {
  const std::string kernel_file = "/proc/sys/kernel/pid_max";
  const auto number = common::parse_pid(test_support::read_file(kernel_file));
  ASSERT_TRUE(number);
  dead_pid_ = *number;
  ASSERT_EQ(::symlink(kernel_file.c_str(), path_.c_str()), 0);
  EXPECT_EQ(probe(path_), ProbeResult::kRunning);
  EXPECT_TRUE(asked_.empty());
}

// Out of descriptors, nothing can be told about any pid file: a pass must
// not take every running service for down.
TEST_F(ProbeTest, OutOfDescriptorsCannotTell) {
  test_support::write_file(temp_.file("real.pid"), "1234\n");
  ASSERT_EQ(::symlink(temp_.file("real.pid").c_str(), path_.c_str()), 0);
  EXPECT_TRUE(test_support::in_child_process([this] {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      return false;
    }
    while (::open("/dev/null", O_RDONLY) >= 0) {
    }
    const Probe at_name = probe_with_reason(temp_.file("real.pid"));
    const Probe behind_link = probe_with_reason(path_);
    return at_name.result == ProbeResult::kCouldNotTell &&
           at_name.reason == "Too many open files" &&
           behind_link.result == ProbeResult::kCouldNotTell;
  }));
}

// Another user holds a service's directory (he lists it into a page that
// is never served, and queues to create a name there): a probe of a pid
// file missing there waits in the kernel. It counts as "could not tell"
// within its deadline, the next service's probe goes on in a helper of its
// own, and in a later pass the same service says at once that the earlier
// probe is still held; once the hold ends, all is as before.
TEST_F(ProbeTest, AHeldDirectoryCannotTellWithinTheDeadlineAndHoldsNothingElse) {
  SKIP_UNLESS_ROOT("for the holder's userfaultfd");
  const std::string held_dir = temp_.file("mysqld");
  std::filesystem::create_directory(held_dir);
  const std::string held_pid_file = held_dir + "/mysqld.pid";
  test_support::write_file(path_, "100\n");
  const std::string locks = temp_.file("locks");
  const ProcessGone gone = [](pid_t /*pid*/) { return false; };
  test_support::HeldDirectory held(held_dir);
  {
    PidFileProbes probes({locks, std::chrono::milliseconds(300)});
    ASSERT_EQ(probes.ready_lock_dir(), std::nullopt);
    const auto before = std::chrono::steady_clock::now();
    const Probe probe = probes.probe(held_pid_file, "probe-5.lock", gone);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
    EXPECT_EQ(probe.result, ProbeResult::kCouldNotTell);
    EXPECT_EQ(probe.reason,
              "held in the kernel for 0.3 s (another process may hold a directory on the way); "
              "its probe is left to end when the kernel lets it go");
    EXPECT_EQ(probes.probe(path_, "probe-1.lock", gone).result, ProbeResult::kRunning);
  }
  {
    // Without a deadline that could pass: the answer comes from the lock.
    PidFileProbes later({locks, std::chrono::minutes(10)});
    ASSERT_EQ(later.ready_lock_dir(), std::nullopt);
    const Probe probe = later.probe(held_pid_file, "probe-5.lock", gone);
    EXPECT_EQ(probe.result, ProbeResult::kCouldNotTell);
    EXPECT_EQ(probe.reason, std::string(kProbeStillHeld));
    EXPECT_EQ(later.probe(path_, "probe-1.lock", gone).result, ProbeResult::kRunning);
  }
  held.release();
  // The one left behind ends with the hold, and its lock with it.
  for (const pid_t left : test_support::helpers_named("pidwarden-probe")) {
    ::kill(left, SIGKILL);
  }
  bool free_again = false;
  for (int tries = 0; tries < 1000 && !free_again; ++tries) {
    PidFileProbes after({locks, std::chrono::minutes(10)});
    ASSERT_EQ(after.ready_lock_dir(), std::nullopt);
    const Probe probe = after.probe(held_pid_file, "probe-5.lock", gone);
    free_again = probe.result == ProbeResult::kNoPidFile;
    if (!free_again) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_TRUE(free_again);
}

// The looks a pass is about to make: all answered in one round trip of
// one helper, as each would be alone; what changes after that is seen only
// once the caller says it may have (a start ran).
TEST_F(ProbeTest, TheLooksAheadAreAnsweredByOneHelperUntilLookedAtAgain) {
  const std::vector<std::string> contents = {"100\n", "4242\n", "", "mysqld\n", "200\n"};
  std::vector<PidFileProbes::Look> looks;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const std::string path = temp_.file("service" + std::to_string(i) + ".pid");
    test_support::write_file(path, contents[i]);
    looks.push_back({path, "probe-" + std::to_string(i + 1) + ".lock"});
  }
  const ProcessGone gone = [this](pid_t pid) { return pid == dead_pid_; };
  std::vector<Probe> expected(looks.size());
  std::transform(
      looks.begin(), looks.end(), expected.begin(),
      [&gone](const PidFileProbes::Look& look) { return probe_pid_file(look.path, gone); });
  const std::vector<pid_t> before = test_support::helpers_named("pidwarden-probe");
  PidFileProbes probes({temp_.file("locks"), kProbeDeadline});
  ASSERT_EQ(probes.ready_lock_dir(), std::nullopt);
  probes.look_ahead(looks, gone);
  for (std::size_t i = 0; i < looks.size(); ++i) {
    const Probe ahead = probes.probe(looks[i].path, looks[i].lock_name, gone);
    EXPECT_EQ(ahead.result, expected[i].result) << looks[i].path;
    EXPECT_EQ(ahead.pid, expected[i].pid) << looks[i].path;
    EXPECT_EQ(ahead.regular_file, expected[i].regular_file) << looks[i].path;
    if (i == 1) {
      // Found with the first: what is removed now is not seen.
      std::filesystem::remove(looks[2].path);
      std::filesystem::remove(looks[3].path);
    }
  }
  EXPECT_EQ(test_support::helpers_named("pidwarden-probe").size(), before.size() + 1);

  probes.look_ahead(looks, gone);
  EXPECT_EQ(probes.probe(looks[0].path, looks[0].lock_name, gone).result, ProbeResult::kRunning);
  probes.look_again();
  EXPECT_EQ(probes.probe(looks[2].path, looks[2].lock_name, gone).result, ProbeResult::kNoPidFile);
  EXPECT_EQ(probes.probe(looks[3].path, looks[3].lock_name, gone).result, ProbeResult::kNoPidFile);
  EXPECT_EQ(probes.probe(looks[4].path, looks[4].lock_name, gone).result, ProbeResult::kRunning);
  EXPECT_EQ(test_support::helpers_named("pidwarden-probe").size(), before.size() + 1);
}

// A held directory among the looks ahead: the looks before it answered,
// the held one said within its deadline, the ones after it answered by a
// helper of their own; a start's look_again() leaves the held one as it was
// said, without a second probe left behind.
TEST_F(ProbeTest, AHeldLookAheadHoldsNeitherTheLooksBeforeItNorThoseAfter) {
  SKIP_UNLESS_ROOT("for the holder's userfaultfd");
  const std::string held_dir = temp_.file("mysqld");
  std::filesystem::create_directory(held_dir);
  test_support::write_file(temp_.file("first.pid"), "100\n");
  test_support::write_file(temp_.file("last.pid"), "4242\n");
  const std::vector<PidFileProbes::Look> looks = {{temp_.file("first.pid"), "probe-1.lock"},
                                                  {held_dir + "/mysqld.pid", "probe-2.lock"},
                                                  {temp_.file("last.pid"), "probe-3.lock"}};
  const ProcessGone gone = [this](pid_t pid) { return pid == dead_pid_; };
  const std::vector<pid_t> before = test_support::helpers_named("pidwarden-probe");
  test_support::HeldDirectory held(held_dir);
  PidFileProbes probes({temp_.file("locks"), std::chrono::milliseconds(300)});
  ASSERT_EQ(probes.ready_lock_dir(), std::nullopt);
  probes.look_ahead(looks, gone);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probes.probe(looks[0].path, looks[0].lock_name, gone).result, ProbeResult::kRunning);
  const Probe held_probe = probes.probe(looks[1].path, looks[1].lock_name, gone);
  EXPECT_EQ(held_probe.result, ProbeResult::kCouldNotTell);
  EXPECT_EQ(held_probe.reason,
            "held in the kernel for 0.3 s (another process may hold a directory on the way); "
            "its probe is left to end when the kernel lets it go");
  probes.look_again();
  EXPECT_EQ(probes.probe(looks[2].path, looks[2].lock_name, gone).result, ProbeResult::kStalePid);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The held one, and the one that answered after it.
  EXPECT_EQ(test_support::helpers_named("pidwarden-probe").size(), before.size() + 2);
  held.release();
}

// A locks' directory that is there, ours alone, is found in the kernel's
// cache without a helper; one that is not ours alone goes the helper's way
// and is named; the same where openat2 is refused, all the helper's way.
TEST_F(ProbeTest, AReadyLocksDirectoryIsFoundWithoutAHelper) {
  const std::string locks = temp_.file("locks");
  ASSERT_EQ(::mkdir(locks.c_str(), 0700), 0);
  const std::vector<pid_t> before = test_support::helpers_named("pidwarden-probe");
  {
    PidFileProbes probes({locks, kProbeDeadline});
    EXPECT_EQ(probes.ready_lock_dir(), std::nullopt);
    EXPECT_EQ(test_support::helpers_named("pidwarden-probe"), before);
  }
  for (const test_support::KernelAnswer& answer : openat2_answers()) {
    EXPECT_TRUE(test_support::in_child_process([&] {
      PidFileProbes probes({locks, kProbeDeadline});
      return test_support::answer_so(answer) && probes.ready_lock_dir() == std::nullopt;
    })) << answer.name;
  }
  ASSERT_EQ(::chmod(locks.c_str(), 0750), 0);
  PidFileProbes probes({locks, kProbeDeadline});
  EXPECT_EQ(probes.ready_lock_dir().value_or(""),
            locks + ": a directory of uid " + std::to_string(::geteuid()) +
                " with mode 0750, not a directory that only root can enter");
}

// At boot the locks' directory is not there yet, and making it is a
// lookup in a directory anyone may hold: it is made by the helper too, and
// a hold there says so within the deadline.
TEST_F(ProbeTest, TheLocksDirectoryHeldAboveItIsSaidWithinTheDeadline) {
  SKIP_UNLESS_ROOT("for the holder's userfaultfd");
  const std::string run = temp_.file("run");
  std::filesystem::create_directory(run);
  test_support::HeldDirectory held(run);
  PidFileProbes probes({run + "/pidwarden", std::chrono::milliseconds(300)});
  const std::string held_there =
      run +
      "/pidwarden: held in the kernel for 0.3 s (another process may hold the directory above "
      "it); its helper is left to end when the kernel lets it go";
  EXPECT_EQ(probes.ready_lock_dir().value_or(""), held_there);
  // Every helper would wait there too: nothing more is looked at, and each
  // look says so at once (a check goes on so).
  const std::vector<pid_t> left = test_support::helpers_named("pidwarden-probe");
  const Probe probe = probes.probe(path_, "probe-1.lock", [](pid_t) { return false; });
  EXPECT_EQ(probe.result, ProbeResult::kCouldNotTell);
  EXPECT_EQ(probe.reason, held_there);
  EXPECT_EQ(probes.is_directory(run, "systemd.lock"), std::nullopt);
  EXPECT_EQ(test_support::helpers_named("pidwarden-probe"), left);
  held.release();
  PidFileProbes after({run + "/pidwarden", kProbeDeadline});
  bool ready = false;
  for (int tries = 0; tries < 1000 && !ready; ++tries) {
    ready = !after.ready_lock_dir().has_value();
    if (!ready) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_TRUE(ready);
}

// Whether systemd runs the host is a directory in /run, looked at by the
// probe helper too.
TEST_F(ProbeTest, TellsADirectoryFromAnythingElseThroughTheHelper) {
  const std::string dir = temp_.file("system");
  std::filesystem::create_directory(dir);
  test_support::write_file(path_, "100\n");
  PidFileProbes probes({temp_.file("locks"), kProbeDeadline});
  EXPECT_EQ(probes.is_directory(dir, "systemd.lock"), std::optional<bool>(true));
  EXPECT_EQ(probes.is_directory(path_, "systemd.lock"), std::optional<bool>(false));
  EXPECT_EQ(probes.is_directory(temp_.file("none"), "systemd.lock"), std::optional<bool>(false));
  // The same where openat2 is refused (a unit's system call filter, say),
  // the path then walked one component at a time.
  for (const test_support::KernelAnswer& answer : openat2_answers()) {
    EXPECT_TRUE(test_support::in_child_process([&] {
      PidFileProbes refused({temp_.file("locks"), kProbeDeadline});
      return test_support::answer_so(answer) &&
             refused.is_directory(dir, "systemd.lock") == std::optional<bool>(true) &&
             refused.is_directory(path_, "systemd.lock") == std::optional<bool>(false);
    })) << answer.name;
  }
}

TEST(ProcessIsGone, AsksTheKernel) {
  EXPECT_FALSE(process_is_gone(::getpid()));
  // pid 1 exists everywhere; as root we may signal it, otherwise EPERM: not gone.
  EXPECT_FALSE(process_is_gone(1));
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(process_is_gone(child));
}

}  // namespace
}  // namespace pidwarden
