// pidwarden: one pass over the watched services; see pidwarden(8).
#include <chrono>

#include "common/command.h"
#include "common/program.h"
#include "common/timestamp.h"
#include "pidwarden/pass.h"
#include "pidwarden/services.h"

namespace {

constexpr const char* kAlarmFilePath = "/var/www/Tormic/gridFeed/csv/service_alarm.csv";
constexpr const char* kLockPath = "/run/pidwarden.lock";
constexpr const char* kAlarmWriterLockPath = "/run/pidwarden-alarm.lock";
constexpr common::About kAbout{
    .name = "pidwarden",
    .version = PORTAL_MAINTENANCE_VERSION,
    .summary =
        "One pass over the watched services: each found down is started, and the\n"
        "alarm file is rewritten.",
};
// How long a start in progress may go on after a stop signal before its
// session is ended: most init scripts finish within it, and the whole stop
// (this, then SIGTERM and SIGKILL 5 s apart) stays well inside the cron
// line's one-minute -k.
constexpr std::chrono::seconds kStopGrace{5};

}  // namespace

int main(int argc, char** argv) {
  common::Program program = common::set_up_process(kAbout.name);
  if (const auto status = common::answer_command_line(kAbout, argc, argv, program.console)) {
    return *status;
  }

  const pidwarden::PassSettings settings{pidwarden::kWatchedServices, kAlarmFilePath, kLockPath,
                                         kAlarmWriterLockPath};
  const pidwarden::PassWorld world{
      .clock = common::system_clock_seconds,
      .run =
          [&program](const std::string& line, common::CommandOutput output) {
            return common::run_command(
                line, {.output = output, .stops = &program.stops, .stop_grace = kStopGrace});
          },
      .console = program.console,
      .process_gone = pidwarden::process_is_gone,
      .stop_signal = [&program] { return program.stops.take_pending(); },
  };
  return pidwarden::run_pass(settings, world);
}
