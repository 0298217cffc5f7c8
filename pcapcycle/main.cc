// pcapcycle: twelve hours of captures, archived, removed and pruned; see pcapcycle(8).
#include <chrono>

#include "common/command.h"
#include "common/console.h"
#include "common/session_processes.h"
#include "common/stop_signals.h"
#include "common/timestamp.h"
#include "pcapcycle/recorder.h"
#include "pcapcycle/recorder_tree.h"

int main() {
  // First: it mends closed standard descriptors before anything is opened.
  const common::Console console = common::standard_console("pcapcycle");
  common::restore_default_sigchld();
  common::StopSignals stops;
  // Each command in a session of its own, ended as a whole on a stop signal.
  common::SessionWaiter session(stops);
  pcapcycle::PinnedTree tree;

  const pcapcycle::RecorderWorld world{
      .clock = common::system_clock_seconds,
      .now = std::chrono::steady_clock::now,
      .run =
          [&session](const std::string& line, const pcapcycle::CommandSetup& setup) {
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
  return pcapcycle::run_recorder(pcapcycle::kRecorderPlan, world);
}
