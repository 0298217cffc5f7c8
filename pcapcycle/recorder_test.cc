#include "pcapcycle/recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/lock_file.h"
#include "common/test_support.h"

namespace pcapcycle {
namespace {

const std::string kCaptureCommand =
    "timeout 3600 tcpdump -i any -w /home/dunak/diagnos/wireshark/pcap_files/wireshark_";
const std::string kArchiveCommand = "tar -cjvf /home/dunak/diagnos/wireshark/tar_files/wireshark_";
const std::string kRemovalCommand = "rm /home/dunak/diagnos/wireshark/pcap_files/*pcap";
const std::string kPruneCommand =
    "find /home/dunak/diagnos/wireshark/tar_files/ -mtime +6 -type f -delete";

// The real plan with the lock moved into a temporary directory; every
// command recorded and answered from a table of exit statuses.
class RecorderTest : public ::testing::Test {
 protected:
  RecorderWorld world() {
    RecorderWorld w;
    w.clock = [this] { return times_.at(next_time_++); };
    w.run = [this](const std::string& line) {
      commands_.push_back(line);
      for (const auto& [prefix, status] : statuses_) {
        if (line.rfind(prefix, 0) == 0) {
          return status;
        }
      }
      return 0;
    };
    w.console.out = [](std::string_view) { return true; };
    w.console.err = [this](std::string_view text) {
      errors_ += text;
      waiting_ = true;
    };
    return w;
  }

  int run() { return run_recorder(plan_, world()); }

  test_support::TempDir temp_;
  std::string lock_path_ = temp_.file("pcapcycle.lock");
  RecorderPlan plan_ = [this] {
    RecorderPlan plan = kRecorderPlan;
    plan.lock_path = lock_path_;
    return plan;
  }();
  std::vector<common::Timestamp> times_ = std::vector<common::Timestamp>(13, 1700000000);
  std::atomic<std::size_t> next_time_ = 0;
  std::map<std::string, int> statuses_;
  std::vector<std::string> commands_;
  std::string errors_;
  std::atomic<bool> waiting_ = false;
};

TEST_F(RecorderTest, RunsTwelveCapturesThenArchiveRemovalAndPruneInOrder) {
  // Captures 3 and 4 start in the same second and so share a name; the
  // archive carries the time stamp taken after the last capture.
  times_ = {100,   3700,  7300,  7300,  10900, 14500,     18100,
            21700, 25300, 28900, 32500, 36100, 2147483648};
  EXPECT_EQ(run(), 0);

  std::vector<std::string> expected;
  for (std::size_t i = 0; i < 12; ++i) {
    expected.push_back(kCaptureCommand + std::to_string(times_[i]) + ".pcap");
  }
  expected.push_back(kArchiveCommand +
                     "2147483648.tar.gz /home/dunak/diagnos/wireshark/pcap_files/");
  expected.push_back(kRemovalCommand);
  expected.push_back(kPruneCommand);
  EXPECT_EQ(commands_, expected);
  EXPECT_EQ(commands_[2], commands_[3]);
  EXPECT_EQ(errors_, "");
}

struct StatusCase {
  const char* name;
  int archive_status;
  int prune_status;
  int exit_status;
  bool removal_runs;
};

class RecorderStatus : public RecorderTest, public ::testing::WithParamInterface<StatusCase> {};

// A failed run never exits 0, and the captures are removed only once the
// archive that holds them exists.
TEST_P(RecorderStatus, DecidesRemovalAndExitStatus) {
  const StatusCase& c = GetParam();
  statuses_ = {{"tar ", c.archive_status}, {"find ", c.prune_status}};
  EXPECT_EQ(run(), c.exit_status);

  const bool removal_ran =
      std::find(commands_.begin(), commands_.end(), kRemovalCommand) != commands_.end();
  EXPECT_EQ(removal_ran, c.removal_runs);
  EXPECT_EQ(commands_.back(), kPruneCommand);
  const std::string kept =
      c.removal_runs ? ""
                     : "pcapcycle: archive failed with status " + std::to_string(c.archive_status) +
                           "; capture files kept in /home/dunak/diagnos/wireshark/pcap_files/\n";
  EXPECT_EQ(errors_, kept);
}

INSTANTIATE_TEST_SUITE_P(Table, RecorderStatus,
                         ::testing::Values(StatusCase{"all_well", 0, 0, 0, true},
                                           StatusCase{"prune_fails", 0, 1, 1, true},
                                           StatusCase{"prune_killed", 0, 128 + 9, 137, true},
                                           StatusCase{"archive_fails", 2, 0, 2, false},
                                           StatusCase{"archive_and_prune_fail", 2, 1, 2, false},
                                           StatusCase{"archive_shell_not_started",
                                                      common::kShellNotStarted, 0, 255, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecorderTest, CaptureFailuresDoNotStopTheRun) {
  statuses_ = {{"timeout ", 127}};
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(commands_.size(), 15U);
}

TEST_F(RecorderTest, WaitsForARunningRecorderBeforeItsFirstCapture) {
  auto running = std::make_unique<common::LockFile>(common::LockFile::try_take(lock_path_));
  ASSERT_EQ(running->state(), common::LockFile::State::kHeld);

  std::thread second([this] { run(); });
  while (!waiting_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Holding on a moment longer shows that the run really waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool ran_while_held = next_time_ != 0;
  running.reset();
  second.join();

  EXPECT_FALSE(ran_while_held);
  EXPECT_EQ(errors_, "pcapcycle: waiting for the running recorder to finish\n");
  EXPECT_EQ(commands_.size(), 15U);
}

TEST_F(RecorderTest, UnavailableLockIsReportedAndTheRunGoesOn) {
  lock_path_ = temp_.file("missing/pcapcycle.lock");
  plan_.lock_path = lock_path_;
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(errors_, "pcapcycle: " + lock_path_ +
                         ": No such file or directory (going on without the lock)\n");
  EXPECT_EQ(commands_.size(), 15U);
}

}  // namespace
}  // namespace pcapcycle
