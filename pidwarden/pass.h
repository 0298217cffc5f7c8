#pragma once

#include <functional>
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

// Runs a start command and waits for it; returns its exit code.
using StartRunner = std::function<int(const std::string& line, common::CommandOutput output)>;

// The pass's seam to the outside world.
struct PassWorld {
  common::Clock clock;
  StartRunner run;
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
// stops neither the probes nor the starts; once standard output has failed,
// the remaining starts get /dev/null as theirs, so that an init script that
// prints does not die of it. Returns the exit status.
int run_pass(const PassSettings& settings, const PassWorld& world);

}  // namespace pidwarden
