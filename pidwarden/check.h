#pragma once

#include <sys/types.h>

#include <functional>
#include <span>
#include <string>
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
inline constexpr int kCheckOutputFailed = 255;

// `pidwarden --check`: a line per service on standard output, and nothing
// else done: no start, no alarm file, no lock. Exit 0 when every service
// runs and its pid file names the process its init system runs (every row
// then says 0, truly); 1 otherwise; 255 when standard output failed.
int run_check(std::span<const WatchedService> services, const CheckWorld& world);

}  // namespace pidwarden
