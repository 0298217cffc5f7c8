#include "pcapcycle/host_world.h"

#include <chrono>
#include <string>

#include "common/command.h"
#include "common/session_processes.h"
#include "common/timestamp.h"
#include "pcapcycle/recorder_tree.h"

namespace pcapcycle {

int record_on_host(const RecorderPlan& plan, const common::Console& console,
                   common::StopSignals& stops) {
  // Each command in a session of its own, ended as a whole on a stop signal.
  common::SessionWaiter session(stops);
  PinnedTree tree;
  const RecorderWorld world{
      .clock = common::system_clock_seconds,
      .now = std::chrono::steady_clock::now,
      .run =
          [&session](const std::string& line, const CommandSetup& setup) {
            return common::run_through_shell(
                line, {.own_session = true,
                       .identity = setup.owner != nullptr ? &setup.owner->identity : nullptr,
                       .keep_net_raw = setup.capture,
                       .waiter = &session});
          },
      .console = console,
      .files = tree,
      .stop_signal = [&stops] { return stops.take_pending(); },
      .pause = [&stops] { return !stops.stop_within(std::chrono::milliseconds(250)); },
  };
  return run_recorder(plan, world);
}

}  // namespace pcapcycle
