#include "pcapcycle/recorder.h"

#include <array>
#include <cstdio>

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

std::string with_time(std::string_view pattern, common::Timestamp ts) {
  return common::fill(pattern, "%d", std::to_string(ts));
}

// "0.3 s" for what ended at once, "3600 s" for a whole capture.
std::string seconds_text(std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  char text[32];
  static_cast<void>(std::snprintf(text, sizeof(text), seconds < 10 ? "%.1f s" : "%.0f s", seconds));
  return text;
}

const char* what_is_wrong(CaptureFile file) {
  switch (file) {
    case CaptureFile::kHolds:
      break;
    case CaptureFile::kMissing:
      return "no capture file";
    case CaptureFile::kEmpty:
      return "the capture file is empty";
    case CaptureFile::kNotRegular:
      return "not a regular file";
  }
  return "";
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
    // In this order; a step that returns false ends the run, and so does a
    // stop signal, whenever it comes.
    using Step = bool (Run::*)();
    constexpr std::array<Step, 5> kSteps{&Run::pin_tree, &Run::record, &Run::archive,
                                         &Run::remove_captures, &Run::prune};
    for (const Step step : kSteps) {
      const bool go_on = (this->*step)();
      if (stop_signal() != 0) {
        return stopped("");
      }
      if (!go_on) {
        break;
      }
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

  // Whose rights every command gets is decided once, before anything runs.
  bool pin_tree() {
    const std::string refusal = world_.files.pin(plan_);
    if (refusal.empty()) {
      return true;
    }
    world_.console.error(refusal + "; no capture started, nothing touched");
    outcome_.tree_refused = true;
    return false;
  }

  bool record() {
    for (int capture = 1; capture <= plan_.captures && stop_signal() == 0; ++capture) {
      const common::Timestamp ts = world_.clock();
      const auto started = world_.now();
      const common::CommandResult result =
          world_.run(capture_command(plan_, ts), {world_.files.owner(), true});
      if (stop_signal() == 0) {
        judge_capture(capture, capture_name(plan_, ts), result, world_.now() - started);
      }
    }
    return true;
  }

  // A capture ends by its time limit (timeout's 124), or by itself; either
  // way its file must hold something.
  void judge_capture(int capture, const std::string& name, const common::CommandResult& result,
                     std::chrono::steady_clock::duration took) {
    constexpr int kTimedOut = 124;
    std::string problem;
    if (!result.succeeded() && result.exit_code() != kTimedOut) {
      problem = result.describe();
    }
    if (result.kind != common::CommandResult::Kind::kNotStarted) {
      if (const char* file = what_is_wrong(world_.files.capture_file(name)); *file != '\0') {
        problem += problem.empty() ? "" : "; ";
        problem += file;
      }
    }
    if (problem.empty()) {
      return;
    }
    world_.console.error(common::describe(
        "capture " + std::to_string(capture) + " of " + std::to_string(plan_.captures) + " (" +
            std::string(plan_.capture_dir) + name + ") failed after " + seconds_text(took),
        problem));
    outcome_.captures_failed = true;
  }

  // Until an archive holds them, the captures are the only copy; a failed
  // archive is incomplete, and a name that looks like a good archive would
  // hold its place on the disk for a week. The archive counts only once it
  // is on disk: the captures go right after it.
  bool archive() {
    const common::Timestamp ts = world_.clock();
    const std::string name = archive_name(plan_, ts);
    const common::CommandResult result =
        world_.run(archive_command(plan_, ts), {world_.files.owner(), false});
    if (!result.succeeded()) {
      archive_failed(result.describe(), result.exit_code(), name);
    } else if (const std::string unflushed = world_.files.flush_archive(name); !unflushed.empty()) {
      archive_failed(unflushed, kExitArchiveNotFlushed, name);
    }
    return true;  // the prune runs whatever became of the archive
  }

  void archive_failed(const std::string& why, int status, const std::string& name) {
    outcome_.archive_failed = status;
    world_.console.error("archive failed: " + why + "; " + what_is_kept());
    const Removal removal = world_.files.remove_archive(name);
    const std::string path = std::string(plan_.archive_dir) + name;
    if (removal.outcome == Removal::Outcome::kRemoved) {
      world_.console.error("removed the incomplete archive " + path);
    } else if (removal.outcome == Removal::Outcome::kFailed) {
      world_.console.error("could not remove the incomplete archive " +
                           common::describe(path, removal.detail));
    }
  }

  bool remove_captures() {
    if (outcome_.archive_failed) {
      return true;
    }
    const common::CommandResult result =
        world_.run(removal_command(plan_), {world_.files.owner(), false});
    if (!result.succeeded()) {
      world_.console.error("removal failed: " + result.describe() + "; the next archive takes " +
                           "what is left in " + std::string(plan_.capture_dir));
      outcome_.removal_failed = result.exit_code();
    }
    return true;
  }

  bool prune() {
    const common::CommandResult result =
        world_.run(prune_command(plan_), {world_.files.owner(), false});
    if (!result.succeeded()) {
      world_.console.error("prune failed: " + result.describe());
    }
    outcome_.prune_status = result.exit_code();
    return true;
  }

  int stopped(std::string_view when) {
    const int signal = stop_signal();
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

  [[nodiscard]] int stop_signal() const { return world_.stop_signal(); }

  const RecorderPlan& plan_;
  const RecorderWorld& world_;
  RunOutcome outcome_;
};

}  // namespace

std::string capture_name(const RecorderPlan& plan, common::Timestamp ts) {
  return with_time(plan.capture_name, ts);
}

std::string archive_name(const RecorderPlan& plan, common::Timestamp ts) {
  return with_time(plan.archive_name, ts);
}

std::string capture_command(const RecorderPlan& plan, common::Timestamp ts) {
  return "timeout " + std::to_string(plan.capture_seconds) + " tcpdump -i any -w " +
         std::string(plan.capture_dir) + capture_name(plan, ts);
}

std::string archive_command(const RecorderPlan& plan, common::Timestamp ts) {
  return "tar -cjvf " + std::string(plan.archive_dir) + archive_name(plan, ts) + " " +
         std::string(plan.capture_dir);
}

// Every capture's name ends in "pcap"; other files in the directory stay.
std::string removal_command(const RecorderPlan& plan) {
  return "rm " + std::string(plan.capture_dir) + "*pcap";
}

std::string prune_command(const RecorderPlan& plan) {
  return "find " + std::string(plan.archive_dir) + " -mtime +" +
         std::to_string(plan.archive_days_kept) + " -type f -delete";
}

int run_recorder(const RecorderPlan& plan, const RecorderWorld& world) {
  return Run(plan, world).go();
}

}  // namespace pcapcycle
