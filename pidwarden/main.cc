// pidwarden: one pass over the watched services; see pidwarden(8).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/command.h"
#include "common/command_output.h"
#include "common/program.h"
#include "common/timestamp.h"
#include "common/unique_fd.h"
#include "pidwarden/check.h"
#include "pidwarden/init_system.h"
#include "pidwarden/pass.h"
#include "pidwarden/services.h"

namespace {

constexpr const char* kAlarmFilePath = "/var/www/Tormic/gridFeed/csv/service_alarm.csv";
// The pass's locks, in a directory of root's alone (pidwarden/probe.h).
constexpr const char* kLockDir = "/run/pidwarden";
// Where service(8) looks, and how it tells that systemd runs the host.
constexpr const char* kInitScriptDir = "/etc/init.d";
constexpr const char* kSystemdRuns = "/run/systemd/system";
constexpr std::string_view kCheckOption = "--check";
constexpr common::Option kOptions[] = {
    {kCheckOption,
     "what each service's pid file and its init system say of it, and\n"
     "whether they agree; nothing is started or written."},
};
constexpr common::About kAbout{
    .name = "pidwarden",
    .version = PORTAL_MAINTENANCE_VERSION,
    .summary =
        "One pass over the watched services: each found down is started, and the\n"
        "alarm file is rewritten.",
    .options = kOptions,
};
// How long a start in progress may go on after a stop signal before its
// session is ended: most init scripts finish within it, and the whole stop
// (this, then SIGTERM and SIGKILL 5 s apart) stays well inside the cron
// line's one-minute -k.
constexpr std::chrono::seconds kStopGrace{5};

// The control group of a process, as its /proc/PID/cgroup says; "" when
// it cannot be read. A few lines, one per hierarchy.
std::string control_group_of(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/cgroup";
  const common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  std::string text(4096, '\0');
  ssize_t got = -1;
  do {
    got = fd.valid() ? ::read(fd.get(), text.data(), text.size()) : -1;
  } while (got < 0 && errno == EINTR);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return pidwarden::control_group_in(text);
}

}  // namespace

int main(int argc, char** argv) {
  common::Program program = common::set_up_process(kAbout.name);
  if (const auto status = common::answer_command_line(kAbout, argc, argv, program.console)) {
    return *status;
  }

  const common::RunOptions run_options{.stops = &program.stops, .stop_grace = kStopGrace};
  // /run/systemd/system, missing on a host without systemd, is a lookup in
  // /run that anyone may hold: looked at as a probe is (pidwarden/probe.h),
  // and taken for no systemd when that cannot be told in time.
  // A check's probes are made the same way, under locks of its own.
  pidwarden::PidFileProbes looks(
      {kLockDir, pidwarden::kProbeDeadline, pidwarden::kCheckProbeStillHeld});
  const pidwarden::InitSystemWorld init_system{
      .systemd_runs =
          [&looks] { return looks.is_directory(kSystemdRuns, "systemd.lock").value_or(false); },
      .init_script_dir = kInitScriptDir,
      .is_executable = [](const std::string& path) { return ::access(path.c_str(), X_OK) == 0; },
      .run_for_output =
          [&run_options](const std::string& line, std::size_t limit) {
            return common::run_for_output(line, run_options, limit);
          },
  };
  if (common::chosen_option(argc, argv) == kCheckOption) {
    looks.look_ahead(
        pidwarden::probe_looks(pidwarden::kWatchedServices, pidwarden::check_probe_lock_name),
        pidwarden::process_is_gone);
    return pidwarden::run_check(
        pidwarden::kWatchedServices,
        {
            .probe =
                [&looks](const pidwarden::WatchedService& service) {
                  return looks.probe(std::string(service.pid_file),
                                     pidwarden::check_probe_lock_name(service),
                                     pidwarden::process_is_gone);
                },
            .view =
                [&init_system](std::span<const pidwarden::WatchedService> services) {
                  return pidwarden::view_services(services, init_system);
                },
            .control_group_of = control_group_of,
            .console = program.console,
        });
  }

  const pidwarden::PassSettings settings{pidwarden::kWatchedServices, kAlarmFilePath, kLockDir};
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
      .init_view =
          [&init_system](const pidwarden::WatchedService& service) {
            return pidwarden::view_services({&service, 1}, init_system).front();
          },
  };
  return pidwarden::run_pass(settings, world);
}
