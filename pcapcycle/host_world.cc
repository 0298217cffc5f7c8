#include "pcapcycle/host_world.h"

#include <chrono>
#include <string>

#include "common/command.h"
#include "common/timestamp.h"
#include "pcapcycle/recorder_tree.h"

namespace pcapcycle {

int record_on_host(const RecorderPlan& plan, const common::Console& console,
                   common::StopSignals& stops) {
  PinnedTree tree;
  const RecorderWorld world{
      .clock = common::system_clock_seconds,
      .now = std::chrono::steady_clock::now,
      // A stop ends the command in progress at once, its session and all:
      // a capture's file is then closed, and nothing more starts.
      .run =
          [&stops](const std::string& line, const CommandSetup& setup) {
            const Owner* owner = setup.owner;
            return common::run_command(
                line, {.identity = owner != nullptr ? &owner->identity : nullptr,
                       .keep_net_raw = setup.capture,
                       .environment = owner != nullptr ? &owner->environment : nullptr,
                       .stops = &stops,
                       .time_limit = setup.time_limit});
          },
      .console = console,
      .files = tree,
      .stop_signal = [&stops] { return stops.take_pending(); },
      .pause = [&stops] { return !stops.stop_within(std::chrono::milliseconds(250)); },
  };
  return run_recorder(plan, world);
}

}  // namespace pcapcycle
