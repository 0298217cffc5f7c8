// pidwarden: one pass over the watched services; see pidwarden(8).
#include "common/command.h"
#include "common/console.h"
#include "common/stop_signals.h"
#include "common/timestamp.h"
#include "pidwarden/pass.h"
#include "pidwarden/services.h"

namespace {

constexpr const char* kAlarmFilePath = "/var/www/Tormic/gridFeed/csv/service_alarm.csv";
constexpr const char* kLockPath = "/run/pidwarden.lock";
constexpr const char* kAlarmWriterLockPath = "/run/pidwarden-alarm.lock";

}  // namespace

int main() {
  // First: it mends closed standard descriptors before anything is opened.
  const common::Console console = common::standard_console("pidwarden");
  common::restore_default_sigchld();
  // A stop signal waits until the start in progress has ended.
  common::StopSignals stops;

  const pidwarden::PassSettings settings{pidwarden::kWatchedServices, kAlarmFilePath, kLockPath,
                                         kAlarmWriterLockPath};
  const pidwarden::PassWorld world{
      .clock = common::system_clock_seconds,
      .run =
          [&stops](const std::string& line, common::CommandOutput output) {
            return common::run_through_shell(line, {.output = output, .waiter = &stops});
          },
      .console = console,
      .process_gone = pidwarden::process_is_gone,
      .stop_signal = [&stops] { return stops.take_pending(); },
  };
  return pidwarden::run_pass(settings, world);
}
