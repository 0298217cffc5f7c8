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

using common::CommandResult;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kCaptureCommand =
    "timeout 3600 tcpdump -i any -w /home/dunak/diagnos/wireshark/pcap_files/wireshark_";
const std::string kArchiveCommand = "tar -cjvf /home/dunak/diagnos/wireshark/tar_files/wireshark_";
const std::string kRemovalCommand = "rm /home/dunak/diagnos/wireshark/pcap_files/*pcap";
const std::string kPruneCommand =
    "find /home/dunak/diagnos/wireshark/tar_files/ -mtime +6 -type f -delete";
const std::string kCaptureDir = "/home/dunak/diagnos/wireshark/pcap_files/";
const std::string kArchiveDir = "/home/dunak/diagnos/wireshark/tar_files/";
const std::string kKept = "capture files kept in /home/dunak/diagnos/wireshark/pcap_files/";
const std::string kArchive = "wireshark_1700000000.tar.gz";

CommandResult exited(int code) { return {CommandResult::Kind::kExited, code, ""}; }

// The tree as the test scripts it; what the run asked of it goes into the
// same list of events as the commands.
class ScriptedTree : public RecorderFiles {
 public:
  explicit ScriptedTree(std::vector<std::string>& events) : events_(events) {}

  std::string pin(const RecorderPlan&) override {
    events_.push_back("pin");
    return refusal;
  }
  [[nodiscard]] const common::Identity* owner() const override { return tree_owner; }
  [[nodiscard]] bool capture_dir_exists() const override { return !no_capture_dir; }
  CaptureFile capture_file(std::string_view name) override {
    const auto scripted = captures.find(std::string(name));
    return scripted != captures.end() ? scripted->second : CaptureFile::kHolds;
  }
  std::string flush_archive(std::string_view name) override {
    events_.push_back("flush " + std::string(name));
    return unflushed;
  }
  Removal remove_archive(std::string_view name) override {
    events_.push_back("remove " + std::string(name));
    return removal;
  }

  std::string refusal;
  const common::Identity* tree_owner = nullptr;
  bool no_capture_dir = false;
  std::map<std::string, CaptureFile> captures;
  std::string unflushed;
  Removal removal{Removal::Outcome::kRemoved, ""};

 private:
  std::vector<std::string>& events_;
};

