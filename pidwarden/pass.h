#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/command.h"
#include "common/console.h"
#include "common/timestamp.h"
#include "pidwarden/alarm_file.h"
#include "pidwarden/init_system.h"
#include "pidwarden/probe.h"
#include "pidwarden/services.h"

namespace pidwarden {

// What a pass works on: the services in the order it handles them, the alarm
// file it rewrites, the directory of its locks (root's alone, made by the
// pass unless it is there: pidwarden/probe.h), and how long the alarm
// file's writer (pidwarden/alarm_writer.h) and each probe may take to
// answer.
struct PassSettings {
  std::span<const WatchedService> services;
  std::string alarm_path;
  std::string lock_dir;
  std::chrono::milliseconds alarm_deadline = kAlarmDeadline;
  std::chrono::milliseconds probe_deadline = kProbeDeadline;
};

// The locks in that directory: the one that keeps passes from overlapping,
// the alarm file's writer's, and each service's probe's ("probe-<id>.lock").
inline constexpr std::string_view kPassLockName = "pidwarden.lock";
inline constexpr std::string_view kAlarmWriterLockName = "alarm.lock";
std::string probe_lock_name(const WatchedService& service);
// A probe's look at each service's pid file, under the lock `lock_name`
// gives it.
std::vector<PidFileProbes::Look> probe_looks(std::span<const WatchedService> services,
                                             std::string (*lock_name)(const WatchedService&));

// Runs a start command in a session of its own and waits for it to end, or
// ends it after its grace once a stop signal has come.
using StartRunner =
    std::function<common::CommandResult(const std::string& line, common::CommandOutput output)>;

// The pass's seam to the outside world.
struct PassWorld {
  common::Clock clock;
  StartRunner run;
  common::Console console;
  ProcessGone process_gone;
  // The first stop signal taken so far, or 0.
  std::function<int()> stop_signal;
  // What the init system says of a service found down, asked before its
  // start (pidwarden/init_system.h); unset: nothing is asked.
  std::function<InitView(const WatchedService& service)> init_view;
};

// The program's exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitAlarmFileFailed = 1;
inline constexpr int kExitStartFailed = 69;   // EX_UNAVAILABLE: a service did not start
inline constexpr int kExitCouldNotTell = 71;  // EX_OSERR: a pid file could not be looked at
inline constexpr int kExitAnotherPass = 75;   // EX_TEMPFAIL: try again later
inline constexpr int kExitStoppedBase = 128;  // plus the stop signal's number
inline constexpr int kExitOutputFailed = 255;

// What went wrong in a pass. The exit status is the first of these that
// applies, in this order; standard error has told each of them.
struct PassOutcome {
  int stop_signal = 0;          // 128 + the signal
  bool output_failed = false;   // 255
  bool alarm_failed = false;    // 1
  bool could_not_tell = false;  // 71
  bool start_failed = false;    // 69
  [[nodiscard]] int exit_status() const;
};

// One pass: rewrite the alarm file with a row per service, and start every
// service found down, printing its console line first; each row is in the
// file before its start runs, or its failure named. A failing or blocked
// alarm file, a failed start or a pid file that could not be looked at stops
// neither the other probes nor the other starts; once standard output has
// failed, the remaining starts get /dev/null as theirs, so that an init
// script that prints does not die of it. Under systemd, a unit made from an
// init script that systemd holds active with nothing left of it is stopped
// first, since its start would be ignored; a start that fails because the
// init system knows no such service is said as such, but counts as no
// failure: the service is not on this host. On a stop signal the runner
// gives the start in progress its grace, then ends that start's session
// (never another's); the lock is held until it has ended, then the services
// left are probed and their rows written, but nothing more is started.
// Returns the exit status.
int run_pass(const PassSettings& settings, const PassWorld& world);

}  // namespace pidwarden
