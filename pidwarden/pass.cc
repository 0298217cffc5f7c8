/*
 * Runs one pass under a lock: run_pass probes each service in turn, writes its row to the alarm
 * file, and starts it if it was found down and no stop signal has come. Before a start,
 * start_service asks the init system about the service and clears a unit held active with nothing
 * left. The helpers note what went wrong in one shared PassOutcome, which becomes the exit status
 * at the end. A start that a stop ended leaves a mark, and still_starting consults it so that a
 * later pass does not start the service twice.
 */
#include "pidwarden/pass.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/lock_file.h"
#include "common/text.h"
#include "pidwarden/alarm_file.h"

namespace pidwarden {

// The order of the tests is the order of precedence: a pass stopped by signal 15 returns 128 + 15
// = 143 even if a start failed as well.
int PassOutcome::exit_status() const {
  if (stop_signal != 0) {
    return kExitStoppedBase + stop_signal;
  }
  if (output_failed) {
    return kExitOutputFailed;
  }
  if (alarm_failed) {
    return kExitAlarmFileFailed;
  }
  if (could_not_tell) {
    return kExitCouldNotTell;
  }
  return start_failed ? kExitStartFailed : kExitOk;
}

namespace {

// kCouldNotTell is not down: a service is started only on evidence that it is gone.
bool is_down(ProbeResult result) {
  return result == ProbeResult::kNoPidFile || result == ProbeResult::kStalePid;
}

// Says "every service probed", so it may be called only after the loop over the services has
// ended. With two names left the text ends in "not started: corvane mysql".
std::string stopped_message(int signal, const std::vector<std::string_view>& not_started) {
  std::string message = "stopped by " + common::signal_name(signal) + "; every service probed, ";
  if (not_started.empty()) {
    return message + "none left to start";
  }
  message += "not started:";
  for (const std::string_view name : not_started) {
    message += ' ';
    message += name;
  }
  return message;
}

std::string in_lock_dir(const PassSettings& settings, std::string_view name) {
  std::string path = settings.lock_dir;
  path += '/';
  path += name;
  return path;
}

// A stop is a stop: one that comes while the pass waits for the row to be
// in the file, for what the init system says, or for a held unit's stop,
// starts nothing more. The row stays as it was written.
void start_service(const WatchedService& service, common::Timestamp ts, const PassWorld& world,
                   const StartMarks& marks, PassOutcome& outcome,
                   std::vector<std::string_view>& not_started) {
  // Notes the service as not started when it reports a stop, so the caller must return at once;
  // asking again would list the name twice.
  const auto stopped = [&] {
    if (world.stop_signal() == 0) {
      return false;
    }
    not_started.push_back(service.name);
    return true;
  };
  if (stopped()) {
    return;
  }
  const InitView view = world.init_view ? world.init_view(service) : InitView{};
  if (stopped()) {
    return;
  }
  // Has to come before the start, which systemd would ignore while it counts the unit as active.
  if (held_active_with_nothing_left(view)) {
    world.console.error(describe_held(service, view));
    const common::CommandResult stopped_unit = world.run(
        stop_held_unit(service), outcome.output_failed ? common::CommandOutput::kDevNull
                                                       : common::CommandOutput::kInherited);
    if (!stopped_unit.succeeded()) {
      world.console.error(common::describe(stop_held_unit(service), stopped_unit.describe()));
      // The start is still tried after a failed stop of the unit, but the pass reports a failed
      // start even if that one succeeds.
      outcome.start_failed = true;
    }
    if (stopped()) {
      return;
    }
  }
  // The console is written to first and the old flag read second, so every line is attempted while
  // a failure, once seen, stays set for the rest of the pass.
  outcome.output_failed = !world.console.out(console_line(service, ts)) || outcome.output_failed;
  const common::CommandOutput output =
      outcome.output_failed ? common::CommandOutput::kDevNull : common::CommandOutput::kInherited;
  const common::CommandResult result = world.run(std::string(service.start_command), output);
  // The start was cut off by a stop, and a daemon it launched may yet write its pid file. The mark
  // tells later passes to wait instead of starting a second one.
  if (result.ended != common::CommandResult::Ended::kNot) {
    if (const std::optional<std::string> failed = marks.mark(service)) {
      world.console.error(*failed + "; the next passes cannot tell that " +
                          std::string(service.name) + " may still be starting");
    }
  }
  if (!result.succeeded()) {
    // Judged from the view taken before the start. Without init_view the view is empty, absent is
    // false, and the failure counts.
    const bool absent = not_on_this_host(view);
    world.console.error(
        common::describe(service.start_command, result.describe()) +
        (absent ? "; " + describe_absence(view) + ": not on this host, so no failed start" : ""));
    outcome.start_failed = outcome.start_failed || !absent;
  }
}

// A service found down while a start that a stop ended may still bring it
// up is not started beside it: not judged, as a pid file that could not be
// looked at.
bool still_starting(const WatchedService& service, const Probe& probe, const StartMarks& marks,
                    const PassWorld& world, PassOutcome& outcome) {
  if (!is_down(probe.result) || !marks.starting(service)) {
    return false;
  }
  const std::string found =
      probe.result == ProbeResult::kNoPidFile ? "not there" : "names a process that is gone";
  world.console.error(common::describe(service.pid_file, found) + ", but the start of " +
                      std::string(service.name) + " that a stop ended less than " +
                      common::seconds_text(marks.settle()) +
                      " ago may still write it (its daemon may have left that start's session "
                      "first); " +
                      std::string(service.name) + " not judged, not started");
  outcome.could_not_tell = true;
  return true;
}

}  // namespace

std::string probe_lock_name(const WatchedService& service) {
  return "probe-" + std::to_string(service.id) + ".lock";
}

// The looks keep the order of the services. The lock names come from the caller, so a check can
// use locks other than the pass's.
std::vector<PidFileProbes::Look> probe_looks(std::span<const WatchedService> services,
                                             std::string (*lock_name)(const WatchedService&)) {
  std::vector<PidFileProbes::Look> looks(services.size());
  std::transform(services.begin(), services.end(), looks.begin(),
                 [lock_name](const WatchedService& service) {
                   return PidFileProbes::Look{std::string(service.pid_file), lock_name(service)};
                 });
  return looks;
}

// Without its lock a pass could run beside another, and both start the same
// service: it stands aside, as it does for a pass at work.
int run_pass(const PassSettings& settings, const PassWorld& world) {
  // The directory must be ready before the lock is tried, because the lock file lives in it.
  PidFileProbes probes({settings.lock_dir, settings.probe_deadline});
  if (const std::optional<std::string> unready = probes.ready_lock_dir()) {
    world.console.error(*unready + "; no pass without its lock");
    return kExitAnotherPass;
  }
  // Held by this local until run_pass returns, so it covers every start and the end of the alarm
  // file's writing.
  const common::LockFile lock = common::LockFile::try_take(in_lock_dir(settings, kPassLockName));
  if (lock.state() == common::LockFile::State::kBusy) {
    world.console.error("another pass is running");
    return kExitAnotherPass;
  }
  if (lock.state() == common::LockFile::State::kUnavailable) {
    world.console.error(lock.error() + "; no pass without its lock");
    return kExitAnotherPass;
  }

  AlarmFile alarm(
      {settings.alarm_path, in_lock_dir(settings, kAlarmWriterLockName), settings.alarm_deadline},
      [&world](const std::string& error) { world.console.error(error); });
  // Every probe handed to the probes' helper at once, which looks while the
  // alarm file's writer is made; looked at again after each start, which
  // may change what they would find.
  probes.look_ahead(probe_looks(settings.services, probe_lock_name), world.process_gone);
  alarm.begin();
  const StartMarks marks(settings.lock_dir, world.boot_clock ? world.boot_clock : boot_clock,
                         settings.start_settle);
  PassOutcome outcome;
  std::vector<std::string_view> not_started;
  for (const WatchedService& service : settings.services) {
    const Probe probe =
        probes.probe(std::string(service.pid_file), probe_lock_name(service), world.process_gone);
    // One time serves both the row and the console line of a start, so the two agree.
    const common::Timestamp ts = world.clock();
    if (probe.result == ProbeResult::kCouldNotTell) {
      world.console.error(common::describe(service.pid_file, probe.reason) + "; " +
                          std::string(service.name) + " not judged, not started");
      outcome.could_not_tell = true;
    }
    // still_starting also prints and sets could_not_tell, so it is to be called once per service.
    const bool down =
        is_down(probe.result) && !still_starting(service, probe, marks, world, outcome);
    // Read once, before the row is written, so that the row and the decision agree. A stop that
    // comes later is caught in start_service, and the row keeps its 1.
    const bool start = down && world.stop_signal() == 0;
    if (down && !start) {
      not_started.push_back(service.name);
    }

    // A row is written whatever the probe found; 0 means that no start was decided on, not that
    // the service is up.
    alarm.write_row({service.id, start ? 1 : 0, ts, service.channel});
    if (start) {
      // Settles this row before a start that may take long. The start goes ahead whatever comes of
      // it.
      alarm.confirm();
      start_service(service, ts, world, marks, outcome, not_started);
      probes.look_again();
    }
  }

  alarm.finish();
  outcome.alarm_failed = alarm.failed();
  // Asked after the alarm file is finished, so a stop that came during the last writes still shows
  // in the exit status.
  outcome.stop_signal = world.stop_signal();
  if (outcome.stop_signal != 0) {
    world.console.error(stopped_message(outcome.stop_signal, not_started));
  }
  return outcome.exit_status();
}

}  // namespace pidwarden
