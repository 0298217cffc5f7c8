#include "pcapcycle/recorder.h"

#include <csignal>
#include <cstring>

#include "common/lock_file.h"
#include "common/text.h"

namespace pcapcycle {

namespace {

std::string with_time(std::string_view pattern, common::Timestamp ts) {
  return common::fill(pattern, "%d", std::to_string(ts));
}

std::string signal_name(int signal) {
  const char* abbreviation = ::sigabbrev_np(signal);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation
                                 : "signal " + std::to_string(signal);
}

// One run, step by step; every step but the captures may end it early.
class Run {
 public:
  Run(const RecorderPlan& plan, const RecorderWorld& world) : plan_(plan), world_(world) {}

  int go() {
    // Held until the run returns.
    const common::LockFile lock = take_run_lock();
    if (lock.state() == common::LockFile::State::kBusy) {
      return stopped("while waiting for the running recorder");
    }
    for (int capture = 0; capture < plan_.captures; ++capture) {
      if (stop_signal() != 0) {
        return stopped("");
      }
      world_.run(capture_command(plan_, world_.clock()));
    }
    if (stop_signal() != 0) {
      return stopped("");
    }
    if (!directories_trusted("no archive, removal or prune")) {
      return kExitUntrustedDirectory;
    }

    const int archive_status = archive();
    if (stop_signal() != 0) {
      return stopped("");
    }
    if (archive_status == 0) {
      if (!directories_trusted("no removal or prune")) {
        return kExitUntrustedDirectory;
      }
      world_.run(removal_command(plan_));
      if (stop_signal() != 0) {
        return stopped("");
      }
    }
    if (!directories_trusted("no prune")) {
      return archive_status != 0 ? archive_status : kExitUntrustedDirectory;
    }
    const int prune_status = world_.run(prune_command(plan_));
    if (stop_signal() != 0) {
      return stopped("");
    }
    return archive_status != 0 ? archive_status : prune_status;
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

  // Until an archive holds them, the captures are the only copy; a failed
  // archive is incomplete, and a name that looks like a good archive would
  // hold its place on the disk for a week.
  int archive() {
    const common::Timestamp ts = world_.clock();
    const int status = world_.run(archive_command(plan_, ts));
    if (status == 0) {
      return 0;
    }
    world_.console.error("archive failed with status " + std::to_string(status) + "; " +
                         what_is_kept());
    const std::string name = archive_name(plan_, ts);
    const Removal removal = world_.files.remove(plan_.archive_dir, name);
    const std::string path = std::string(plan_.archive_dir) + name;
    if (removal.outcome == Removal::Outcome::kRemoved) {
      world_.console.error("removed the incomplete archive " + path);
    } else if (removal.outcome == Removal::Outcome::kFailed) {
      world_.console.error("could not remove the incomplete archive " + path + ": " +
                           removal.detail);
    }
    return status;
  }

  // Says why, with the steps left out, when either directory is not to be
  // trusted.
  bool directories_trusted(std::string_view what_is_skipped) {
    std::string problem = world_.files.distrust(plan_.capture_dir);
    if (problem.empty()) {
      problem = world_.files.distrust(plan_.archive_dir);
    }
    if (problem.empty()) {
      return true;
    }
    world_.console.error(problem + "; " + std::string(what_is_skipped) + "; " + what_is_kept());
    return false;
  }

  int stopped(std::string_view when) {
    const int signal = stop_signal();
    std::string message = "stopped by " + signal_name(signal);
    if (!when.empty()) {
      message += ' ';
      message += when;
    }
    message += "; ";
    message += what_is_kept();
    world_.console.error(message);
    return kExitStoppedBase + signal;
  }

  std::string what_is_kept() const {
    const std::string dir(plan_.capture_dir);
    if (!world_.files.is_directory(dir)) {
      return "the capture directory " + dir + " does not exist";
    }
    return "capture files kept in " + dir;
  }

  int stop_signal() const { return world_.stop_signal(); }

  const RecorderPlan& plan_;
  const RecorderWorld& world_;
};

}  // namespace

std::string capture_command(const RecorderPlan& plan, common::Timestamp ts) {
  return "timeout " + std::to_string(plan.capture_seconds) + " tcpdump -i any -w " +
         std::string(plan.capture_dir) + with_time(plan.capture_name, ts);
}

std::string archive_name(const RecorderPlan& plan, common::Timestamp ts) {
  return with_time(plan.archive_name, ts);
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

RecorderFiles real_files() {
  return {distrust_directory, is_directory, remove_from_trusted_directory};
}

int run_recorder(const RecorderPlan& plan, const RecorderWorld& world) {
  return Run(plan, world).go();
}

}  // namespace pcapcycle