// The real plan with the lock moved into a temporary directory; every
// command and file operation recorded and answered from the test's script.
class RecorderTest : public ::testing::Test {
 protected:
  RecorderWorld world() {
    auto run_command = [this](const std::string& line, const Rights& rights) {
      events_.push_back(line);
      commands_.push_back(line);
      rights_.push_back((rights.user != nullptr ? rights.user->name : "root") +
                        (rights.capture ? " +net_raw" : ""));
      now_ += took_;
      if (commands_.size() == stop_during_command_) {
        stop_ = SIGTERM;
        if (line.rfind("timeout ", 0) == 0) {
          return exited(128 + SIGTERM);  // as timeout passes the signal on
        }
      }
      for (const auto& [prefix, result] : results_) {
        if (line.rfind(prefix, 0) == 0) {
          return result;
        }
      }
      return exited(0);
    };
    auto err = [this](std::string_view text) {
      errors_ += text;
      said_something_ = true;
      return true;
    };
    return {
        .clock = [this] { return times_.at(next_time_++); },
        .now = [this] { return now_; },
        .run = run_command,
        .console = common::Console(
            "pcapcycle", [](std::string_view) { return true; }, err),
        .files = tree_,
        .stop_signal = [this] { return stop_.load(); },
        .pause =
            [this] {
              std::this_thread::sleep_for(milliseconds(5));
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
  std::chrono::steady_clock::time_point now_;
  std::chrono::steady_clock::duration took_ = seconds(3600);  // by every command
  std::map<std::string, CommandResult> results_;              // by prefix; else exit 0
  std::size_t stop_during_command_ = 0;                       // counted from 1; 0: no stop
  std::atomic<int> stop_ = 0;

  std::vector<std::string> events_;
  std::vector<std::string> commands_;
  std::vector<std::string> rights_;
  ScriptedTree tree_{events_};
  std::string errors_;
  std::atomic<bool> said_something_ = false;
};

const common::Identity kDunak{1000, 1000, {1000, 24}, "dunak (uid 1000)"};

TEST_F(RecorderTest, RunsEveryStepInOrderWithTheTreeOwnersRights) {
  // Captures 3 and 4 start in the same second and so share a name; the
  // archive carries the time stamp taken after the last capture.
  times_ = {100,   3700,  7300,  7300,  10900, 14500,     18100,
            21700, 25300, 28900, 32500, 36100, 2147483648};
  tree_.tree_owner = &kDunak;
  EXPECT_EQ(run(), 0);

  std::vector<std::string> expected{"pin"};
  for (std::size_t i = 0; i < 12; ++i) {
    expected.push_back(kCaptureCommand + std::to_string(times_[i]) + ".pcap");
  }
  expected.push_back(kArchiveCommand +
                     "2147483648.tar.gz /home/dunak/diagnos/wireshark/pcap_files/");
  expected.push_back("flush wireshark_2147483648.tar.gz");  // before the captures go
  expected.push_back(kRemovalCommand);
  expected.push_back(kPruneCommand);
  EXPECT_EQ(events_, expected);
  EXPECT_EQ(commands_[2], commands_[3]);
  // Only the captures keep CAP_NET_RAW.
  std::vector<std::string> rights(12, "dunak (uid 1000) +net_raw");
  rights.insert(rights.end(), 3, "dunak (uid 1000)");
  EXPECT_EQ(rights_, rights);
  EXPECT_EQ(errors_, "");
}

TEST_F(RecorderTest, ATreeOfRootsAloneRunsEverythingAsRoot) {
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(rights_.front(), "root +net_raw");
  EXPECT_EQ(rights_.back(), "root");
}

TEST_F(RecorderTest, ARefusedTreeRecordsNothing) {
  tree_.refusal = "/home/dunak/diagnos: a directory that its group can write";
  EXPECT_EQ(run(), kExitTreeRefused);
  EXPECT_TRUE(commands_.empty());
  EXPECT_EQ(errors_,
            "pcapcycle: /home/dunak/diagnos: a directory that its group can write; no capture "
            "started, nothing touched\n");
}

// Each capture is judged when it ends: by its status (its time limit, 124,
// is the usual end) and by what its file holds.
struct CaptureCase {
  const char* name;
  CommandResult result;
  CaptureFile file;
  const char* problem;  // "" when the capture is fine
};

class CaptureJudged : public RecorderTest, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(CaptureJudged, NamesEveryCaptureThatRecordedNothing) {
  const CaptureCase& c = GetParam();
  results_ = {{"timeout ", c.result}};
  tree_.captures = {{"wireshark_1700000000.pcap", c.file}};
  took_ = milliseconds(30);
  const bool fails = *c.problem != '\0';
  EXPECT_EQ(run(), fails ? kExitCapturesFailed : 0);
  std::string expected;
  for (int capture = 1; fails && capture <= 12; ++capture) {
    expected += "pcapcycle: capture " + std::to_string(capture) + " of 12 (" + kCaptureDir +
                "wireshark_1700000000.pcap) failed after 0.0 s: " + c.problem + "\n";
  }
  EXPECT_EQ(errors_, expected);
  // Nothing is lost for a failed capture: the archive packs what is there.
  EXPECT_TRUE(ran(kRemovalCommand));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CaptureJudged,
    ::testing::Values(
        CaptureCase{"ended_by_its_time_limit", exited(124), CaptureFile::kHolds, ""},
        CaptureCase{"ended_by_itself", exited(0), CaptureFile::kHolds, ""},
        CaptureCase{"no_tcpdump", exited(127), CaptureFile::kMissing,
                    "exit status 127; no capture file"},
        CaptureCase{"full_disk", exited(124), CaptureFile::kEmpty, "the capture file is empty"},
        CaptureCase{"killed",
                    {CommandResult::Kind::kKilled, SIGKILL, ""},
                    CaptureFile::kHolds,
                    "killed by SIGKILL"},
        CaptureCase{"not_started", CommandResult::not_started("cannot start /bin/sh", EAGAIN),
                    CaptureFile::kMissing,
                    "cannot start /bin/sh: Resource temporarily unavailable"},
        CaptureCase{"something_else_at_the_name", exited(124), CaptureFile::kNotRegular,
                    "not a regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecorderTest, SaysHowLongAFailedCaptureRan) {
  tree_.captures = {{"wireshark_1700000000.pcap", CaptureFile::kEmpty}};
  EXPECT_EQ(run(), kExitCapturesFailed);
  EXPECT_EQ(errors_.substr(0, errors_.find('\n')),
            "pcapcycle: capture 1 of 12 (" + kCaptureDir +
                "wireshark_1700000000.pcap) failed after 3600 s: the capture file is empty");
}

struct StatusCase {
  const char* name;
  CommandResult archive;
  std::string unflushed;
  int exit_status;
  std::string archive_error;  // "" when the archive is good
};

class ArchiveStatus : public RecorderTest, public ::testing::WithParamInterface<StatusCase> {};

// The captures go only once the archive that holds them is on disk; a
// failed archive is removed itself, and the prune still runs.
TEST_P(ArchiveStatus, DecidesRemovalAndExitStatus) {
  const StatusCase& c = GetParam();
  results_ = {{"tar ", c.archive}};
  tree_.unflushed = c.unflushed;
  EXPECT_EQ(run(), c.exit_status);

  const bool good = c.archive_error.empty();
  EXPECT_EQ(ran(kRemovalCommand), good);
  EXPECT_EQ(commands_.back(), kPruneCommand);
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "remove " + kArchive), good ? 0 : 1);
  EXPECT_EQ(errors_, good ? ""
                          : "pcapcycle: archive failed: " + c.archive_error + "; " + kKept +
                                "\npcapcycle: removed the incomplete archive " + kArchiveDir +
                                kArchive + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ArchiveStatus,
    ::testing::Values(
        StatusCase{"good", exited(0), "", 0, ""},
        StatusCase{"fails", exited(2), "", 2, "exit status 2"},
        StatusCase{"shell_not_started", CommandResult::not_started("cannot start /bin/sh", EAGAIN),
                   "", 255, "cannot start /bin/sh: Resource temporarily unavailable"},
        StatusCase{"not_flushed", exited(0), kArchiveDir + kArchive + ": fsync: Input/output error",
                   kExitArchiveNotFlushed, kArchiveDir + kArchive + ": fsync: Input/output error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecorderTest, AFailedArchiveSaysOnlyWhatIsTrue) {
  results_ = {{"tar ", exited(2)}};
  tree_.removal = {Removal::Outcome::kAbsent, ""};  // tar wrote nothing
  tree_.no_capture_dir = true;
  EXPECT_EQ(run(), 2);
  EXPECT_EQ(errors_,
            "pcapcycle: archive failed: exit status 2; the capture directory "
            "/home/dunak/diagnos/wireshark/pcap_files/ does not exist\n");

  errors_.clear();
  next_time_ = 0;
  tree_.no_capture_dir = false;
  tree_.removal = {Removal::Outcome::kFailed, "Read-only file system"};
  EXPECT_EQ(run(), 2);
  EXPECT_EQ(errors_, "pcapcycle: archive failed: exit status 2; " + kKept +
                         "\npcapcycle: could not remove the incomplete archive " + kArchiveDir +
                         kArchive + ": Read-only file system\n");
}

TEST_F(RecorderTest, AFailedRemovalOrPruneIsToldAndDecidesTheExitStatus) {
  results_ = {{"rm ", exited(126)}, {"find ", exited(1)}};
  EXPECT_EQ(run(), 126);
  EXPECT_EQ(errors_,
            "pcapcycle: removal failed: exit status 126; the next archive takes what is left in " +
                kCaptureDir +
                "\n"
                "pcapcycle: prune failed: exit status 1\n");

  errors_.clear();
  next_time_ = 0;
  results_ = {{"find ", {CommandResult::Kind::kKilled, SIGKILL, ""}}};
  EXPECT_EQ(run(), 128 + SIGKILL);
  EXPECT_EQ(errors_, "pcapcycle: prune failed: killed by SIGKILL\n");
}

struct OutcomeCase {
  const char* name;
  RunOutcome outcome;
  int exit_status;
};

class ExitStatus : public ::testing::TestWithParam<OutcomeCase> {};

// The first that applies: a stop, a refused tree, a failed archive, failed
// captures, a failed removal, else the prune's status.
TEST_P(ExitStatus, IsTheFirstThatApplies) {
  EXPECT_EQ(GetParam().outcome.exit_status(), GetParam().exit_status);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExitStatus,
    ::testing::Values(OutcomeCase{"all_well", {}, 0},
                      OutcomeCase{"prune", {0, false, std::nullopt, false, std::nullopt, 1}, 1},
                      OutcomeCase{"removal", {0, false, std::nullopt, false, 126, 1}, 126},
                      OutcomeCase{"captures", {0, false, std::nullopt, true, 126, 1}, 69},
                      OutcomeCase{"archive", {0, false, 2, true, std::nullopt, 1}, 2},
                      OutcomeCase{"tree", {0, true, std::nullopt, false, std::nullopt, 0}, 78},
                      OutcomeCase{"stopped", {SIGTERM, false, 143, true, std::nullopt, 0}, 143}),
    [](const auto& info) { return std::string(info.param.name); });

struct StopCase {
  const char* name;
  std::size_t stop_during_command;  // counted from 1: 1 to 12 captures, 13 archive, ...
  CommandResult archive;            // what the archive returns (a stopped tar: 143)
  std::size_t commands_run;
  bool archive_removed;
};

class RecorderStop : public RecorderTest, public ::testing::WithParamInterface<StopCase> {};

// A stop signal ends the command in progress (the runner sees to that) and
// the run with it: nothing more starts, the captures stay, and the exit
// status is 128 plus the signal. A stopped capture is no failed one.
TEST_P(RecorderStop, StartsNothingMoreAndKeepsTheCaptures) {
  const StopCase& c = GetParam();
  stop_during_command_ = c.stop_during_command;
  results_ = {{"tar ", c.archive}};
  EXPECT_EQ(run(), 128 + SIGTERM);
  EXPECT_EQ(commands_.size(), c.commands_run);
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "remove " + kArchive),
            c.archive_removed ? 1 : 0);
  EXPECT_EQ(errors_.find("capture 1 of"), std::string::npos);
  const std::string last_line = "pcapcycle: stopped by SIGTERM; " + kKept + "\n";
  ASSERT_GE(errors_.size(), last_line.size());
  EXPECT_EQ(errors_.substr(errors_.size() - last_line.size()), last_line);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecorderStop,
    ::testing::Values(StopCase{"during_the_first_capture", 1, exited(0), 1, false},
                      StopCase{"during_the_last_capture", 12, exited(0), 12, false},
                      StopCase{"during_the_archive", 13, exited(143), 13, true},
                      StopCase{"after_a_good_archive", 13, exited(0), 13, false},
                      StopCase{"during_the_removal", 14, exited(0), 14, false},
                      StopCase{"during_the_prune", 15, exited(0), 15, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecorderTest, WaitsForARunningRecorderBeforeItsFirstCapture) {
  auto running = std::make_unique<common::LockFile>(common::LockFile::try_take(lock_path_));
  ASSERT_EQ(running->state(), common::LockFile::State::kHeld);

  std::thread second([this] { run(); });
  while (!said_something_) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  // Holding on a moment longer shows that the run really waits.
  std::this_thread::sleep_for(milliseconds(100));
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
  EXPECT_TRUE(events_.empty());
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
