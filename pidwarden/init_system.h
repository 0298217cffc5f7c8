#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/command_output.h"
#include "pidwarden/services.h"

namespace pidwarden {

// What systemd says of a unit: the properties of `systemctl show` that a
// pass and `pidwarden --check` look at.
inline constexpr std::string_view kUnitProperties =
    "Id,LoadState,ActiveState,SubState,MainPID,ControlGroup,SourcePath,RemainAfterExit,"
    "DropInPaths";

struct UnitState {
  std::string id;            // the unit's own name: mariadb.service for mysql.service
  std::string load_state;    // loaded, not-found, masked, bad-setting, error
  std::string active_state;  // active, inactive, failed, activating, deactivating, reloading
  std::string sub_state;     // running, exited, dead, failed, start, ...
  pid_t main_pid = 0;        // 0: none known
  // Empty once no process is left in it: systemd removes a control group
  // as its last process ends.
  std::string control_group;
  // The init script a unit was made from (systemd-sysv-generator(8)).
  std::string source_path;
  bool remain_after_exit = false;
  std::vector<std::string> drop_ins;
};

// `systemctl show` of several units in one go: a block of Name=value lines
// for each, in the order asked, the blocks parted by an empty line.
std::vector<UnitState> parse_unit_states(std::string_view text);

// The name of this package's drop-in for a watched service's unit, in the
// unit's .service.d directory (systemd/drop-ins/ in the source tree).
inline constexpr std::string_view kPackageDropIn = "pidwarden.conf";

// What the init system says of a watched service: under systemd, the unit
// service(8) hands its start to (its name and ".service"); otherwise the
// init script service(8) runs.
struct InitView {
  bool systemd = false;
  std::optional<UnitState> unit;  // under systemd, when it answered
  std::string no_answer;          // under systemd, when it did not: why
  std::string init_script;        // /etc/init.d/NAME
  bool has_init_script = false;   // without systemd: it is there, executable
};

// The outside world the views come from.
struct InitSystemWorld {
  // Whether systemd runs the host, as service(8) decides it: a directory at
  // /run/systemd/system.
  std::function<bool()> systemd_runs;
  std::string init_script_dir;  // /etc/init.d
  std::function<bool(const std::string& path)> is_executable;
  // Runs a command line, giving at most `limit` bytes of what it printed.
  std::function<common::CapturedOutput(const std::string& line, std::size_t limit)> run_for_output;
};

// The views of `services`, in their order; under systemd one systemctl
// asks for all of them.
std::vector<InitView> view_services(std::span<const WatchedService> services,
                                    const InitSystemWorld& world);

// "corvane.service": the unit service(8) starts for a service under systemd.
std::string unit_of(const WatchedService& service);

// Whether a unit made from the service's init script is held active with
// nothing left of it: the generator gives such units RemainAfterExit=yes,
// so systemd counts one whose daemon has died as active still ("active
// (exited)", its control group gone), and ignores a start.
bool held_active_with_nothing_left(const InitView& view);

// What makes systemd forget such a unit: "systemctl stop corvane.service".
// It stops nothing that runs: nothing of the unit is left.
std::string stop_held_unit(const WatchedService& service);

// "corvane.service, made from /etc/init.d/corvane, is held active with
// nothing left of it (active, exited): ...", for the line the pass prints.
std::string describe_held(const WatchedService& service, const InitView& view);

// Whether the init system knows no such service: no unit (systemd), or no
// init script (without it). A start then fails, every pass. A view of
// nothing known (InitView{}) says no.
bool not_on_this_host(const InitView& view);

// How that reads: "grafana-server.service not found", "no /etc/init.d/mysql".
std::string describe_absence(const InitView& view);

// The control group a process is in, from /proc/PID/cgroup: the one of the
// unified hierarchy ("0::"), else systemd's own ("name=systemd"); "" when
// there is neither.
std::string control_group_in(std::string_view proc_cgroup);

}  // namespace pidwarden
