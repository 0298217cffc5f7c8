#include "pcapcycle/recorder.h"

#include <cstdint>
#include <cstdio>
#include <utility>

#include "common/lock_file.h"
#include "common/text.h"

namespace pcapcycle {

int RunOutcome::exit_status() const {
  if (stop_signal != 0) {
    return kExitStoppedBase + stop_signal;
  }
  if (tree_refused) {
    return kExitTreeRefused;
  }
  if (tree_held) {
    return kExitTreeHeld;
  }
  if (archive_failed) {
    return *archive_failed;
  }
  if (captures_failed) {
    return kExitCapturesFailed;
  }
  if (removal_failed) {
    return *removal_failed;
  }
  return prune_status;
}

namespace {

// timeout's status when it has ended its command at the time limit: the one
// status of a capture that ran its hour.
constexpr int kTimedOut = 124;

std::string with_time(std::string_view pattern, common::Timestamp ts) {
  return common::fill(pattern, "%d", std::to_string(ts));
}

std::string capture_name(const RecorderPlan& plan, common::Timestamp ts) {
  return with_time(plan.capture_name, ts);
}

std::string archive_name(const RecorderPlan& plan, common::Timestamp ts) {
  return with_time(plan.archive_name, ts);
}

// "timeout 3600 tcpdump -i any -w <capture_dir>wireshark_<ts>.pcap"
std::string capture_command(const RecorderPlan& plan, common::Timestamp ts) {
  return "timeout " + std::to_string(plan.capture_seconds) + " tcpdump -i any -w " +
         std::string(plan.capture_dir) + capture_name(plan, ts);
}

// "tar -cjvf <archive_dir>wireshark_<ts>.tar.gz <capture_dir>": bzip2,
// whatever the name says, with every packed file listed on standard output.
std::string archive_command(const RecorderPlan& plan, common::Timestamp ts) {
  return "tar -cjvf " + std::string(plan.archive_dir) + archive_name(plan, ts) + " " +
         std::string(plan.capture_dir);
}

// "rm <capture_dir>*pcap": every capture's name ends in "pcap"; other files
// in the directory stay.
std::string removal_command(const RecorderPlan& plan) {
  return "rm " + std::string(plan.capture_dir) + "*pcap";
}

// "find <archive_dir> -mtime +6 -type f -delete"
std::string prune_command(const RecorderPlan& plan) {
  return "find " + std::string(plan.archive_dir) + " -mtime +" +
         std::to_string(plan.archive_days_kept) + " -type f -delete";
}

// "0.3 s" for what ended at once, "3600 s" for a whole capture.
std::string seconds_text(std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  char text[32];
  static_cast<void>(std::snprintf(text, sizeof(text), seconds < 10 ? "%.1f s" : "%.0f s", seconds));
  return text;
}

// A capture that looked good when it ended, for the look at how it ends
// once the last one has ended.
struct EndedCapture {
  int number;
  std::string name;
  std::chrono::steady_clock::duration took;
  common::Timestamp started;
};

// A clock stepped during the hour, or a host's clock set wrong by a day,
// still leaves a capture's packets within this of its start and end.
constexpr std::int64_t kClockSlack = 86400;

// A capture that has ended, and what its status says, until its file has
// been looked at.
struct Looked {
  EndedCapture capture;
  std::optional<std::string> status;
};

// "still running after its time limit of 300 s; ended, with every process
// of its session": how a command ended at its limit.
std::string past_its_limit(const common::CommandResult& result, int limit_seconds) {
  std::string text =
      "still running after its time limit of " + std::to_string(limit_seconds) + " s; ";
  if (result.left_running == 0) {
    return text + "ended, with every process of its session";
  }
  return text + "its session ended, but " + std::to_string(result.left_running) +
         " of its processes did not end even on SIGKILL";
}

// One run, step by step.
class Run {
 public:
  Run(const RecorderPlan& plan, const RecorderWorld& world) : plan_(plan), world_(world) {}

