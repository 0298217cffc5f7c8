#include "pcapcycle/recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/command.h"
#include "common/lock_file.h"
#include "test_support.h"

namespace pcapcycle {
namespace {

const std::string kCaptureCommand =
    "timeout 3600 tcpdump -i any -w /home/dunak/diagnos/wireshark/pcap_files/wireshark_";
const std::string kArchiveCommand = "tar -cjvf /home/dunak/diagnos/wireshark/tar_files/wireshark_";
const std::string kRemovalCommand = "rm /home/dunak/diagnos/wireshark/pcap_files/*pcap";
const std::string kPruneCommand =
    "find /home/dunak/diagnos/wireshark/tar_files/ -mtime +6 -type f -delete";
const std::string kCaptureDir = "/home/dunak/diagnos/wireshark/pcap_files/";
const std::string kArchiveDir = "/home/dunak/diagnos/wireshark/tar_files/";
const std::string kKept = "capture files kept in /home/dunak/diagnos/wireshark/pcap_files/";

// The real plan with the lock moved into a temporary directory; every
// command and file operation recorded and answered from the test's script.
class RecorderTest : public ::testing::Test {
 protected:
  RecorderWorld world() {
    auto run_command = [this](const std::string& line) {
      commands_.push_back(line);
      if (commands_.size() == stop_during_command_) {
        stop_ = SIGTERM;
      }
      for (const auto& [prefix, status] : statuses_) {
        if (line.rfind(prefix, 0) == 0) {
          return status;
        }
      }
      return 0;
    };
    auto err = [this](std::string_view text) {
      errors_ += text;
      waiting_ = true;
      return true;
    };
    RecorderFiles files{
        .distrust =
            [this](std::string_view dir) {
              // Each checkpoint asks about both directories; the script
              // spoils the archive directory from checkpoint number N on.
              if (dir != kArchiveDir) {
                return std::string();
              }
              return checkpoints_++ >= distrust_from_checkpoint_ ? problem_ : std::string();
            },
        .is_directory =
            [this](std::string_view dir) { return !(dir == kCaptureDir && no_captures_); },
        .remove =
            [this](std::string_view dir, std::string_view name) {
              removed_.push_back(std::string(dir) + std::string(name));
              return removal_;
            },
    };
    return {
        .clock = [this] { return times_.at(next_time_++); },
        .run = run_command,
        .console = common::Console(
            "pcapcycle", [](std::string_view) { return true; }, err),
        .files = files,
        .stop_signal = [this] { return stop_.load(); },
        .pause =
            [this] {
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
              return stop_ == 0;
            },
    };
  }

  int run() { return run_recorder(plan_, world()); }

  [[nodiscard]] bool ran(const std::string& command) const {
    return std::find(commands_.begin(), commands_.end(), command) != commands_.end();
  }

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
  std::size_t stop_during_command_ = 0;  // counted from 1; 0: no stop
  std::atomic<int> stop_ = 0;
  int distrust_from_checkpoint_ = 1000;
  int checkpoints_ = 0;
  std::string problem_ =
      "/home/dunak/diagnos/wireshark/tar_files: a symbolic link in a directory that others than "
      "root can write";
  bool no_captures_ = false;
  Removal removal_{Removal::Outcome::kRemoved, ""};

