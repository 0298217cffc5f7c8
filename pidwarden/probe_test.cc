#include "pidwarden/probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "common/unique_fd.h"
#include "test_support.h"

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

TEST_P(ProbeContent, OnlyAPidOfAGoneProcessMakesAnOpenFileStale) {
  test_support::write_file(path_, GetParam().content);
  EXPECT_EQ(probe(path_), GetParam().result);
  EXPECT_EQ(asked_, GetParam().asked);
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
  void (*make)(const std::string& path, const std::string& dir);
  ProbeResult result;
};

void make_nothing(const std::string&, const std::string&) {}
void make_path_through_a_file(const std::string& path, const std::string& dir) {
  static_cast<void>(path);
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

class ProbePath : public ProbeTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(ProbePath, DecidesBetweenDownAndRunning) {
  const bool through_file = GetParam().make == make_path_through_a_file;
  const std::string path = through_file ? temp_.file("run/service.pid") : path_;
  GetParam().make(path, temp_.path().string());
  EXPECT_EQ(probe(path), GetParam().result);
  EXPECT_TRUE(asked_.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProbePath,
    ::testing::Values(
        PathCase{"missing", make_nothing, ProbeResult::kNoPidFile},
        PathCase{"through_a_regular_file", make_path_through_a_file, ProbeResult::kNoPidFile},
        PathCase{"dangling_link", make_dangling_link, ProbeResult::kNoPidFile},
        PathCase{"directory", make_directory, ProbeResult::kRunning},
        PathCase{"fifo", make_fifo, ProbeResult::kRunning},
        PathCase{"socket", make_socket, ProbeResult::kNoPidFile},
        PathCase{"link_to_a_socket", make_link_to_socket, ProbeResult::kNoPidFile},
        PathCase{"link_to_a_directory", make_link_to_directory, ProbeResult::kRunning}),
    [](const auto& info) { return std::string(info.param.name); });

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

// Without /proc: the link's target is found again through its directory,
// and opened only when it is still the file first looked at.
class ReopenThroughDirectories : public ProbeTest {
 protected:
  struct stat seen_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info;
  }
};

TEST_F(ReopenThroughDirectories, OpensTheSameFileThroughAChainOfLinks) {
  std::filesystem::create_directory(temp_.file("elsewhere"));
  test_support::write_file(temp_.file("elsewhere/real.pid"), "4242\n");
  ASSERT_EQ(::symlink("elsewhere/real.pid", temp_.file("hop").c_str()), 0);
  ASSERT_EQ(::symlink(temp_.file("hop").c_str(), path_.c_str()), 0);
  const OpenedPidFile opened = reopen_through_directories(path_, seen_of(path_));
  ASSERT_TRUE(opened.fd.valid());
  char text[8] = {};
  EXPECT_EQ(::read(opened.fd.get(), text, sizeof(text)), 5);
  EXPECT_STREQ(text, "4242\n");
}

TEST_F(ReopenThroughDirectories, ALinkPointedElsewhereMeanwhileCountsAsRunning) {
  test_support::write_file(temp_.file("first.pid"), "1\n");
  test_support::write_file(temp_.file("second.pid"), "4242\n");
  ASSERT_EQ(::symlink(temp_.file("first.pid").c_str(), path_.c_str()), 0);
  const struct stat seen = seen_of(path_);
  std::filesystem::remove(path_);
  ASSERT_EQ(::symlink(temp_.file("second.pid").c_str(), path_.c_str()), 0);
  const OpenedPidFile opened = reopen_through_directories(path_, seen);
  EXPECT_FALSE(opened.fd.valid());
  EXPECT_EQ(opened.otherwise.result, ProbeResult::kRunning);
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