  int go() {
    // Held until the run returns.
    const common::LockFile lock = take_run_lock();
    if (lock.state() == common::LockFile::State::kBusy) {
      return stopped("while waiting for the running recorder");
    }
    if (!pin_tree()) {
      return outcome_.exit_status();
    }
    for (void (Run::*step)() : {&Run::record, &Run::look_into_the_captures, &Run::archive,
                                &Run::remove_captures, &Run::prune}) {
      (this->*step)();
      if (stop_came()) {
        return stopped();
      }
      if (tree_held()) {
        return held();
      }
    }
    return outcome_.exit_status();
  }

 private:
  // Every message of ours is one line: a name of the tree owner's in it (a
  // link's target, say) has its control characters written out.
  void say(std::string_view message) const { world_.console.error(common::printable(message)); }

  // Waits for a run still going to finish: its removal of "*pcap" would
  // otherwise take this run's capture in progress with it.
  common::LockFile take_run_lock() {
    common::LockFile lock = common::LockFile::try_take(std::string(plan_.lock_path));
    if (lock.state() == common::LockFile::State::kBusy) {
      say("waiting for the running recorder to finish");
      lock.wait(world_.pause);
    }
    if (lock.state() == common::LockFile::State::kUnavailable) {
      say(lock.error() + " (going on without the lock)");
    }
    return lock;
  }

  // Whose rights every command gets is decided once, before anything runs;
  // a directory that is missing is said now rather than twelve hours later.
  bool pin_tree() {
    const Pin pin = world_.files.pin(plan_);
    if (const auto held_act = world_.files.held()) {
      say(*held_act + "; no capture started, nothing touched");
      outcome_.tree_held = true;
      return false;
    }
    if (pin.refusal) {
      say(*pin.refusal + "; no capture started, nothing touched");
      outcome_.tree_refused = true;
      return false;
    }
    if (pin.captures_missing) {
      say(common::describe(*pin.captures_missing, "no such directory; every capture will fail"));
    }
    if (pin.archives_missing) {
      say(common::describe(*pin.archives_missing,
                           "no such directory; the archive will fail, the captures be kept"));
    }
    return true;
  }

  [[nodiscard]] CommandSetup setup(std::optional<int> limit_seconds, bool capture = false) const {
    std::optional<std::chrono::milliseconds> limit;
    if (limit_seconds) {
      limit = std::chrono::seconds(*limit_seconds);
    }
    return {world_.files.owner(), capture, limit};
  }

  // What a capture left is looked at once the next one has started, while
  // it runs: between two captures the run looks at nothing.
  void record() {
    for (int capture = 1; capture <= plan_.captures && !stop_came() && !tree_held(); ++capture) {
      const common::Timestamp ts = world_.clock();
      // One that ended within the second it began shares this one's name:
      // looked at before this one opens it anew.
      if (looking_ && looked_.capture.name == capture_name(plan_, ts)) {
        judge_looked();
      }
      const auto started = world_.now();
      CommandSetup capture_setup =
          setup(plan_.capture_seconds + plan_.capture_margin_seconds, true);
      capture_setup.once_started = [this] { judge_looked(); };
      const common::CommandResult result = world_.run(capture_command(plan_, ts), capture_setup);
      judge_looked();  // when the command did not even start
      if (stop_came()) {
        return;  // a stopped capture is no failed one
      }
      EndedCapture ended{capture, capture_name(plan_, ts), world_.now() - started, ts};
      if (result.kind == common::CommandResult::Kind::kNotStarted) {
        capture_failed(ended, result.describe());
        continue;
      }
      looked_ = Looked{std::move(ended), status_problem(result)};
      looking_ = true;
    }
    judge_looked();
  }

  void judge_looked() {
    if (looking_) {
      looking_ = false;
      judge_capture(looked_.capture, looked_.status);
    }
  }

