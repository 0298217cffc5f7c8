// pcapcycle: twelve hours of captures, archived, removed and pruned; see pcapcycle(8).
#include "common/command.h"
#include "common/console.h"
#include "common/stop_signals.h"
#include "pcapcycle/host_world.h"
#include "pcapcycle/recorder.h"

int main() {
  // First: it mends closed standard descriptors before anything is opened.
  const common::Console console = common::standard_console("pcapcycle");
  common::restore_default_sigchld();
  common::StopSignals stops;
  return pcapcycle::record_on_host(pcapcycle::kRecorderPlan, console, stops);
}
