#pragma once

#include <sys/types.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/console.h"
#include "pidwarden/init_system.h"
#include "pidwarden/probe.h"
#include "pidwarden/services.h"

namespace pidwarden {

// What `pidwarden --check` finds of one service, comparing its pid file
// with what the init system says of it.
enum class Verdict {
  kAgree,       // it runs, and its pid file names what the init system runs
  kDown,        // both say it is down; the next pass starts it
  kDisagree,    // its row or its start would be wrong; the line says why and the fix
  kCannotTell,  // the pid file or the init system could not be asked, or is changing
};

struct ServiceCheck {
  Verdict verdict;
  std::string line;  // "corvane: /var/run/corvane.pid: pid 1234, running; ...", no line feed
};

// The check of one service. `pid_control_group` is the control group of
// the process the pid file names, looked up only when its unit has
// another main process or none: "" otherwise, or when it cannot be read.
ServiceCheck check_service(const WatchedService& service, const Probe& probe, const InitView& view,
                           const std::string& pid_control_group);

// The check's seam to the host.
struct CheckWorld {
  std::function<Probe(const WatchedService& service)> probe;
  std::function<std::vector<InitView>(std::span<const WatchedService> services)> view;
  // The control group of a process, from /proc/PID/cgroup (init_system.h).
  std::function<std::string(pid_t pid)> control_group_of;
  common::Console console;
};

// The exit statuses of a check.
inline constexpr int kCheckAgrees = 0;
inline constexpr int kCheckFoundSomething = 1;
inline constexpr int kCheckCouldNotLook = 71;  // as a pass's: a pid file could not be looked at
inline constexpr int kCheckOutputFailed = 255;

// A check probes as a pass does, through the probes' helper
// (pidwarden/probe.h), so that a held directory holds it no longer than
// the probe's deadline, but under probe locks of its own ("check-<id>.lock"),
// never a pass's: a check beside a pass must never make that pass's probe
// find its lock taken. A probe of an earlier check still held there says:
std::string check_probe_lock_name(const WatchedService& service);
inline constexpr std::string_view kCheckProbeStillHeld =
    "the probe of an earlier check is still held in the kernel there (another process holds a "
    "directory on the way)";

// `pidwarden --check`: a line per service on standard output, and nothing
// else done: no start, no alarm file, no pass's lock. Exit 0 when every
// service runs and its pid file names the process its init system runs
// (every row then says 0, truly); 71 when a pid file could not be looked at
// (held in the kernel, say); 1 otherwise; 255 when standard output failed.
int run_check(std::span<const WatchedService> services, const CheckWorld& world);

}  // namespace pidwarden
