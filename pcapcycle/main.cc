// pcapcycle: twelve hours of captures, archived, removed and pruned; see pcapcycle(8).

#include "common/program.h"
#include "pcapcycle/host_world.h"
#include "pcapcycle/recorder.h"

namespace {

// The name serves both the process setup and the command line's answers.
constexpr common::About kAbout{
    .name = "pcapcycle",
    .version = PORTAL_MAINTENANCE_VERSION,
    .summary =
        "Twelve one-hour captures of all traffic, then one archive of them, their\n"
        "removal and the prune of old archives.",
};

}  // namespace

int main(int argc, char** argv) {
  common::Program program = common::set_up_process(kAbout.name);
  // Tests whether there is a status, not its value: a status of 0 also ends the program here,
  // before any capture starts.
  if (const auto status = common::answer_command_line(kAbout, argc, argv, program.console)) {
    return *status;
  }
  return pcapcycle::record_on_host(pcapcycle::kRecorderPlan, program.console, program.stops);
}