  // Only timeout's 124 says a capture ran its hour: tcpdump exiting by
  // itself, or after a signal from the tree's owner, gives 0 before it.
  [[nodiscard]] std::optional<std::string> status_problem(
      const common::CommandResult& result) const {
    if (result.ended == common::CommandResult::Ended::kAtTimeLimit) {
      std::string problem =
          "still running " + std::to_string(plan_.capture_margin_seconds) + " s past its hour; ";
      if (result.left_running == 0) {
        return problem + "ended, with every process of its session";
      }
      return problem + "its session ended, but " + std::to_string(result.left_running) +
             " of its processes did not end even on SIGKILL";
    }
    if (result.kind == common::CommandResult::Kind::kExited && result.value == kTimedOut) {
      return std::nullopt;
    }
    if (result.succeeded()) {
      return "exit status 0 before its time limit";
    }
    return result.describe();
  }

  void judge_capture(EndedCapture capture, const std::optional<std::string>& status) {
    std::string problems = status.value_or("");
    if (const auto file = world_.files.capture_file_problem(capture.name)) {
      problems += problems.empty() ? "" : "; ";
      problems += *file;
    }
    if (problems.empty()) {
      ended_.push_back(std::move(capture));
    } else {
      capture_failed(capture, problems);
    }
  }

  // What a write that failed part-way (a full disk, for a moment) leaves is
  // seen only in how the file ends: each file's end is read once, after the
  // last capture, so that the captures follow each other as closely as
  // ever. A name two captures shared holds the later one.
  void look_into_the_captures() {
    for (std::size_t i = 0; i < ended_.size() && !stop_came() && !tree_held(); ++i) {
      const EndedCapture& capture = ended_[i];
      if (i + 1 < ended_.size() && ended_[i + 1].name == capture.name) {
        continue;
      }
      const std::int64_t took = std::chrono::ceil<std::chrono::seconds>(capture.took).count();
      const CaptureTimes times{capture.started - kClockSlack, capture.started + took + kClockSlack};
      if (const auto problem = world_.files.capture_content_problem(capture.name, times)) {
        capture_failed(capture, *problem);
      }
    }
  }

  void capture_failed(const EndedCapture& capture, const std::string& problem) {
    if (tree_held()) {
      return;  // not looked at after all
    }
    say(common::describe("capture " + std::to_string(capture.number) + " of " +
                             std::to_string(plan_.captures) + " (" +
                             std::string(plan_.capture_dir) + capture.name + ") failed after " +
                             seconds_text(capture.took),
                         problem));
    outcome_.captures_failed = true;
  }

  // Until an archive holds them, the captures are the only copy; a failed
  // archive is incomplete, and a name that looks like a good archive would
  // hold its place on the disk for a week. The archive counts only once it
  // is on disk: the captures go right after it. Whatever else is found at
  // its name is the tree owner's, and stays.
  void archive() {
    const common::Timestamp ts = world_.clock();
    archive_name_ = archive_name(plan_, ts);
    CommandSetup archive_setup = setup(plan_.archive_limit_seconds);
    archive_setup.archive = true;
    const common::CommandResult result = world_.run(archive_command(plan_, ts), archive_setup);
    if (!result.succeeded()) {
      archive_failed(result.ended == common::CommandResult::Ended::kAtTimeLimit
                         ? past_its_limit(result, plan_.archive_limit_seconds)
                         : result.describe(),
                     result.exit_code());
      remove_failed_archive();
      return;
    }
    const ArchiveCheck check = world_.files.flush_archive(archive_name_);
    if (tree_held()) {
      return;
    }
    switch (check.outcome) {
      case ArchiveCheck::Outcome::kOnDisk:
        return;
      case ArchiveCheck::Outcome::kNotTars:
        archive_failed(check.detail + "; left as it is", kExitArchiveNotFlushed);
        return;
      case ArchiveCheck::Outcome::kNotFlushed:
        archive_failed(check.detail, kExitArchiveNotFlushed);
        remove_failed_archive();
        return;
    }
  }

  void archive_failed(const std::string& why, int status) {
    outcome_.archive_failed = status;
    say("archive failed: " + why + "; " + what_is_kept());
  }

