// pcapcycle: twelve hours of captures, archived, removed and pruned; see pcapcycle(8).
#include <chrono>

#include "common/command.h"
#include "common/console.h"
#include "common/stop_signals.h"
#include "common/timestamp.h"
#include "pcapcycle/recorder.h"

int main() {
  // First: it mends closed standard descriptors before anything is opened.
  const common::Console console = common::standard_console("pcapcycle");
  common::restore_default_sigchld();
  common::StopSignals stops;

  const pcapcycle::RecorderWorld world{
      .clock = common::system_clock_seconds,
      .run =
          [&stops](const std::string& line) {
            return common::run_through_shell(line, {.session = &stops});
          },
      .console = console,
      .files = pcapcycle::real_files(),
      .stop_signal = [&stops] { return stops.received(); },
      .pause = [&stops] { return !stops.stop_within(std::chrono::milliseconds(250)); },
  };
  return pcapcycle::run_recorder(pcapcycle::kRecorderPlan, world);
}
