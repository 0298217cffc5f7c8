/*
 * Compares what a look at each service's pid file found with what systemd or the init script says
 * of the service, and prints one line for each with a verdict and, where they differ, a reason and
 * a fix. run_check gets the init views of the services in one call, then probes them one by one
 * and hands each pair to check_service, which joins both descriptions with the finding of judge.
 * The judging functions return at the first case that applies, so the order of their tests is part
 * of the result.
 */
#include "pidwarden/check.h"

#include <algorithm>
#include <optional>

namespace pidwarden {

namespace {

// The end of a service's line: the verdict, and for a disagreement why and
// the fix.
struct Finding {
  // Anything but kAgree, a service that is merely down included, keeps run_check from returning
  // kCheckAgrees.
  Verdict verdict;
  std::string says;
};

Finding agree() { return {Verdict::kAgree, "agree"}; }
Finding down(const std::string& what_next) { return {Verdict::kDown, "down: " + what_next}; }
Finding disagree(const std::string& why, const std::string& fix) {
  return {Verdict::kDisagree, "disagree: " + why + "; fix: " + fix};
}
Finding cannot_tell(const std::string& why, const std::string& fix) {
  return {Verdict::kCannotTell, "cannot tell: " + why + "; fix: " + fix};
}

std::string pid_text(pid_t pid) { return "pid " + std::to_string(pid); }

// kRunning alone is not enough: something other than a regular file, or a file with no pid in it
// (pid 0), has that result too, and then there is no number to compare with the unit's main pid.
bool names_a_process(const Probe& probe) {
  return probe.result == ProbeResult::kRunning && probe.regular_file && probe.pid != 0;
}
// False for kCouldNotTell as well as for kRunning, so a false answer does not mean that the
// service runs; callers sort out kCouldNotTell first.
bool says_down(const Probe& probe) {
  return probe.result == ProbeResult::kNoPidFile || probe.result == ProbeResult::kStalePid;
}

std::string describe_pid_file(const Probe& probe) {
  switch (probe.result) {
    case ProbeResult::kNoPidFile:
      return "missing";
    case ProbeResult::kStalePid:
      return pid_text(probe.pid) + ", stale (no such process)";
    case ProbeResult::kRunning:
      if (!probe.regular_file) {
        return "not a regular file (counts as running)";
      }
      return probe.pid == 0 ? "no pid in it (counts as running)"
                            : pid_text(probe.pid) + ", running";
    case ProbeResult::kCouldNotTell:
      break;
  }
  return "cannot be looked at: " + probe.reason;
}

// An id that differs from the name asked for is shown beside it, as in "a.service = b.service:
// active (running), main pid 812". Without an answer, or with a unit that is not loaded, the text
// ends early, as there is no state or main pid worth telling.
std::string describe_unit(const WatchedService& service, const InitView& view) {
  std::string text = unit_of(service);
  if (!view.unit) {
    return text + ": systemd did not answer (" + view.no_answer + ")";
  }
  const UnitState& unit = *view.unit;
  if (!unit.id.empty() && unit.id != text) {
    text += " = " + unit.id;
  }
  if (!unit.source_path.empty()) {
    text += " (from " + unit.source_path + ")";
  }
  if (unit.load_state != "loaded") {
    return text + ": " + unit.load_state;
  }
  text += ": " + unit.active_state + " (" + unit.sub_state + "), ";
  return text + (unit.main_pid != 0 ? "main " + pid_text(unit.main_pid) : "no main pid");
}

std::string describe_init_side(const WatchedService& service, const InitView& view) {
  if (view.systemd) {
    return describe_unit(service, view);
  }
  return view.has_init_script ? view.init_script : "no " + view.init_script;
}

const char* const kNotOnThisHost =
    "no such service on this host, so every pass writes 1 for it and its start fails (a start "
    "that counts as no failure)";
const char* const kNotOnThisHostFix = "install it, or read its row's 1 as \"not on this host\"";

// What is at the pid file's path when it tells the pass nothing true, or
// nothing at all.
std::optional<Finding> judge_pid_file_itself(const WatchedService& service, const Probe& probe) {
  if (probe.result == ProbeResult::kCouldNotTell) {
    return cannot_tell("the pass can neither judge nor start it",
                       "whatever keeps root from reading it at once (named above)");
  }
  if (probe.result == ProbeResult::kRunning && !names_a_process(probe)) {
    return disagree(
        "the pass counts it as running whatever the service does",
        "remove it; " + std::string(service.name) + " must keep its pid there, a number in a file");
  }
  // What is left for the caller is a pid file that names a running process, or one that is missing
  // or stale. The later steps rely on this: from here on a probe that does not say down has a pid
  // other than 0.
  return std::nullopt;
}

// A process runs that the unit does not follow as its main one: by hand,
// or the pid file's number now another program's.
Finding runs_outside(const WatchedService& service, pid_t pid, const std::string& unit_said) {
  return disagree(pid_text(pid) + " runs outside " + unit_of(service) + ", which is " + unit_said +
                      " (started by hand, or another program has that number now), and the pass "
                      "counts the service as running whatever its unit does",
                  "if " + pid_text(pid) + " is " + std::string(service.name) +
                      ", end it and start it with " + std::string(service.start_command));
}

// The unit would not go down with its daemon, and a start then does
// nothing until a pass has stopped the unit.
Finding outlives_its_daemon(const WatchedService& service, const UnitState& unit,
                            const std::string& why) {
  const std::string unit_name = unit_of(service);
  // With RemainAfterExit on, a restart alone would bring the same state back, so the setting has
  // to change first. With it off, the loaded settings already fit and a restart is enough.
  if (unit.remain_after_exit) {
    return disagree(why, "a drop-in with PIDFile=" + std::string(service.pid_file) +
                             " and RemainAfterExit=no (pidwarden(8)), then systemctl restart " +
                             unit_name + " at a quiet moment");
  }
  return disagree(why, "systemctl restart " + unit_name +
                           " at a quiet moment: it was started before its drop-in was loaded");
}

// Matches the whole last component of the path, not just its ending: were the name "p.conf",
// "/x/p.conf" would match but "/x/my-p.conf" would not. The size test comes first, so that the
// subtractions cannot wrap and there is a character before the name to look at.
bool has_package_drop_in(const UnitState& unit) {
  return std::any_of(unit.drop_ins.begin(), unit.drop_ins.end(), [](const std::string& path) {
    return path.size() > kPackageDropIn.size() &&
           path.compare(path.size() - kPackageDropIn.size(), kPackageDropIn.size(),
                        kPackageDropIn) == 0 &&
           path[path.size() - kPackageDropIn.size() - 1] == '/';
  });
}

// Reached only for an active unit whose pid file is missing or stale, after the case with nothing
// left in the unit has been taken out. So "exited" here means that processes remain, and a result
// other than kStalePid means a missing file.
Finding runs_without_pid_file(const WatchedService& service, const UnitState& unit,
                              const Probe& probe) {
  const std::string unit_name = unit_of(service);
  const std::string pid_file(service.pid_file);
  if (unit.sub_state == "exited") {
    return disagree("systemd holds " + unit_name +
                        " active (exited) with processes left in it, so " +
                        "its start does nothing",
                    "systemctl restart " + unit_name + " at a quiet moment");
  }
  const std::string why =
      unit_name + " runs" + (unit.main_pid != 0 ? " (main " + pid_text(unit.main_pid) + ")" : "") +
      " but " + pid_file + (probe.result == ProbeResult::kStalePid ? " is stale" : " is missing") +
      ", so every pass writes 1 for it and its start does nothing";
  if (has_package_drop_in(unit)) {
    return disagree(why,
                    "systemctl restart " + unit_name + " at a quiet moment: it was started " +
                        "before this package's drop-in, which keeps the pid file, was loaded " +
                        "(or that drop-in failed: the unit's journal says)");
  }
  return disagree(why, "make " + std::string(service.name) + " keep its main pid in " + pid_file +
                           " (pidwarden(8) says how this package does it for its units)");
}

// Expects a probe that names a process. Its pid is then not 0, so the first test cannot take a
// unit without a main pid for a match.
Finding judge_active_unit(const WatchedService& service, const UnitState& unit, const Probe& probe,
                          const std::string& pid_control_group) {
  const pid_t pid = probe.pid;
  if (unit.main_pid == pid) {
    return agree();
  }
  // An empty group means that it was not looked up or is not known; without the first test, two
  // empty strings would count as the same group.
  const bool in_unit = !unit.control_group.empty() && pid_control_group == unit.control_group;
  if (unit.sub_state == "exited") {
    return outlives_its_daemon(service, unit,
                               "systemd counts the processes of " + unit_of(service) +
                                   " as ended (active, exited) while " + pid_text(pid) +
                                   " runs, so once it is gone a pass has to stop the unit first");
  }
  // The process is the unit's, though systemd knows no main one. Without RemainAfterExit the unit
  // goes down with its last process, so a later start works and nothing is wrong; with it the unit
  // would stay active and ignore that start.
  if (in_unit && unit.main_pid == 0) {
    if (!unit.remain_after_exit) {
      return agree();
    }
    return outlives_its_daemon(service, unit,
                               unit_of(service) + " stays active once its processes have ended " +
                                   "(RemainAfterExit=yes), so once " + pid_text(pid) +
                                   " is gone a pass has to stop the unit first");
  }
  // Say the pid file has 900 and the main pid is 850, both in the unit's group. Once 900 ends the
  // pass sees a stale pid and asks for a start, which does nothing for a unit that 850 keeps
  // active.
  if (in_unit) {
    return disagree(std::string(service.pid_file) + " names " + pid_text(pid) +
                        ", but the main process of " + unit_of(service) + " is " +
                        pid_text(unit.main_pid) + ": should " + pid_text(pid) +
                        " end while that one runs, the unit ignores its start",
                    "make " + std::string(service.name) + " keep its main process's pid there");
  }
  return runs_outside(service, pid, "active");
}

// Needs view.unit to be set, which judge sees to. The load state comes before the pid file, since
// a unit that cannot be loaded cannot be started whatever that file says.
Finding judge_unit(const WatchedService& service, const InitView& view, const Probe& probe,
                   const std::string& pid_control_group) {
  const UnitState& unit = *view.unit;
  const std::string unit_name = unit_of(service);
  if (unit.load_state == "not-found") {
    return disagree(kNotOnThisHost, kNotOnThisHostFix);
  }
  if (unit.load_state == "masked") {
    return disagree(unit_name + " is masked, so its start fails", "systemctl unmask " + unit_name);
  }
  if (unit.load_state != "loaded") {
    return disagree(unit_name + " cannot be loaded, so its start fails",
                    "systemctl status " + unit_name + " says why");
  }
  if (const auto finding = judge_pid_file_itself(service, probe)) {
    return *finding;
  }
  // A unit on its way up or down, such as "activating", is left unjudged. This comes before the
  // pid file is compared, because a daemon still starting may not have written it yet.
  const bool settled_down = unit.active_state == "inactive" || unit.active_state == "failed";
  if (unit.active_state != "active" && !settled_down) {
    return cannot_tell(unit_name + " is " + unit.active_state, "look again once it has settled");
  }
  if (says_down(probe)) {
    if (settled_down) {
      return down("the next pass starts it");
    }
    // A start alone does nothing for a unit that is already active, hence the stop before it. This
    // must be asked before runs_without_pid_file, which takes it that something of the unit is
    // left.
    if (held_active_with_nothing_left(view)) {
      return down("systemd holds " + unit_name +
                  " active with nothing left of it, so the next pass stops the unit, then " +
                  "starts it");
    }
    return runs_without_pid_file(service, unit, probe);
  }
  if (settled_down) {
    return runs_outside(service, probe.pid, unit.active_state);
  }
  return judge_active_unit(service, unit, probe, pid_control_group);
}

Finding judge_init_script(const WatchedService& service, const InitView& view, const Probe& probe) {
  // Without a script only kCouldNotTell gets past this block, to be answered by
  // judge_pid_file_itself. Something at the path that counts as running but names no process is
  // reported as a service not on this host.
  if (!view.has_init_script) {
    const std::string fix = "install it, or its init script as " + view.init_script +
                            " (a link, if it has another name)";
    if (names_a_process(probe)) {
      return disagree("it runs, but without " + view.init_script + " its start, once it is down, " +
                          "answers \"unrecognized service\"",
                      fix);
    }
    if (probe.result != ProbeResult::kCouldNotTell) {
      return disagree(kNotOnThisHost, fix + "; or read its row's 1 as \"not on this host\"");
    }
  }
  if (const auto finding = judge_pid_file_itself(service, probe)) {
    return *finding;
  }
  if (says_down(probe)) {
    return down("the next pass starts it with " + std::string(service.start_command));
  }
  // There is no unit to compare with here, so a pid file that names a running process is all that
  // agreement takes.
  return agree();
}

Finding judge(const WatchedService& service, const Probe& probe, const InitView& view,
              const std::string& pid_control_group) {
  if (!view.systemd) {
    return judge_init_script(service, view, probe);
  }
  if (!view.unit) {
    return cannot_tell("systemd did not answer", "systemctl status " + unit_of(service));
  }
  return judge_unit(service, view, probe, pid_control_group);
}

// Whether the process the pid file names is one the unit does not follow
// as its main one, so that its control group tells.
bool needs_control_group(const Probe& probe, const InitView& view) {
  // A main pid of 0 differs from any pid named, so a unit without a main process has the group
  // looked up too. When the pids are equal judge_active_unit agrees before it reads the group, and
  // the lookup is spared.
  return view.unit && names_a_process(probe) && view.unit->main_pid != probe.pid;
}

}  // namespace

ServiceCheck check_service(const WatchedService& service, const Probe& probe, const InitView& view,
                           const std::string& pid_control_group) {
  const Finding finding = judge(service, probe, view, pid_control_group);
  return {finding.verdict, std::string(service.name) + ": " + std::string(service.pid_file) + ": " +
                               describe_pid_file(probe) + "; " + describe_init_side(service, view) +
                               "; " + finding.says};
}

std::string check_probe_lock_name(const WatchedService& service) {
  return "check-" + std::to_string(service.id) + ".lock";
}

int run_check(std::span<const WatchedService> services, const CheckWorld& world) {
  // Needs one view for each service, in the same order: views[i] is paired with services[i] below.
  const std::vector<InitView> views = world.view(services);
  bool all_agree = true;
  bool could_not_look = false;
  bool output_failed = false;
  for (std::size_t i = 0; i < services.size(); ++i) {
    const Probe probe = world.probe(services[i]);
    could_not_look = could_not_look || probe.result == ProbeResult::kCouldNotTell;
    const std::string control_group =
        needs_control_group(probe, views[i]) ? world.control_group_of(probe.pid) : "";
    const ServiceCheck check = check_service(services[i], probe, views[i], control_group);
    all_agree = all_agree && check.verdict == Verdict::kAgree;
    // The write stands first in the || so that it is done for every service; the other way round,
    // one failed write would skip the lines after it.
    output_failed = !world.console.out(check.line + "\n") || output_failed;
  }
  // The gravest outcome wins: lost output, then a pid file that could not be looked at, then any
  // verdict but kAgree. A "cannot tell" that comes from systemd's silence or an unsettled unit
  // does not set could_not_look, so by itself it gives kCheckFoundSomething. With no services at
  // all the result is kCheckAgrees.
  if (output_failed) {
    return kCheckOutputFailed;
  }
  if (could_not_look) {
    return kCheckCouldNotLook;
  }
  return all_agree ? kCheckAgrees : kCheckFoundSomething;
}

}  // namespace pidwarden