  void remove_failed_archive() {
    const Removal removal = world_.files.remove_archive(archive_name_);
    if (tree_held()) {
      return;
    }
    const std::string path = std::string(plan_.archive_dir) + archive_name_;
    switch (removal.outcome) {
      case Removal::Outcome::kRemoved:
        say("removed the incomplete archive " + path);
        return;
      case Removal::Outcome::kAbsent:
        return;
      case Removal::Outcome::kLeft:
        say(removal.detail + "; left as it is");
        return;
      case Removal::Outcome::kFailed:
        say("could not remove the incomplete archive " + common::describe(path, removal.detail));
        return;
    }
  }

  void remove_captures() {
    if (outcome_.archive_failed) {
      return;
    }
    const common::CommandResult result =
        world_.run(removal_command(plan_), setup(plan_.removal_limit_seconds));
    if (result.succeeded()) {
      captures_removed_ = true;
      return;
    }
    if (stop_came()) {
      return;
    }
    const std::string dir(plan_.capture_dir);
    if (result.ended == common::CommandResult::Ended::kAtTimeLimit) {
      say("removal failed: " + past_its_limit(result, plan_.removal_limit_seconds) +
          "; the next archive takes what is left in " + dir);
      outcome_.removal_failed = result.exit_code();
      return;
    }
    // rm's pattern matched nothing (no capture made, none left from earlier
    // runs): there was nothing to remove.
    const std::size_t left = world_.files.captures_left();
    if (tree_held()) {
      return;
    }
    if (left == 0 && result.kind == common::CommandResult::Kind::kExited && result.value == 1) {
      say("no capture file to remove in " + dir);
      return;
    }
    say("removal failed: " + result.describe() + "; " + std::to_string(left) +
        (left == 1 ? " name" : " names") + " ending in pcap left in " + dir +
        ", for the next archive to take");
    outcome_.removal_failed = result.exit_code();
  }

  // Runs whatever became of the archive.
  void prune() {
    const common::CommandResult result =
        world_.run(prune_command(plan_), setup(plan_.prune_limit_seconds));
    if (stop_came()) {
      return;
    }
    if (!result.succeeded()) {
      say("prune failed: " + (result.ended == common::CommandResult::Ended::kAtTimeLimit
                                  ? past_its_limit(result, plan_.prune_limit_seconds)
                                  : result.describe()));
    }
    outcome_.prune_status = result.exit_code();
  }

  int stopped(std::string_view when = "") {
    const int signal = world_.stop_signal();
    std::string message = "stopped by " + common::signal_name(signal);
    if (!when.empty()) {
      message += ' ';
      message += when;
    }
    message += "; ";
    message += what_is_kept();
    say(message);
    outcome_.stop_signal = signal;
    return outcome_.exit_status();
  }

  int held() {
    say(*world_.files.held() + "; " + what_is_kept());
    outcome_.tree_held = true;
    return outcome_.exit_status();
  }

  [[nodiscard]] std::string what_is_kept() const {
    const std::string dir(plan_.capture_dir);
    if (captures_removed_) {
      return "the captures are in the archive " + std::string(plan_.archive_dir) + archive_name_ +
             ", and removed";
    }
    if (world_.files.capture_dir_missing()) {
      return "the capture directory " + dir + " does not exist";
    }
    return "capture files kept in " + dir;
  }

  [[nodiscard]] bool stop_came() const { return world_.stop_signal() != 0; }
  [[nodiscard]] bool tree_held() const { return world_.files.held().has_value(); }

  const RecorderPlan& plan_;
  const RecorderWorld& world_;
  RunOutcome outcome_;
  std::vector<EndedCapture> ended_;
  std::string archive_name_;
  bool captures_removed_ = false;
  // The capture whose look is asked for and not yet answered, if any.
  bool looking_ = false;
  Looked looked_{};
};

}  // namespace

int run_recorder(const RecorderPlan& plan, const RecorderWorld& world) {
  return Run(plan, world).go();
}

}  // namespace pcapcycle
