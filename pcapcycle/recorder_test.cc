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
CommandResult killed(int signal) { return {CommandResult::Kind::kKilled, signal, ""}; }
CommandResult ended_at_time_limit(std::size_t left_running = 0) {
  CommandResult result = killed(SIGTERM);
  result.ended = CommandResult::Ended::kAtTimeLimit;
  result.left_running = left_running;
  return result;
}

// The tree as the test scripts it; what the run asked of it goes into the
// same list of events as the commands.
class ScriptedTree : public RecorderFiles {
 public:
  explicit ScriptedTree(std::vector<std::string>& events) : events_(events) {}

  Pin pin(const RecorderPlan&) override {
    events_.push_back("pin");
    return pinned;
  }
  [[nodiscard]] const Owner* owner() const override { return tree_owner; }
  [[nodiscard]] bool capture_dir_missing() const override { return no_capture_dir; }
  std::optional<std::string> capture_file_problem(std::string_view name) override {
    events_.push_back("look " + std::string(name));
    const auto scripted = file_problems.find(std::string(name));
    return scripted != file_problems.end() ? std::optional(scripted->second) : std::nullopt;
  }
  std::optional<std::string> capture_content_problem(std::string_view name,
                                                     CaptureTimes times) override {
    events_.push_back("read " + std::string(name));
    asked_times.push_back(times);
    const auto scripted = content_problems.find(std::string(name));
    return scripted != content_problems.end() ? std::optional(scripted->second) : std::nullopt;
  }
  ArchiveCheck flush_archive(std::string_view name) override {
    events_.push_back("flush " + std::string(name));
    return flushed;
  }
  Removal remove_archive(std::string_view name) override {
    events_.push_back("remove " + std::string(name));
    return removal;
  }
  std::size_t captures_left() override {
    events_.push_back("left?");
    return left;
  }
  [[nodiscard]] std::optional<std::string> held() const override {
    return events_.size() >= held_from_event ? held_act : std::nullopt;
  }

  Pin pinned;
  const Owner* tree_owner = nullptr;
  bool no_capture_dir = false;
  std::map<std::string, std::string> file_problems;
  std::map<std::string, std::string> content_problems;
  ArchiveCheck flushed;
  Removal removal{Removal::Outcome::kRemoved, ""};
  std::size_t left = 0;
  std::vector<CaptureTimes> asked_times;
  // Held once this many events have been noted.
  std::size_t held_from_event = SIZE_MAX;
  std::optional<std::string> held_act;

 private:
  std::vector<std::string>& events_;
};