  std::vector<std::string> commands_;
  std::vector<std::string> removed_;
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
  EXPECT_EQ(checkpoints_, 3);  // before the archive, the removal and the prune
  EXPECT_TRUE(removed_.empty());
}

struct StatusCase {
  const char* name;
  int archive_status;
  int prune_status;
  int exit_status;
  bool removal_runs;
};

class RecorderStatus : public RecorderTest, public ::testing::WithParamInterface<StatusCase> {};

// A failed run never exits 0; the captures are removed only once the archive
// that holds them exists, and a failed archive is removed itself.
TEST_P(RecorderStatus, DecidesRemovalAndExitStatus) {
  const StatusCase& c = GetParam();
  statuses_ = {{"tar ", c.archive_status}, {"find ", c.prune_status}};
  EXPECT_EQ(run(), c.exit_status);

  EXPECT_EQ(ran(kRemovalCommand), c.removal_runs);
  EXPECT_EQ(commands_.back(), kPruneCommand);
  if (c.removal_runs) {
    EXPECT_EQ(errors_, "");
    EXPECT_TRUE(removed_.empty());
  } else {
    const std::string archive = kArchiveDir + "wireshark_1700000000.tar.gz";
    EXPECT_EQ(errors_, "pcapcycle: archive failed with status " + std::to_string(c.archive_status) +
                           "; " + kKept + "\npcapcycle: removed the incomplete archive " + archive +
                           "\n");
    EXPECT_EQ(removed_, std::vector<std::string>{archive});
  }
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

TEST_F(RecorderTest, AFailedArchiveSaysOnlyWhatIsTrue) {
  statuses_ = {{"tar ", 2}};
  removal_ = {Removal::Outcome::kAbsent, ""};  // tar wrote nothing
  no_captures_ = true;
  EXPECT_EQ(run(), 2);
  EXPECT_EQ(errors_,
            "pcapcycle: archive failed with status 2; the capture directory "
            "/home/dunak/diagnos/wireshark/pcap_files/ does not exist\n");

  errors_.clear();
  commands_.clear();
  next_time_ = 0;
  no_captures_ = false;
  removal_ = {Removal::Outcome::kFailed, "Read-only file system"};
  EXPECT_EQ(run(), 2);
  EXPECT_EQ(errors_, "pcapcycle: archive failed with status 2; " + kKept +
                         "\npcapcycle: could not remove the incomplete archive " + kArchiveDir +
                         "wireshark_1700000000.tar.gz: Read-only file system\n");
}

TEST_F(RecorderTest, CaptureFailuresDoNotStopTheRun) {
  statuses_ = {{"timeout ", 127}};
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(commands_.size(), 15U);
}

struct UntrustedCase {
  const char* name;
  int archive_status;
  int distrust_from_checkpoint;
  std::vector<std::string> last_commands;  // what ran after the twelve captures
  int exit_status;
  std::string skipped;
};

class UntrustedDirectory : public RecorderTest,
                           public ::testing::WithParamInterface<UntrustedCase> {};

// A link planted on the way is found before each step that hands a
// directory to root's tar, rm or find; the run stops there, says so on one
// line, and keeps the captures.
TEST_P(UntrustedDirectory, EndsTheRunBeforeTheNextStep) {
  const UntrustedCase& c = GetParam();
  statuses_ = {{"tar ", c.archive_status}};
  distrust_from_checkpoint_ = c.distrust_from_checkpoint;
  EXPECT_EQ(run(), c.exit_status);

  const std::vector<std::string> after_captures(commands_.begin() + 12, commands_.end());
  const std::string archive =
      kArchiveCommand + "1700000000.tar.gz /home/dunak/diagnos/wireshark/pcap_files/";
  std::vector<std::string> expected(c.last_commands.size());
  std::transform(
      c.last_commands.begin(), c.last_commands.end(), expected.begin(),
      [&archive](const std::string& command) { return command == "tar" ? archive : command; });
  EXPECT_EQ(after_captures, expected);
  EXPECT_NE(errors_.find("pcapcycle: " + problem_ + "; " + c.skipped + "; " + kKept + "\n"),
            std::string::npos)
      << errors_;
}

INSTANTIATE_TEST_SUITE_P(
    Table, UntrustedDirectory,
    ::testing::Values(
        UntrustedCase{"before_the_archive", 0, 0, {}, 78, "no archive, removal or prune"},
        UntrustedCase{"before_the_removal", 0, 1, {"tar"}, 78, "no removal or prune"},
        UntrustedCase{"before_the_prune", 0, 2, {"tar", kRemovalCommand}, 78, "no prune"},
        UntrustedCase{"after_a_failed_archive", 2, 1, {"tar"}, 2, "no prune"}),
    [](const auto& info) { return std::string(info.param.name); });

struct StopCase {
  const char* name;
  std::size_t stop_during_command;  // counted from 1: 1 to 12 captures, 13 archive, ...
  int archive_status;               // what the archive returns (a stopped tar: 143)
  std::size_t commands_run;
  bool archive_removed;
};

class RecorderStop : public RecorderTest, public ::testing::WithParamInterface<StopCase> {};

// A stop signal ends the command in progress (the runner sees to that) and
// the run with it: nothing more starts, the captures stay, and the exit
// status is 128 plus the signal.
TEST_P(RecorderStop, StartsNothingMoreAndKeepsTheCaptures) {
  const StopCase& c = GetParam();
  stop_during_command_ = c.stop_during_command;
  statuses_ = {{"tar ", c.archive_status}};
  EXPECT_EQ(run(), 128 + SIGTERM);
  EXPECT_EQ(commands_.size(), c.commands_run);
  EXPECT_EQ(!removed_.empty(), c.archive_removed);
  const std::string last_line = "pcapcycle: stopped by SIGTERM; " + kKept + "\n";
  ASSERT_GE(errors_.size(), last_line.size());
  EXPECT_EQ(errors_.substr(errors_.size() - last_line.size()), last_line);
}

INSTANTIATE_TEST_SUITE_P(Table, RecorderStop,
                         ::testing::Values(StopCase{"during_the_first_capture", 1, 0, 1, false},
                                           StopCase{"during_the_last_capture", 12, 0, 12, false},
                                           StopCase{"during_the_archive", 13, 143, 13, true},
                                           StopCase{"after_a_good_archive", 13, 0, 13, false},
                                           StopCase{"during_the_removal", 14, 0, 14, false},
                                           StopCase{"during_the_prune", 15, 0, 15, false}),
                         [](const auto& info) { return std::string(info.param.name); });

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

TEST_F(RecorderTest, AStopWhileWaitingForTheLockStartsNothing) {
  const common::LockFile running = common::LockFile::try_take(lock_path_);
  ASSERT_EQ(running.state(), common::LockFile::State::kHeld);
  stop_ = SIGINT;
  EXPECT_EQ(run(), 128 + SIGINT);
  EXPECT_TRUE(commands_.empty());
  EXPECT_EQ(errors_,
            "pcapcycle: waiting for the running recorder to finish\n"
            "pcapcycle: stopped by SIGINT while waiting for the running recorder; " +
                kKept + "\n");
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
