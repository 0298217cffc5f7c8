#include "pidwarden/pass.h"

#include <optional>

#include "common/lock_file.h"
#include "pidwarden/alarm_file.h"

namespace pidwarden {

namespace {

// The alarm file as one pass sees it. After the first failure the pass stops
// touching the file, so that no row lands after a missing header or a torn
// row, and says so once on standard error.
class PassAlarmFile {
 public:
  PassAlarmFile(const std::string& path, const common::Console& console)
      : path_(path), console_(console) {}

  void begin() { note(begin_alarm_file(path_)); }

  std::optional<AlarmAppender> open_for_row() {
    if (failed_) {
      return std::nullopt;
    }
    AlarmAppender appender(path_);
    if (!appender.open_error().empty()) {
      note(appender.open_error());
      return std::nullopt;
    }
    return appender;
  }

  void note(const AlarmError& error) {
    if (error.empty() || failed_) {
      return;
    }
    failed_ = true;
    console_.err("pidwarden: " + error + "\n");
  }

  [[nodiscard]] bool failed() const { return failed_; }

 private:
  const std::string& path_;
  const common::Console& console_;
  bool failed_ = false;
};

}  // namespace

int run_pass(const PassSettings& settings, const PassWorld& world) {
  const common::LockFile lock = common::LockFile::try_take(settings.lock_path);
  if (lock.state() == common::LockFile::State::kBusy) {
    world.console.err("pidwarden: another pass is running\n");
    return kExitAnotherPass;
  }
  if (lock.state() == common::LockFile::State::kUnavailable) {
    world.console.err("pidwarden: " + lock.error() + " (going on without the lock)\n");
  }

  PassAlarmFile alarm(settings.alarm_path, world.console);
  alarm.begin();
  bool output_ok = true;
  for (const WatchedService& service : settings.services) {
    const ProbeResult probe = probe_pid_file(std::string(service.pid_file), world.process_gone);
    const int value = probe == ProbeResult::kRunning ? 0 : 1;
    const common::Timestamp ts = world.clock();

    std::optional<AlarmAppender> row_file = alarm.open_for_row();
    if (row_file) {
      alarm.note(row_file->write_row({service.id, value, ts, service.channel}));
    }
    if (value == 1) {
      // A broken standard output must not keep the service down.
      output_ok = world.console.out(console_line(service, ts)) && output_ok;
      world.run(std::string(service.start_command));
    }
    if (row_file) {
      alarm.note(row_file->close());
    }
  }

  if (!output_ok) {
    return kExitOutputFailed;
  }
  return alarm.failed() ? kExitAlarmFileFailed : kExitOk;
}

}  // namespace pidwarden
