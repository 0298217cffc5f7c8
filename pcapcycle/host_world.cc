#include "pcapcycle/host_world.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/command.h"
#include "common/process_defaults.h"
#include "common/timestamp.h"
#include "pcapcycle/archive_environment.h"
#include "pcapcycle/tree_worker.h"

namespace pcapcycle {

namespace {

// The environment a command gets: the owner's login one, or for root's
// commands ours (nullptr); for the archive, that with tar following the
// capture directory's link and its bzip2 on every core, made into `archive`.
const std::vector<std::string>* environment_for(const RecorderPlan& plan, const CommandSetup& setup,
                                                std::vector<std::string>& archive) {
  const Owner* owner = setup.owner;
  if (!setup.archive) {
    return owner != nullptr ? &owner->environment : nullptr;
  }
  if (owner != nullptr) {
    archive = owner->environment;
  } else {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      archive.emplace_back(*entry);
    }
  }
  archive = with_tar_following_links(std::move(archive));
  if (threads_can_start()) {
    archive = with_parallel_bzip2(std::move(archive), plan.parallel_bzip2_dir, usable_cores());
  }
  return &archive;
}

}  // namespace

int record_on_host(const RecorderPlan& plan, const common::Console& console,
                   common::StopSignals& stops) {
  // Every process a command starts and leaves becomes ours to end, in
  // whatever session it has gone to (common/command.h's Apart).
  static_cast<void>(::prctl(PR_SET_CHILD_SUBREAPER, 1));
  const common::ProcessDefaults defaults = common::process_defaults();
  WorkerTree tree(plan, stops);
  const RecorderWorld world{
      .clock = common::system_clock_seconds,
      .now = std::chrono::steady_clock::now,
      // A stop ends the command in progress at once, its session and all:
      // a capture's file is then closed, and nothing more starts.
      .run =
          [&stops, &plan, &console, &defaults, &tree](const std::string& line,
                                                      const CommandSetup& setup) {
            const Owner* owner = setup.owner;
            std::vector<std::string> archive;
            // What the commands print goes where ours does, as it comes.
            const common::Apart apart{
                .pass_out = [&console](std::string_view text) { console.out(text); },
                .pass_err = [&console](std::string_view text) { console.raw_error(text); },
                .defaults = &defaults,
                .not_commands = tree.processes(),
            };
            return common::run_command(line,
                                       {.identity = owner != nullptr ? &owner->identity : nullptr,
                                        .keep_net_raw = setup.capture,
                                        .environment = environment_for(plan, setup, archive),
                                        .stops = &stops,
                                        .time_limit = setup.time_limit,
                                        .apart = &apart,
                                        .once_started = setup.once_started});
          },
      .console = console,
      .files = tree,
      .stop_signal = [&stops] { return stops.take_pending(); },
      .pause = [&stops] { return !stops.stop_within(std::chrono::milliseconds(250)); },
  };
  return run_recorder(plan, world);
}

}  // namespace pcapcycle
