#include "pcapcycle/tree_worker.h"

#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "common/lock_file.h"
#include "test_support.h"

namespace pcapcycle {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The worker on a temporary tree, of whoever runs the test: what it answers
// is what PinnedTree would; what it does not answer in time is held.
class WorkerTreeTest : public ::testing::Test {
 protected:
  WorkerTreeTest() {
    fs::create_directories(captures_);
    fs::create_directories(archives_);
    plan_.capture_dir = captures_;
    plan_.archive_dir = archives_;
    plan_.tree_lock_path = lock_path_;
    plan_.tree_deadlines = {.walk_ms = 5000, .look_ms = 1000, .flush_ms = 1000, .remove_ms = 1000};
  }

  void TearDown() override {
    // A stop a case left waiting would end the test runner once the
    // fixture's StopSignals gives back the mask.
    while (stops_.take_stop_or_child(std::chrono::milliseconds(0)) != 0) {
    }
  }

  test_support::TempDir temp_;
  std::string captures_ = temp_.file("pcap_files/");
  std::string archives_ = temp_.file("tar_files/");
  std::string lock_path_ = temp_.file("tree.lock");
  RecorderPlan plan_ = kRecorderPlan;
  common::StopSignals stops_;
};

// Holds the worker as the kernel would, until it is killed: a ptrace stop,
// which no SIGCONT ends, whoever sends it; a SIGSTOP where tracing is refused.
void hold(pid_t worker) {
  if (::ptrace(PTRACE_SEIZE, worker, nullptr, nullptr) == 0 &&
      ::ptrace(PTRACE_INTERRUPT, worker, nullptr, nullptr) == 0) {
    return;
  }
  ASSERT_EQ(::kill(worker, SIGSTOP), 0);
}

TEST_F(WorkerTreeTest, AnswersAsTheTreeItself) {
  test_support::write_file(archives_ + "good.tar.gz", "BZh");
  test_support::write_file(captures_ + "a.pcap", "x");
  WorkerTree tree(plan_, stops_);
  const Pin pin = tree.pin(plan_);
  EXPECT_EQ(pin.refusal, std::nullopt);
  ASSERT_EQ(tree.processes().size(), 1U);
  EXPECT_FALSE(tree.capture_dir_missing());
  EXPECT_EQ(tree.capture_file_problem("missing.pcap"), "no capture file");
  EXPECT_EQ(tree.capture_content_problem("a.pcap", {0, 100}),
            "the capture file ends part-way through its header");
  EXPECT_EQ(tree.captures_left(), 1U);
  EXPECT_EQ(tree.flush_archive("good.tar.gz").outcome, ArchiveCheck::Outcome::kOnDisk);
  EXPECT_EQ(tree.remove_archive("good.tar.gz").outcome, Removal::Outcome::kRemoved);
  EXPECT_FALSE(fs::exists(archives_ + "good.tar.gz"));
  EXPECT_EQ(tree.held(), std::nullopt);
}

// The lock of a worker of an earlier run, held in the kernel: said at once,
// nothing walked.
TEST_F(WorkerTreeTest, AnEarlierWorkerStillHeldIsSaidAtOnce) {
  const common::LockFile earlier = common::LockFile::try_take(lock_path_);
  ASSERT_EQ(earlier.state(), common::LockFile::State::kHeld);
  WorkerTree tree(plan_, stops_);
  static_cast<void>(tree.pin(plan_));
  EXPECT_EQ(tree.held(),
            "an act of an earlier run in the recorder's tree is still held in the kernel: its "
            "process keeps " +
                lock_path_);
  EXPECT_TRUE(tree.processes().empty());
}

// A worker that does not answer (held here, as the kernel would hold it)
// is held once the act's deadline has passed, and left; nothing more is
// asked of it.
TEST_F(WorkerTreeTest, AnActPastItsDeadlineIsHeldAndTheWorkerLeft) {
  WorkerTree tree(plan_, stops_);
  ASSERT_EQ(tree.pin(plan_).refusal, std::nullopt);
  const pid_t worker = tree.processes()[0];
  hold(worker);
  const auto started = Clock::now();
  EXPECT_EQ(tree.capture_file_problem("a.pcap"), std::nullopt);
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(1000));
  EXPECT_EQ(tree.held(), "looking at " + captures_ +
                             "a.pcap: no answer within 1 s, held in the kernel (the tree's owner "
                             "may keep an inode lock there, through a FUSE file system of his); "
                             "its process " +
                             std::to_string(worker) + " is left to end when the kernel lets it go");
  EXPECT_TRUE(tree.processes().empty());
  EXPECT_EQ(tree.flush_archive("x.tar.gz").outcome, ArchiveCheck::Outcome::kOnDisk);
}

// A stop that comes while an act is awaited ends the wait at once, and is
// no held act.
TEST_F(WorkerTreeTest, AStopDuringAnActEndsTheWaitAtOnce) {
  WorkerTree tree(plan_, stops_);
  ASSERT_EQ(tree.pin(plan_).refusal, std::nullopt);
  hold(tree.processes()[0]);
  std::thread stop([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(::getpid(), SIGTERM);
  });
  const auto started = Clock::now();
  static_cast<void>(tree.capture_file_problem("a.pcap"));
  const auto took = Clock::now() - started;
  stop.join();
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  EXPECT_EQ(tree.held(), std::nullopt);
  EXPECT_EQ(stops_.take_pending(), SIGTERM);
}

}  // namespace
}  // namespace pcapcycle
