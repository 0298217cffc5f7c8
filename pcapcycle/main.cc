// pcapcycle: twelve hours of captures, archived, removed and pruned; see pcapcycle(8).
#include "common/command.h"
#include "common/console.h"
#include "common/timestamp.h"
#include "common/unique_fd.h"
#include "pcapcycle/recorder.h"

int main() {
  common::open_closed_standard_descriptors();
  const pcapcycle::RecorderWorld world{common::system_clock_seconds, common::run_through_shell,
                                       common::standard_console()};
  return pcapcycle::run_recorder(pcapcycle::kRecorderPlan, world);
}
