#pragma once

#include <span>
#include <string>

#include "common/command.h"
#include "common/console.h"
#include "common/timestamp.h"
#include "pidwarden/probe.h"
#include "pidwarden/services.h"

namespace pidwarden {

// What a pass works on: the services in the order it handles them, the alarm
// file it rewrites and the lock that keeps passes from overlapping.
struct PassSettings {
  std::span<const WatchedService> services;
  std::string alarm_path;
  std::string lock_path;
};

// The pass's seam to the outside world.
struct PassWorld {
  common::Clock clock;
  common::CommandRunner run;
  common::Console console;
  ProcessGone process_gone;
};

// The program's exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitAlarmFileFailed = 1;
inline constexpr int kExitAnotherPass = 75;  // EX_TEMPFAIL: try again later
inline constexpr int kExitOutputFailed = 255;

// One pass: rewrite the alarm file with a row per service, and start every
// service found down, printing its console line first. A failing alarm file
// stops neither the probes nor the starts. Returns the exit status.
int run_pass(const PassSettings& settings, const PassWorld& world);

}  // namespace pidwarden
