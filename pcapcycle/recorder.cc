#include "pcapcycle/recorder.h"

#include "common/lock_file.h"
#include "common/text.h"

namespace pcapcycle {

namespace {

// Waits for a run still going to finish: its removal of "*pcap" would
// otherwise take this run's capture in progress with it.
common::LockFile take_run_lock(const RecorderPlan& plan, const common::Console& console) {
  common::LockFile lock = common::LockFile::try_take(std::string(plan.lock_path));
  if (lock.state() == common::LockFile::State::kBusy) {
    console.err("pcapcycle: waiting for the running recorder to finish\n");
    lock.wait();
  }
  if (lock.state() == common::LockFile::State::kUnavailable) {
    console.err("pcapcycle: " + lock.error() + " (going on without the lock)\n");
  }
  return lock;
}

}  // namespace

std::string capture_command(const RecorderPlan& plan, common::Timestamp ts) {
  const std::string path = common::fill(plan.capture_path_pattern, "%d", std::to_string(ts));
  return common::fill(plan.capture_command_pattern, "%s", path);
}

std::string archive_command(const RecorderPlan& plan, common::Timestamp ts) {
  return common::fill(plan.archive_command_pattern, "%d", std::to_string(ts));
}

int run_recorder(const RecorderPlan& plan, const RecorderWorld& world) {
  // Held until the run returns.
  // cppcheck-suppress unreadVariable
  const common::LockFile lock = take_run_lock(plan, world.console);

  for (int capture = 0; capture < plan.captures; ++capture) {
    world.run(capture_command(plan, world.clock()));
  }

  const int archive_status = world.run(archive_command(plan, world.clock()));
  if (archive_status == 0) {
    world.run(std::string(plan.removal_command));
  } else {
    // Until an archive holds them, the captures are the only copy.
    world.console.err("pcapcycle: archive failed with status " + std::to_string(archive_status) +
                      "; capture files kept in " + std::string(plan.capture_dir) + "\n");
  }
  const int prune_status = world.run(std::string(plan.prune_command));
  return archive_status != 0 ? archive_status : prune_status;
}

}  // namespace pcapcycle