// The real plan with the lock moved into a temporary directory; every
// command and file operation recorded and answered from the test's script.
class RecorderTest : public ::testing::Test {
 protected:
  RecorderWorld world() {
    auto run_command = [this](const std::string& line, const CommandSetup& setup) {
      events_.push_back(line);
      if (setup.once_started) {
        setup.once_started();
      }
      commands_.push_back(line);
      setups_.push_back(describe(setup));
      now_ += took_;
      if (commands_.size() == stop_during_command_) {
        stop_ = SIGTERM;
        if (line.rfind("timeout ", 0) == 0) {
          return exited(128 + SIGTERM);  // as timeout passes the signal on
        }
      }
      if (const auto numbered = results_by_number_.find(commands_.size());
          numbered != results_by_number_.end()) {
        return numbered->second;
      }
      for (const auto& [prefix, result] : results_) {
        if (line.rfind(prefix, 0) == 0) {
          return result;
        }
      }
      return line.rfind("timeout ", 0) == 0 ? exited(124) : exited(0);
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

  // "dunak (uid 1000) +net_raw limit 3660 s", "root +archive".
  static std::string describe(const CommandSetup& setup) {
    std::string text = setup.owner != nullptr ? setup.owner->identity.name : "root";
    if (setup.capture) {
      text += " +net_raw";
    }
    if (setup.time_limit) {
      text += " limit " +
              std::to_string(std::chrono::duration_cast<seconds>(*setup.time_limit).count()) + " s";
    }
    if (setup.archive) {
      text += " +archive";
    }
    return text;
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
  // By prefix; else 124 for a capture (its time limit), 0 for the others.
  std::map<std::string, CommandResult> results_;
  std::map<std::size_t, CommandResult> results_by_number_;  // counted from 1
  std::size_t stop_during_command_ = 0;                     // counted from 1; 0: no stop
  std::atomic<int> stop_ = 0;

  std::vector<std::string> events_;
  std::vector<std::string> commands_;
  std::vector<std::string> setups_;
  ScriptedTree tree_{events_};
  std::string errors_;
  std::atomic<bool> said_something_ = false;
};

// Each member's type spelled out: GCC 12 at -O3 takes a string inside
// bare braces for one that may be uninitialised (-Wmaybe-uninitialized).
const Owner kDunak{common::Identity{1000, 1000, std::vector<gid_t>{1000, 24}, "dunak (uid 1000)"},
                   {"PATH=/usr/bin", "HOME=/home/dunak"}};

TEST_F(RecorderTest, RunsEveryStepInOrderWithTheTreeOwnersRights) {
  // Captures 3 and 4 start in the same second and so share a name; the
  // archive carries the time stamp taken after the last capture.
  times_ = {100,   3700,  7300,  7300,  10900, 14500,     18100,
            21700, 25300, 28900, 32500, 36100, 2147483648};
  tree_.tree_owner = &kDunak;
  EXPECT_EQ(run(), 0);

  // What each capture left is looked at once the next has started; before
  // it, when the next is to write at the same name.
  std::vector<std::string> expected{"pin"};
  for (std::size_t i = 0; i < 12; ++i) {
    const std::string command = kCaptureCommand + std::to_string(times_[i]) + ".pcap";
    const std::string look =
        i > 0 ? "look wireshark_" + std::to_string(times_[i - 1]) + ".pcap" : "";
    if (i > 0 && times_[i] == times_[i - 1]) {
      expected.insert(expected.end(), {look, command});
    } else {
      expected.push_back(command);
      if (i > 0) {
        expected.push_back(look);
      }
    }
  }
  expected.push_back("look wireshark_" + std::to_string(times_[11]) + ".pcap");
  // Each file's end read once the last capture has ended; the shared name
  // once.
  for (std::size_t i = 0; i < 12; ++i) {
    if (i != 2) {
      expected.push_back("read wireshark_" + std::to_string(times_[i]) + ".pcap");
    }
  }
  expected.push_back(kArchiveCommand +
                     "2147483648.tar.gz /home/dunak/diagnos/wireshark/pcap_files/");
  expected.push_back("flush wireshark_2147483648.tar.gz");  // before the captures go
  expected.push_back(kRemovalCommand);
  expected.push_back(kPruneCommand);
  EXPECT_EQ(events_, expected);
  EXPECT_EQ(commands_[2], commands_[3]);
  // Only the captures keep CAP_NET_RAW. Each command has a time limit: a
  // capture its hour and a minute, the archive the twelve hours it packs,
  // the removal and the prune five minutes. Only the archive compresses.
  std::vector<std::string> setups(12, "dunak (uid 1000) +net_raw limit 3660 s");
  setups.insert(setups.end(), {"dunak (uid 1000) limit 43200 s +archive",
                               "dunak (uid 1000) limit 300 s", "dunak (uid 1000) limit 300 s"});
  EXPECT_EQ(setups_, setups);
  EXPECT_EQ(errors_, "");
}

TEST_F(RecorderTest, ATreeOfRootsAloneRunsEverythingAsRoot) {
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(setups_.front(), "root +net_raw limit 3660 s");
  EXPECT_EQ(setups_.back(), "root limit 300 s");
}

TEST_F(RecorderTest, ARefusedTreeRecordsNothing) {
  tree_.pinned.refusal = "/home/dunak/diagnos: a directory that its group can write";
  EXPECT_EQ(run(), kExitTreeRefused);
  EXPECT_TRUE(commands_.empty());
  EXPECT_EQ(errors_,
            "pcapcycle: /home/dunak/diagnos: a directory that its group can write; no capture "
            "started, nothing touched\n");
}

// An earlier run's act still held: said at once, nothing run.
TEST_F(RecorderTest, AnActStillHeldAtThePinRecordsNothing) {
  tree_.held_from_event = 0;
  tree_.held_act = "an act of an earlier run in the recorder's tree is still held in the kernel";
  EXPECT_EQ(run(), kExitTreeHeld);
  EXPECT_TRUE(commands_.empty());
  EXPECT_EQ(errors_,
            "pcapcycle: an act of an earlier run in the recorder's tree is still held in the "
            "kernel; no capture started, nothing touched\n");
}

// Held while the second capture's file is looked at, as the third runs:
// that one runs its course, nothing more is done in the tree or started,
// the captures stay.
TEST_F(RecorderTest, AnActHeldMidRunEndsItAndKeepsTheCaptures) {
  tree_.held_from_event = 6;  // the pin, three captures, two looks
  tree_.held_act = "looking at " + kCaptureDir + "wireshark_1700000000.pcap: held";
  EXPECT_EQ(run(), kExitTreeHeld);
  EXPECT_EQ(commands_.size(), 3U);
  EXPECT_EQ(errors_, "pcapcycle: looking at " + kCaptureDir + "wireshark_1700000000.pcap: held; " +
                         kKept + "\n");
}

// rm's pattern matched nothing, and nothing is left: no failure.
TEST_F(RecorderTest, NothingToRemoveIsNoFailedRemoval) {
  results_ = {{"rm ", exited(1)}};
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(errors_, "pcapcycle: no capture file to remove in " + kCaptureDir + "\n");
}

// Each capture's packets are looked for around its own hour, with a day's
// slack for a clock that was stepped.
TEST_F(RecorderTest, LooksAtEachCapturesEndWithTheTimeItRan) {
  times_ = {100, 3700, 7300, 10900, 14500, 18100, 21700, 25300, 28900, 32500, 36100, 39700, 43300};
  EXPECT_EQ(run(), 0);
  ASSERT_EQ(tree_.asked_times.size(), 12U);
  EXPECT_EQ(tree_.asked_times[0].earliest, 100 - 86400);
  EXPECT_EQ(tree_.asked_times[0].latest, 100 + 3600 + 86400);
  EXPECT_EQ(tree_.asked_times[11].earliest, 39700 - 86400);
}

// Twelve hours before the archive would find out.
TEST_F(RecorderTest, SaysAMissingDirectoryBeforeTheFirstCaptureAndGoesOn) {
  tree_.pinned.captures_missing = "/home/dunak/diagnos/wireshark/pcap_files";
  tree_.pinned.archives_missing = "/home/dunak/diagnos";
  results_ = {{"tar ", exited(2)}};
  tree_.removal = {Removal::Outcome::kAbsent, ""};
  EXPECT_EQ(run(), 2);
  EXPECT_EQ(errors_.substr(0, errors_.find("archive failed")),
            "pcapcycle: /home/dunak/diagnos/wireshark/pcap_files: no such directory; every "
            "capture will fail\n"
            "pcapcycle: /home/dunak/diagnos: no such directory; the archive will fail, the "
            "captures be kept\npcapcycle: ");
  EXPECT_EQ(commands_.size(), 14U);  // no removal after a failed archive
}

// Each capture is judged when it ends, by its status (only its time limit,
// 124, is the end of a whole hour) and by what it left at its name, and,
// once they are all over, by whether its file ends on a whole record.
struct CaptureCase {
  const char* name;
  CommandResult result;
  const char* file_problem;     // "": none
  const char* content_problem;  // "": none
  const char* problem;          // "" when the capture is fine
  bool each_capture;            // named for each of the twelve, else for the last
};

class CaptureJudged : public RecorderTest, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(CaptureJudged, NamesEveryCaptureThatIsNotAWholeHour) {
  const CaptureCase& c = GetParam();
  results_ = {{"timeout ", c.result}};
  const std::string name = "wireshark_1700000000.pcap";
  if (*c.file_problem != '\0') {
    tree_.file_problems = {{name, c.file_problem}};
  }
  if (*c.content_problem != '\0') {
    tree_.content_problems = {{name, c.content_problem}};
  }
  took_ = milliseconds(30);
  const bool fails = *c.problem != '\0';
  EXPECT_EQ(run(), fails ? kExitCapturesFailed : 0);
  std::string expected;
  for (int capture = c.each_capture ? 1 : 12; fails && capture <= 12; ++capture) {
    expected += "pcapcycle: capture " + std::to_string(capture) + " of 12 (";
    expected += kCaptureDir + name + ") failed after 0.0 s: " + c.problem + "\n";
  }
  EXPECT_EQ(errors_, expected);
  // Nothing is lost for a failed capture: the archive packs what is there.
  EXPECT_TRUE(ran(kRemovalCommand));
}

const char* const kEmpty = "the capture file is empty";
const char* const kCut =
    "the capture file ends part-way through a packet, after 7 whole ones: a write failed";

INSTANTIATE_TEST_SUITE_P(
    Table, CaptureJudged,
    ::testing::Values(
        CaptureCase{"ended_by_its_time_limit", exited(124), "", "", "", true},
        CaptureCase{"ended_by_itself", exited(0), "", "", "exit status 0 before its time limit",
                    true},
        CaptureCase{"tcpdump_ended_by_a_signal_of_its_owner", exited(0), "", "",
                    "exit status 0 before its time limit", true},
        CaptureCase{"timeout_killed", killed(SIGKILL), "", "", "killed by SIGKILL", true},
        CaptureCase{"no_tcpdump", exited(127), "no capture file", "",
                    "exit status 127; no capture file", true},
        CaptureCase{"still_running_past_its_deadline", ended_at_time_limit(), "", "",
                    "still running 60 s past its hour; ended, with every process of its session",
                    true},
        CaptureCase{"past_its_deadline_and_beyond_sigkill", ended_at_time_limit(1), "", "",
                    "still running 60 s past its hour; its session ended, but 1 of its processes "
                    "did not end even on SIGKILL",
                    true},
        CaptureCase{"not_waited_for", CommandResult::not_waited("cannot wait for /bin/sh", ECHILD),
                    "no capture file", "",
                    "cannot wait for /bin/sh: No child processes; no capture file", true},
        CaptureCase{"a_full_disk_from_the_start", exited(124), kEmpty, "", kEmpty, true},
        CaptureCase{"no_packet", exited(124), "the capture file holds no packet, only its header",
                    "", "the capture file holds no packet, only its header", true},
        CaptureCase{"not_started", CommandResult::not_started("cannot start /bin/sh", EAGAIN),
                    "no capture file", "", "cannot start /bin/sh: Resource temporarily unavailable",
                    true},
        CaptureCase{"something_else_at_the_name", exited(124),
                    "a symbolic link, not a capture file", "",
                    "a symbolic link, not a capture file", true},
        // The twelve share one name: the last one's file is read.
        CaptureCase{"cut_short_by_a_full_disk", exited(124), "", kCut, kCut, false},
        // Named at its end already, and not read again.
        CaptureCase{"named_at_its_end", exited(0), "", kCut, "exit status 0 before its time limit",
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecorderTest, ReadsEachCaptureThatLookedWholeOnceTheLastHasEnded) {
  for (std::size_t i = 0; i < 12; ++i) {
    times_[i] = static_cast<common::Timestamp>(1700000000 + 3600 * i);
  }
  results_by_number_ = {{2, exited(0)}};
  tree_.content_problems = {{"wireshark_1700010800.pcap", kCut}};
  EXPECT_EQ(run(), kExitCapturesFailed);
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "read wireshark_1700003600.pcap"), 0);
  const auto first_read =
      std::find(events_.begin(), events_.end(), "read wireshark_1700000000.pcap");
  const auto twelfth = std::find(events_.begin(), events_.end(), commands_[11]);
  const auto archive = std::find(events_.begin(), events_.end(), commands_[12]);
  EXPECT_LT(twelfth, first_read);
  EXPECT_EQ(archive - first_read, 11);
  EXPECT_EQ(errors_, "pcapcycle: capture 2 of 12 (" + kCaptureDir +
                         "wireshark_1700003600.pcap) failed after 3600 s: exit status 0 before "
                         "its time limit\n"
                         "pcapcycle: capture 4 of 12 (" +
                         kCaptureDir + "wireshark_1700010800.pcap) failed after 3600 s: " + kCut +
                         "\n");
}

TEST_F(RecorderTest, SaysHowLongAFailedCaptureRan) {
  tree_.file_problems = {{"wireshark_1700000000.pcap", kEmpty}};
  took_ = milliseconds(3660400);
  EXPECT_EQ(run(), kExitCapturesFailed);
  EXPECT_EQ(errors_.substr(0, errors_.find('\n')),
            "pcapcycle: capture 1 of 12 (" + kCaptureDir +
                "wireshark_1700000000.pcap) failed after 3660 s: the capture file is empty");
}

struct StatusCase {
  const char* name;
  CommandResult archive;
  ArchiveCheck flushed;
  int exit_status;
  std::string error;  // "" when the archive is good
  bool removed;       // what tar left was removed
};

class ArchiveStatus : public RecorderTest, public ::testing::WithParamInterface<StatusCase> {};

// The captures go only once the archive that holds them is on disk; a
// failed archive is removed itself, what is not tar's stays, and the prune
// still runs.
TEST_P(ArchiveStatus, DecidesRemovalAndExitStatus) {
  const StatusCase& c = GetParam();
  results_ = {{"tar ", c.archive}};
  tree_.flushed = c.flushed;
  EXPECT_EQ(run(), c.exit_status);

  const bool good = c.error.empty();
  EXPECT_EQ(ran(kRemovalCommand), good);
  EXPECT_EQ(commands_.back(), kPruneCommand);
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "remove " + kArchive), c.removed ? 1 : 0);
  std::string expected;
  if (!good) {
    expected = "pcapcycle: archive failed: " + c.error + "; " + kKept + "\n";
  }
  if (c.removed) {
    expected += "pcapcycle: removed the incomplete archive " + kArchiveDir + kArchive + "\n";
  }
  EXPECT_EQ(errors_, expected);
}

const std::string kArchivePath = kArchiveDir + kArchive;

// ArchiveCheck spelled out, not {}, as for kDunak.
INSTANTIATE_TEST_SUITE_P(
    Table, ArchiveStatus,
    ::testing::Values(
        StatusCase{"good", exited(0), ArchiveCheck{}, 0, "", false},
        StatusCase{"fails", exited(2), ArchiveCheck{}, 2, "exit status 2", true},
        StatusCase{"shell_not_started", CommandResult::not_started("cannot start /bin/sh", EAGAIN),
                   ArchiveCheck{}, 255, "cannot start /bin/sh: Resource temporarily unavailable",
                   true},
        StatusCase{"not_flushed", exited(0),
                   ArchiveCheck{ArchiveCheck::Outcome::kNotFlushed,
                                kArchivePath + ": fsync: Input/output error"},
                   kExitArchiveNotFlushed, kArchivePath + ": fsync: Input/output error", true},
        StatusCase{"not_the_file_tar_made", exited(0),
                   ArchiveCheck{ArchiveCheck::Outcome::kNotTars,
                                kArchivePath + ": a symbolic link, not the file tar made"},
                   kExitArchiveNotFlushed,
                   kArchivePath + ": a symbolic link, not the file tar made; left as it is",
                   false}),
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

  errors_.clear();
  next_time_ = 0;
  tree_.removal = {Removal::Outcome::kLeft, kArchivePath +
                                                ": a file of root (uid 0), not of "
                                                "dunak (uid 1000), who ran tar"};
  EXPECT_EQ(run(), 2);
  EXPECT_EQ(errors_, "pcapcycle: archive failed: exit status 2; " + kKept +
                         "\npcapcycle: " + kArchivePath +
                         ": a file of root (uid 0), not of dunak (uid 1000), who ran tar; left "
                         "as it is\n");
}

TEST_F(RecorderTest, AFailedRemovalOrPruneIsToldAndDecidesTheExitStatus) {
  results_ = {{"rm ", exited(126)}, {"find ", exited(1)}};
  tree_.left = 30000;  // past what a command line holds
  EXPECT_EQ(run(), 126);
  EXPECT_EQ(errors_,
            "pcapcycle: removal failed: exit status 126; 30000 names ending in pcap left "
            "in " +
                kCaptureDir +
                ", for the next archive to take\n"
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

// The first that applies: a stop, a refused tree, a held act in it, a
// failed archive, failed captures, a failed removal, else the prune's status.
TEST_P(ExitStatus, IsTheFirstThatApplies) {
  EXPECT_EQ(GetParam().outcome.exit_status(), GetParam().exit_status);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExitStatus,
    ::testing::Values(
        OutcomeCase{"all_well", {}, 0},
        OutcomeCase{"prune", {0, false, false, std::nullopt, false, std::nullopt, 1}, 1},
        OutcomeCase{"removal", {0, false, false, std::nullopt, false, 126, 1}, 126},
        OutcomeCase{"captures", {0, false, false, std::nullopt, true, 126, 1}, 69},
        OutcomeCase{"archive", {0, false, false, 2, true, std::nullopt, 1}, 2},
        OutcomeCase{"held", {0, false, true, 2, true, std::nullopt, 1}, 75},
        OutcomeCase{"tree", {0, true, true, std::nullopt, false, std::nullopt, 0}, 78},
        OutcomeCase{"stopped", {SIGTERM, false, true, 143, true, std::nullopt, 0}, 143}),
    [](const auto& info) { return std::string(info.param.name); });

struct StopCase {
  const char* name;
  std::size_t stop_during_command;  // counted from 1: 1 to 12 captures, 13 archive, ...
  CommandResult archive;            // what the archive returns (a stopped tar: 143)
  CommandResult removal;            // and the removal (a stopped rm: 143)
  std::size_t commands_run;
  bool archive_removed;
  const char* kept;  // what the last line says of the captures
};

class RecorderStop : public RecorderTest, public ::testing::WithParamInterface<StopCase> {};

// A stop signal ends the command in progress (the runner sees to that) and
// the run with it: nothing more starts, the captures stay, and the exit
// status is 128 plus the signal. A stopped capture is no failed one.
TEST_P(RecorderStop, StartsNothingMoreAndKeepsTheCaptures) {
  const StopCase& c = GetParam();
  stop_during_command_ = c.stop_during_command;
  results_ = {{"tar ", c.archive}, {"rm ", c.removal}};
  EXPECT_EQ(run(), 128 + SIGTERM);
  EXPECT_EQ(commands_.size(), c.commands_run);
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "remove " + kArchive),
            c.archive_removed ? 1 : 0);
  EXPECT_EQ(errors_.find("capture 1 of"), std::string::npos);
  const std::string last_line = "pcapcycle: stopped by SIGTERM; " + std::string(c.kept) + "\n";
  ASSERT_GE(errors_.size(), last_line.size());
  EXPECT_EQ(errors_.substr(errors_.size() - last_line.size()), last_line);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecorderStop,
    ::testing::Values(
        StopCase{"during_the_first_capture", 1, exited(0), exited(0), 1, false, kKept.c_str()},
        StopCase{"during_the_last_capture", 12, exited(0), exited(0), 12, false, kKept.c_str()},
        StopCase{"during_the_archive", 13, exited(143), exited(0), 13, true, kKept.c_str()},
        StopCase{"after_a_good_archive", 13, exited(0), exited(0), 13, false, kKept.c_str()},
        StopCase{"during_the_removal", 14, exited(0), killed(SIGTERM), 14, false, kKept.c_str()},
        // The removal done: the captures are in the archive, and only there.
        StopCase{"during_the_prune", 15, exited(0), exited(0), 15, false,
                 "the captures are in the archive "
                 "/home/dunak/diagnos/wireshark/tar_files/wireshark_1700000000.tar.gz, and "
                 "removed"}),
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
