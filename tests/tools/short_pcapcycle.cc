// short_pcapcycle: pcapcycle as built, its paths and lock too, but with three
// captures of four seconds each ("timeout 4 tcpdump ...") and a margin of two
// seconds past them, so that the end-to-end tests can see a capture's own
// length and the run's deadline within seconds. Not installed.
#include "common/command.h"
#include "common/console.h"
#include "common/stop_signals.h"
#include "pcapcycle/host_world.h"
#include "pcapcycle/recorder.h"

int main() {
  pcapcycle::RecorderPlan plan = pcapcycle::kRecorderPlan;
  plan.captures = 3;
  plan.capture_seconds = 4;
  plan.capture_margin_seconds = 2;
  const common::Console console = common::standard_console("pcapcycle");
  common::restore_default_sigchld();
  common::StopSignals stops;
  return pcapcycle::record_on_host(plan, console, stops);
}
