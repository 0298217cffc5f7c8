#include "pidwarden/pass.h"

#include "common/lock_file.h"
#include "pidwarden/alarm_file.h"

namespace pidwarden {

int run_pass(const PassSettings& settings, const PassWorld& world) {
  const common::LockFile lock = common::LockFile::try_take(settings.lock_path);
  if (lock.state() == common::LockFile::State::kBusy) {
    world.console.error("another pass is running");
    return kExitAnotherPass;
  }
  if (lock.state() == common::LockFile::State::kUnavailable) {
    world.console.error(lock.error() + " (going on without the lock)");
  }

  AlarmFile alarm(settings.alarm_path,
                  [&world](const std::string& error) { world.console.error(error); });
  alarm.begin();
  bool output_ok = true;
  for (const WatchedService& service : settings.services) {
    const ProbeResult probe = probe_pid_file(std::string(service.pid_file), world.process_gone);
    const int value = probe == ProbeResult::kRunning ? 0 : 1;
    const common::Timestamp ts = world.clock();

    alarm.write_row({service.id, value, ts, service.channel});
    if (value == 1) {
      output_ok = world.console.out(console_line(service, ts)) && output_ok;
      world.run(std::string(service.start_command),
                output_ok ? common::CommandOutput::kInherited : common::CommandOutput::kDevNull);
    }
    alarm.close_row();
  }

  if (!output_ok) {
    return kExitOutputFailed;
  }
  return alarm.failed() ? kExitAlarmFileFailed : kExitOk;
}

}  // namespace pidwarden
