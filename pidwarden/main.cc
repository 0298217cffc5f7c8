// pidwarden: one pass over the watched services; see pidwarden(8).
#include <csignal>

#include "common/command.h"
#include "common/console.h"
#include "common/timestamp.h"
#include "common/unique_fd.h"
#include "pidwarden/pass.h"
#include "pidwarden/services.h"

namespace {

constexpr const char* kAlarmFilePath = "/var/www/Tormic/gridFeed/csv/service_alarm.csv";
constexpr const char* kLockPath = "/run/pidwarden.lock";

}  // namespace

int main() {
  const bool stdout_was_closed = common::open_closed_standard_descriptors();
  // A closed pipe on standard output shows in the exit status instead of
  // killing the pass before it has started what is down.
  static_cast<void>(std::signal(SIGPIPE, SIG_IGN));

  const pidwarden::PassSettings settings{pidwarden::kWatchedServices, kAlarmFilePath, kLockPath};
  const pidwarden::PassWorld world{common::system_clock_seconds, common::run_through_shell,
                                   common::standard_console(!stdout_was_closed),
                                   pidwarden::process_is_gone};
  return pidwarden::run_pass(settings, world);
}
