#pragma once

#include "common/console.h"
#include "common/stop_signals.h"
#include "pcapcycle/recorder.h"

namespace pcapcycle {

// One run on this host: `plan` with the system clock, the real command
// runner (each command in a session of its own, with the tree owner's
// rights and login environment, a capture ended at its time limit, the
// archive's bzip2 on every core, the command in progress ended on a stop
// signal), the pinned tree, `console`
// and `stops`. Returns the run's exit status.
int record_on_host(const RecorderPlan& plan, const common::Console& console,
                   common::StopSignals& stops);

}  // namespace pcapcycle
