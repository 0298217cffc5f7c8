#include "pcapcycle/recorder.h"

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

// A capture that looked good when it ended, for the look at what it holds
// once the last one has ended.
struct EndedCapture {
  int number;
  std::string name;
  std::chrono::steady_clock::duration took;
};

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
    record();
    if (stop_came()) {
      return stopped();
    }
    look_into_the_captures();
    if (stop_came()) {
      return stopped();
    }
    archive();
    if (stop_came()) {
      return stopped();
    }
    remove_captures();
    if (stop_came()) {
      return stopped();
    }
    prune();
    if (stop_came()) {
      return stopped();
    }
    return outcome_.exit_status();
  }

 private:
  // Waits for a run still going to finish: its removal of "*pcap" would
  // otherwise take this run's capture in progress with it.
  common::LockFile take_run_lock() {
    common::LockFile lock = common::LockFile::try_take(std::string(plan_.lock_path));
    if (lock.state() == common::LockFile::State::kBusy) {
      world_.console.error("waiting for the running recorder to finish");
      lock.wait(world_.pause);
    }
    if (lock.state() == common::LockFile::State::kUnavailable) {
      world_.console.error(lock.error() + " (going on without the lock)");
    }
    return lock;
  }

  // Whose rights every command gets is decided once, before anything runs;
  // a directory that is missing is said now rather than twelve hours later.
  bool pin_tree() {
    const Pin pin = world_.files.pin(plan_);
    if (pin.refusal) {
      world_.console.error(*pin.refusal + "; no capture started, nothing touched");
      outcome_.tree_refused = true;
      return false;
    }
    if (pin.captures_missing) {
      world_.console.error(
          common::describe(*pin.captures_missing, "no such directory; every capture will fail"));
    }
    if (pin.archives_missing) {
      world_.console.error(common::describe(
          *pin.archives_missing, "no such directory; the archive will fail, the captures be kept"));
    }
    return true;
  }

  [[nodiscard]] CommandSetup setup(bool capture) const {
    std::optional<std::chrono::milliseconds> limit;
    if (capture) {
      limit = std::chrono::seconds(plan_.capture_seconds + plan_.capture_margin_seconds);
    }
    return {world_.files.owner(), capture, limit};
  }

  void record() {
    for (int capture = 1; capture <= plan_.captures && !stop_came(); ++capture) {
      const common::Timestamp ts = world_.clock();
      const auto started = world_.now();
      const common::CommandResult result = world_.run(capture_command(plan_, ts), setup(true));
      if (stop_came()) {
        return;  // a stopped capture is no failed one
      }
      judge_capture({capture, capture_name(plan_, ts), world_.now() - started}, result);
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

  void judge_capture(EndedCapture capture, const common::CommandResult& result) {
    std::string problems;
    if (const auto status = status_problem(result)) {
      problems = *status;
    }
    if (result.kind != common::CommandResult::Kind::kNotStarted) {
      if (const auto file = world_.files.capture_file_problem(capture.name)) {
        problems += problems.empty() ? "" : "; ";
        problems += *file;
      }
    }
    if (problems.empty()) {
      ended_.push_back(std::move(capture));
    } else {
      capture_failed(capture, problems);
    }
  }

  // What a write that failed part-way (a full disk, for a moment) leaves is
  // seen only in the file's records: each file is read once, after the last
  // capture, so that the captures follow each other as closely as ever.
  // A name two captures shared holds the later one.
  void look_into_the_captures() {
    for (std::size_t i = 0; i < ended_.size(); ++i) {
      const EndedCapture& capture = ended_[i];
      if (i + 1 < ended_.size() && ended_[i + 1].name == capture.name) {
        continue;
      }
      if (const auto problem = world_.files.capture_content_problem(capture.name)) {
        capture_failed(capture, *problem);
      }
    }
  }

  void capture_failed(const EndedCapture& capture, const std::string& problem) {
    world_.console.error(common::describe("capture " + std::to_string(capture.number) + " of " +
                                              std::to_string(plan_.captures) + " (" +
                                              std::string(plan_.capture_dir) + capture.name +
                                              ") failed after " + seconds_text(capture.took),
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
    const std::string name = archive_name(plan_, ts);
    CommandSetup archive_setup = setup(false);
    archive_setup.archive = true;
    const common::CommandResult result = world_.run(archive_command(plan_, ts), archive_setup);
    if (!result.succeeded()) {
      archive_failed(result.describe(), result.exit_code());
      remove_failed_archive(name);
      return;
    }
    const ArchiveCheck check = world_.files.flush_archive(name);
    switch (check.outcome) {
      case ArchiveCheck::Outcome::kOnDisk:
        return;
      case ArchiveCheck::Outcome::kNotTars:
        archive_failed(check.detail + "; left as it is", kExitArchiveNotFlushed);
        return;
      case ArchiveCheck::Outcome::kNotFlushed:
        archive_failed(check.detail, kExitArchiveNotFlushed);
        remove_failed_archive(name);
        return;
    }
  }

  void archive_failed(const std::string& why, int status) {
    outcome_.archive_failed = status;
    world_.console.error("archive failed: " + why + "; " + what_is_kept());
  }

  void remove_failed_archive(const std::string& name) {
    const Removal removal = world_.files.remove_archive(name);
    const std::string path = std::string(plan_.archive_dir) + name;
    switch (removal.outcome) {
      case Removal::Outcome::kRemoved:
        world_.console.error("removed the incomplete archive " + path);
        return;
      case Removal::Outcome::kAbsent:
        return;
      case Removal::Outcome::kLeft:
        world_.console.error(removal.detail + "; left as it is");
        return;
      case Removal::Outcome::kFailed:
        world_.console.error("could not remove the incomplete archive " +
                             common::describe(path, removal.detail));
        return;
    }
  }

  void remove_captures() {
    if (outcome_.archive_failed) {
      return;
    }
    const common::CommandResult result = world_.run(removal_command(plan_), setup(false));
    if (!result.succeeded()) {
      world_.console.error("removal failed: " + result.describe() + "; the next archive takes " +
                           "what is left in " + std::string(plan_.capture_dir));
      outcome_.removal_failed = result.exit_code();
    }
  }

  // Runs whatever became of the archive.
  void prune() {
    const common::CommandResult result = world_.run(prune_command(plan_), setup(false));
    if (!result.succeeded()) {
      world_.console.error("prune failed: " + result.describe());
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
    world_.console.error(message);
    outcome_.stop_signal = signal;
    return outcome_.exit_status();
  }

  [[nodiscard]] std::string what_is_kept() const {
    const std::string dir(plan_.capture_dir);
    if (world_.files.capture_dir_missing()) {
      return "the capture directory " + dir + " does not exist";
    }
    return "capture files kept in " + dir;
  }

  [[nodiscard]] bool stop_came() const { return world_.stop_signal() != 0; }

  const RecorderPlan& plan_;
  const RecorderWorld& world_;
  RunOutcome outcome_;
  std::vector<EndedCapture> ended_;
};

}  // namespace

int run_recorder(const RecorderPlan& plan, const RecorderWorld& world) {
  return Run(plan, world).go();
}

}  // namespace pcapcycle
