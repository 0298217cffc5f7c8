/*
 * Asks the init system about the watched services and turns its answer into one InitView per
 * service. Under systemd, view_services gets all units from a single systemctl show, which
 * parse_unit_states splits into blocks; elsewhere it only looks for an executable init script.
 * Units are matched to services by position, so the command, the answer and the views must keep
 * one order. The other public functions judge or word a finished view, or read a process's control
 * group from the text of its cgroup file.
 */
#include "pidwarden/init_system.h"

#include "common/text.h"

namespace pidwarden {

namespace {

// systemctl's answer for five units is under a kilobyte; this much leaves
// room for long drop-in lists, and keeps a runaway answer small.
constexpr std::size_t kMaxShowBytes = std::size_t{64} * 1024;

// The next line of `text`, taken off its front, without its line feed.
std::string_view take_line(std::string_view& text) {
  const auto end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  // A last line without a line feed takes the rest, leaving `text` empty, which is what ends the
  // callers' loops.
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

// "a b c": the words of a space-separated list value.
std::vector<std::string> words(std::string_view value) {
  std::vector<std::string> found;
  while (!value.empty()) {
    const auto end = value.find(' ');
    // A space at the very front means an empty word, so doubled spaces add nothing to the list.
    if (end != 0) {
      found.emplace_back(value.substr(0, end));
    }
    value.remove_prefix(end == std::string_view::npos ? value.size() : end + 1);
  }
  return found;
}

void set_property(UnitState& unit, std::string_view name, std::string_view value) {
  if (name == "Id") {
    unit.id = value;
  } else if (name == "LoadState") {
    unit.load_state = value;
  } else if (name == "ActiveState") {
    unit.active_state = value;
  } else if (name == "SubState") {
    unit.sub_state = value;
  } else if (name == "MainPID") {
    // A value that does not parse becomes 0, the same as having no main process.
    unit.main_pid = common::parse_pid(value).value_or(0);
  } else if (name == "ControlGroup") {
    unit.control_group = value;
  } else if (name == "SourcePath") {
    unit.source_path = value;
  } else if (name == "RemainAfterExit") {
    unit.remain_after_exit = value == "yes";
  } else if (name == "DropInPaths") {
    unit.drop_ins = words(value);
  }
}

std::string show_command(std::span<const WatchedService> services) {
  std::string line = "systemctl show --property=";
  line += kUnitProperties;
  for (const WatchedService& service : services) {
    line += ' ';
    line += unit_of(service);
  }
  return line;
}

// Under systemd: the units of `services`, or why there are none.
void view_units(std::span<const WatchedService> services, const InitSystemWorld& world,
                std::vector<InitView>& views) {
  const std::string line = show_command(services);
  const common::CapturedOutput answer = world.run_for_output(line, kMaxShowBytes);
  std::vector<UnitState> units;
  std::string no_answer;
  if (!answer.result.succeeded()) {
    no_answer = common::describe("systemctl show", answer.result.describe());
  } else if (answer.cut) {
    no_answer = "systemctl show: more than " + std::to_string(kMaxShowBytes) + " bytes";
  } else {
    units = parse_unit_states(answer.text);
    // With a block too few or too many, positions no longer tell which unit is whose. Four blocks
    // for five services therefore give all five views the reason and none a unit.
    if (units.size() != services.size()) {
      no_answer = "systemctl show: " + std::to_string(units.size()) + " units told of " +
                  std::to_string(services.size());
    }
  }
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (no_answer.empty()) {
      views[i].unit = std::move(units[i]);
    } else {
      views[i].no_answer = no_answer;
    }
  }
}

}  // namespace

std::vector<UnitState> parse_unit_states(std::string_view text) {
  std::vector<UnitState> units;
  bool in_block = false;
  while (!text.empty()) {
    const std::string_view line = take_line(text);
    if (line.empty()) {
      in_block = false;
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) {
      continue;
    }
    // A unit is added at a block's first property, not at the blank line, so repeated or trailing
    // blank lines create no empty units.
    if (!in_block) {
      units.emplace_back();
      in_block = true;
    }
    // Splits at the first equals sign, so a value may contain more of them.
    set_property(units.back(), line.substr(0, equals), line.substr(equals + 1));
  }
  return units;
}

std::string unit_of(const WatchedService& service) {
  return std::string(service.name) + ".service";
}

std::vector<InitView> view_services(std::span<const WatchedService> services,
                                    const InitSystemWorld& world) {
  std::vector<InitView> views(services.size());
  const bool systemd = world.systemd_runs();
  for (std::size_t i = 0; i < services.size(); ++i) {
    views[i].systemd = systemd;
    views[i].init_script = world.init_script_dir + "/" + std::string(services[i].name);
    if (!systemd) {
      views[i].has_init_script = world.is_executable(views[i].init_script);
    }
  }
  // Without unit names, systemctl show would print the manager's own properties instead.
  if (systemd && !services.empty()) {
    view_units(services, world, views);
  }
  return views;
}

bool held_active_with_nothing_left(const InitView& view) {
  if (!view.unit) {
    return false;
  }
  const UnitState& unit = *view.unit;
  // An empty control group is required because a unit with processes left is not one to stop here.
  // The source path limits this to units made from the service's init script.
  return unit.source_path == view.init_script && unit.active_state == "active" &&
         unit.sub_state == "exited" && unit.main_pid == 0 && unit.control_group.empty();
}

std::string stop_held_unit(const WatchedService& service) {
  return "systemctl stop " + unit_of(service);
}

std::string describe_held(const WatchedService& service, const InitView& view) {
  return unit_of(service) + ", made from " + view.init_script +
         ", is held active with nothing left of it (active, exited), and systemd would ignore "
         "its start: " +
         stop_held_unit(service) + " first";
}

bool not_on_this_host(const InitView& view) {
  if (view.systemd) {
    // A masked unit is not absent, and neither is one systemd gave no answer for.
    return view.unit && view.unit->load_state == "not-found";
  }
  return !view.init_script.empty() && !view.has_init_script;
}

std::string describe_absence(const InitView& view) {
  if (view.systemd) {
    return (view.unit ? view.unit->id : std::string("the unit")) + " not found";
  }
  return "no " + view.init_script;
}

std::string control_group_in(std::string_view proc_cgroup) {
  std::string systemd_own;
  while (!proc_cgroup.empty()) {
    const std::string_view line = take_line(proc_cgroup);
    // hierarchy-ID:controllers:path
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) {
      continue;
    }
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    // "0::/system.slice/a.service" is the unified hierarchy's line and wins at once. A
    // "1:name=systemd:/..." line is only remembered, and returned if no such line follows.
    if (line.substr(0, first) == "0" && controllers.empty()) {
      return std::string(path);
    }
    if (controllers == "name=systemd") {
      systemd_own = path;
    }
  }
  return systemd_own;
}

}  // namespace pidwarden
