// short_pcapcycle: pcapcycle as built, its paths and lock too, but with three
// captures of four seconds each ("timeout 4 tcpdump ...") and a margin of two
// seconds past them, so that the end-to-end tests can see a capture's own
// length and the run's deadline within seconds. Takes no arguments; not
// installed.
#include "common/program.h"
#include "pcapcycle/host_world.h"
#include "pcapcycle/recorder.h"

int main() {
  common::Program program = common::set_up_process("pcapcycle");
  pcapcycle::RecorderPlan plan = pcapcycle::kRecorderPlan;
  plan.captures = 3;
  plan.capture_seconds = 4;
  plan.capture_margin_seconds = 2;
  return pcapcycle::record_on_host(plan, program.console, program.stops);
}
