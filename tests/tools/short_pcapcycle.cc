// short_pcapcycle: pcapcycle as built, its paths and locks too, but with
// three captures of four seconds each ("timeout 4 tcpdump ...") and a margin
// of two seconds past them, the archive's time limit the twelve seconds it
// packs, the removal's and the prune's two, and two seconds for each of the
// run's own acts in the tree, so that the end-to-end tests can see a
// capture's own length, the run's deadlines and a held act within seconds.
// Takes no arguments; not installed.
#include "common/program.h"
#include "pcapcycle/host_world.h"
#include "pcapcycle/recorder.h"

int main() {
  common::Program program = common::set_up_process("pcapcycle");
  pcapcycle::RecorderPlan plan = pcapcycle::kRecorderPlan;
  plan.captures = 3;
  plan.capture_seconds = 4;
  plan.capture_margin_seconds = 2;
  plan.archive_limit_seconds = plan.captures * plan.capture_seconds;
  plan.removal_limit_seconds = 2;
  plan.prune_limit_seconds = 2;
  plan.tree_deadlines = {.walk_ms = 2000, .look_ms = 2000, .flush_ms = 2000, .remove_ms = 2000};
  return pcapcycle::record_on_host(plan, program.console, program.stops);
}
