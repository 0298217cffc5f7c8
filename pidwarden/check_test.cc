/*
 * Exercises the check at two levels. Hand-built Probe and InitView values go through check_service
 * row by row, and both the verdict and the whole line must match; run_check then goes over the
 * real table with a CheckWorld made of lambdas that record what they were asked. The builders at
 * the top start from a loaded, running unit, so that a row spells out only what differs from that.
 * In the second half the fixture's members are both the knobs and the records: a test sets the
 * knobs, calls run() once, then reads the records.
 */
#include "pidwarden/check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace pidwarden {
namespace {

// The table's services, by id.
const WatchedService& service(int id) {
  // Ids count from 1 in table order, so id 5 (mysql) is element 4. An id of 0 would become a huge
  // index once cast to the unsigned type, and at() throws on it instead of reading outside the
  // table.
  return kWatchedServices.at(static_cast<std::size_t>(id - 1));
}

// The result alone does not settle the wording. With kRunning and pid 0, `regular` false is told
// as "not a regular file" and `regular` true as "no pid in it"; both still count as running.
Probe pid_file(ProbeResult result, pid_t pid = 0, bool regular = true) {
  Probe probe{result, ""};
  probe.pid = pid;
  probe.regular_file = regular;
  return probe;
}
// With no file there is nothing regular to find, so the flag is turned off here against the
// builder's default.
Probe missing() { return pid_file(ProbeResult::kNoPidFile, 0, false); }
Probe live(pid_t pid) { return pid_file(ProbeResult::kRunning, pid); }
// The dead pid is kept, because the line quotes it: stale(77) must come out as "pid 77, stale (no
// such process)".
Probe stale(pid_t pid) { return pid_file(ProbeResult::kStalePid, pid); }

// A unit as systemctl show tells it.
struct Unit {
  // Left empty, it becomes the service's own unit name in under_systemd; a row sets it only for an
  // alias. Rows fill this struct with designated initializers, which must follow the order of
  // declaration, so moving a field breaks the rows that name it.
  std::string id{};
  std::string load_state = "loaded";
  std::string active_state = "active";
  std::string sub_state = "running";
  // 0 stands for a unit without a main process and is told as "no main pid".
  pid_t main_pid = 0;
  // Empty means that no process is left in the unit. This is what separates a unit held active
  // over nothing from one that still has processes.
  std::string control_group{};
  // Set for a unit made from an init script. The line then says "(from /etc/init.d/corvane)", and
  // the path is comparable with the view's init_script.
  std::string source_path{};
  // True makes the unit stay active after its processes have ended, which turns an otherwise
  // agreeing row into a disagreement.
  bool remain_after_exit = false;
  std::vector<std::string> drop_ins{};
};

// Gives the view that an answering systemd leads to: the unit's state is present and no_answer
// stays unset. A row for a systemd that gave no answer therefore cannot come from here and builds
// its view by hand.
InitView under_systemd(int id, const Unit& unit) {
  InitView view;
  view.systemd = true;
  view.init_script = "/etc/init.d/" + std::string(service(id).name);
  UnitState state;
  // The name systemd reports may differ from the one asked for. For id 5 with "mariadb.service"
  // the expected line reads "mysql.service = mariadb.service"; where both names are the same, only
  // one is printed.
  state.id = unit.id.empty() ? std::string(service(id).name) + ".service" : unit.id;
  state.load_state = unit.load_state;
  state.active_state = unit.active_state;
  state.sub_state = unit.sub_state;
  state.main_pid = unit.main_pid;
  state.control_group = unit.control_group;
  state.source_path = unit.source_path;
  state.remain_after_exit = unit.remain_after_exit;
  state.drop_ins = unit.drop_ins;
  view.unit = state;
  return view;
}
// The view of a host without systemd: no unit is set, so the pid file and `has_init_script` are
// all that a verdict can rest on.
InitView with_init_scripts(int id, bool has_init_script) {
  InitView view;
  view.init_script = "/etc/init.d/" + std::string(service(id).name);
  view.has_init_script = has_init_script;
  return view;
}

// Whether a unit lists its drop-in changes the advice for a missing pid file. The influxdb row
// lists it and is told to restart the unit; the mysql row lists none and is told to make the
// service keep its pid there.
const std::string kCorvaneDropIn = "/usr/lib/systemd/system/corvane.service.d/pidwarden.conf";
const std::string kInfluxDropIn = "/usr/lib/systemd/system/influxdb.service.d/pidwarden.conf";

struct CheckCase {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores,
  // and must be unique within its instantiation.
  const char* name;
  int id;
  Probe probe;
  InitView view;
  // Handed to check_service as it stands, since no lookup happens at this level. Rows whose pid is
  // the unit's main pid leave it empty, as run_check's callers would see it.
  std::string pid_control_group;
  Verdict verdict;
  // Compared as a whole, without a line feed at its end, so any change of wording in the check has
  // to be made here too.
  std::string line;
};

// One test body serves both instantiations below, one with systemd and one with init scripts, so
// the same two comparisons hold for either kind of host.
class CheckService : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckService, SaysWhatEachSideSaysAndWhetherTheyAgree) {
  const CheckCase& c = GetParam();
  const ServiceCheck check = check_service(service(c.id), c.probe, c.view, c.pid_control_group);
  // Neither comparison stops the test, so a row that gets both wrong shows the line, with its
  // stated reason, as well as the verdict.
  EXPECT_EQ(check.line, c.line);
  EXPECT_EQ(check.verdict, c.verdict);
}

// Several rows differ in one input that tips the verdict, and are best changed in pairs.
// "in_its_control_group" and "outlives_its_daemon" share all but remain_after_exit: false agrees,
// true disagrees. "held_active" has an empty control group, so the next pass can stop and start
// the unit and the verdict is kDown; "stale_while_held_with_processes" has a control group, so
// processes are left and it is kDisagree. "runs_outside_its_running_unit" and
// "names_another_process_of_the_unit" both name a pid other than the main one, and the pid's
// control group decides which of the two is said.
INSTANTIATE_TEST_SUITE_P(
    UnderSystemd, CheckService,
    ::testing::Values(
        CheckCase{"follows_its_daemon", 1, live(1234),
                  under_systemd(1, {.main_pid = 1234,
                                    .control_group = "/system.slice/corvane.service",
                                    .source_path = "/etc/init.d/corvane",
                                    .drop_ins = {kCorvaneDropIn}}),
                  "", Verdict::kAgree,
                  "corvane: /var/run/corvane.pid: pid 1234, running; corvane.service (from "
                  "/etc/init.d/corvane): active (running), main pid 1234; agree"},
        CheckCase{"an_alias", 5, live(950),
                  under_systemd(5, {.id = "mariadb.service", .main_pid = 950}), "",
                  Verdict::kAgree,
                  "mysql: /var/run/mysqld/mysqld.pid: pid 950, running; mysql.service = "
                  "mariadb.service: active (running), main pid 950; agree"},
        // Started before the drop-in gave it a pid file to read: it still
        // goes down with its processes.
        CheckCase{"in_its_control_group", 1, live(1234),
                  under_systemd(1, {.control_group = "/system.slice/corvane.service",
                                    .source_path = "/etc/init.d/corvane"}),
                  "/system.slice/corvane.service", Verdict::kAgree,
                  "corvane: /var/run/corvane.pid: pid 1234, running; corvane.service (from "
                  "/etc/init.d/corvane): active (running), no main pid; agree"},
        CheckCase{"killed", 1, stale(1234),
                  under_systemd(1, {.active_state = "failed",
                                    .sub_state = "failed",
                                    .source_path = "/etc/init.d/corvane"}),
                  "", Verdict::kDown,
                  "corvane: /var/run/corvane.pid: pid 1234, stale (no such process); "
                  "corvane.service (from /etc/init.d/corvane): failed (failed), no main pid; "
                  "down: the next pass starts it"},
        CheckCase{"held_active", 2, stale(77),
                  under_systemd(2, {.sub_state = "exited",
                                    .source_path = "/etc/init.d/corvaneFast",
                                    .remain_after_exit = true}),
                  "", Verdict::kDown,
                  "corvaneFast: /var/run/corvaneFast.pid: pid 77, stale (no such process); "
                  "corvaneFast.service (from /etc/init.d/corvaneFast): active (exited), no main "
                  "pid; down: systemd holds corvaneFast.service active with nothing left of it, "
                  "so the next pass stops the unit, then starts it"},
        CheckCase{"started_before_the_drop_in", 3, missing(),
                  under_systemd(3, {.main_pid = 812,
                                    .control_group = "/system.slice/influxdb.service",
                                    .drop_ins = {kInfluxDropIn}}),
                  "", Verdict::kDisagree,
                  "influxdb: /var/run/influxdb/influxd.pid: missing; influxdb.service: active "
                  "(running), main pid 812; disagree: influxdb.service runs (main pid 812) but "
                  "/var/run/influxdb/influxd.pid is missing, so every pass writes 1 for it and "
                  "its start does nothing; fix: systemctl restart influxdb.service at a quiet "
                  "moment: it was started before this package's drop-in, which keeps the pid "
                  "file, was loaded (or that drop-in failed: the unit's journal says)"},
        CheckCase{"keeps_no_pid_file", 5, missing(),
                  under_systemd(5, {.id = "mariadb.service", .main_pid = 950}), "",
                  Verdict::kDisagree,
                  "mysql: /var/run/mysqld/mysqld.pid: missing; mysql.service = mariadb.service: "
                  "active (running), main pid 950; disagree: mysql.service runs (main pid 950) "
                  "but /var/run/mysqld/mysqld.pid is missing, so every pass writes 1 for it and "
                  "its start does nothing; fix: make mysql keep its main pid in "
                  "/var/run/mysqld/mysqld.pid (pidwarden(8) says how this package does it for "
                  "its units)"},
        CheckCase{"stale_while_held_with_processes", 1, stale(1234),
                  under_systemd(1, {.sub_state = "exited",
                                    .control_group = "/system.slice/corvane.service",
                                    .source_path = "/etc/init.d/corvane",
                                    .remain_after_exit = true}),
                  "", Verdict::kDisagree,
                  "corvane: /var/run/corvane.pid: pid 1234, stale (no such process); "
                  "corvane.service (from /etc/init.d/corvane): active (exited), no main pid; "
                  "disagree: systemd holds corvane.service active (exited) with processes left "
                  "in it, so its start does nothing; fix: systemctl restart corvane.service at a "
                  "quiet moment"},
        CheckCase{"not_on_this_host", 4, missing(),
                  under_systemd(4, {.load_state = "not-found",
                                    .active_state = "inactive",
                                    .sub_state = "dead"}),
                  "", Verdict::kDisagree,
                  "grafana-server: /var/run/grafana-server.pid: missing; grafana-server.service: "
                  "not-found; disagree: no such service on this host, so every pass writes 1 for "
                  "it and its start fails (a start that counts as no failure); fix: install it, "
                  "or read its row's 1 as \"not on this host\""},
        CheckCase{"masked", 4, missing(),
                  under_systemd(4, {.load_state = "masked",
                                    .active_state = "inactive",
                                    .sub_state = "dead"}),
                  "", Verdict::kDisagree,
                  "grafana-server: /var/run/grafana-server.pid: missing; grafana-server.service: "
                  "masked; disagree: grafana-server.service is masked, so its start fails; fix: "
                  "systemctl unmask grafana-server.service"},
        CheckCase{"runs_outside_its_stopped_unit", 4, live(600),
                  under_systemd(4, {.active_state = "inactive", .sub_state = "dead"}), "",
                  Verdict::kDisagree,
                  "grafana-server: /var/run/grafana-server.pid: pid 600, running; "
                  "grafana-server.service: inactive (dead), no main pid; disagree: pid 600 runs "
                  "outside grafana-server.service, which is inactive (started by hand, or another "
                  "program has that number now), and the pass counts the service as running "
                  "whatever its unit does; fix: if pid 600 is grafana-server, end it and start it "
                  "with service grafana-server start"},
        CheckCase{"runs_outside_its_running_unit", 4, live(600),
                  under_systemd(4, {.main_pid = 700,
                                    .control_group = "/system.slice/grafana-server.service"}),
                  "/user.slice", Verdict::kDisagree,
                  "grafana-server: /var/run/grafana-server.pid: pid 600, running; "
                  "grafana-server.service: active (running), main pid 700; disagree: pid 600 runs "
                  "outside grafana-server.service, which is active (started by hand, or another "
                  "program has that number now), and the pass counts the service as running "
                  "whatever its unit does; fix: if pid 600 is grafana-server, end it and start it "
                  "with service grafana-server start"},
        CheckCase{"names_another_process_of_the_unit", 3, live(813),
                  under_systemd(3, {.main_pid = 812,
                                    .control_group = "/system.slice/influxdb.service"}),
                  "/system.slice/influxdb.service", Verdict::kDisagree,
                  "influxdb: /var/run/influxdb/influxd.pid: pid 813, running; influxdb.service: "
                  "active (running), main pid 812; disagree: /var/run/influxdb/influxd.pid names "
                  "pid 813, but the main process of influxdb.service is pid 812: should pid 813 "
                  "end while that one runs, the unit ignores its start; fix: make influxdb keep "
                  "its main process's pid there"},
        // The generator's own unit, before any drop-in: it would be held
        // active once the daemon dies.
        CheckCase{"outlives_its_daemon", 1, live(1234),
                  under_systemd(1, {.control_group = "/system.slice/corvane.service",
                                    .source_path = "/etc/init.d/corvane",
                                    .remain_after_exit = true}),
                  "/system.slice/corvane.service", Verdict::kDisagree,
                  "corvane: /var/run/corvane.pid: pid 1234, running; corvane.service (from "
                  "/etc/init.d/corvane): active (running), no main pid; disagree: "
                  "corvane.service stays active once its processes have ended "
                  "(RemainAfterExit=yes), so once pid 1234 is gone a pass has to stop the unit "
                  "first; fix: a drop-in with PIDFile=/var/run/corvane.pid and "
                  "RemainAfterExit=no (pidwarden(8)), then systemctl restart corvane.service at "
                  "a quiet moment"},
        CheckCase{"exited_while_its_daemon_runs", 1, live(1234),
                  under_systemd(1, {.sub_state = "exited", .source_path = "/etc/init.d/corvane"}),
                  "/system.slice/corvane.service", Verdict::kDisagree,
                  "corvane: /var/run/corvane.pid: pid 1234, running; corvane.service (from "
                  "/etc/init.d/corvane): active (exited), no main pid; disagree: systemd counts "
                  "the processes of corvane.service as ended (active, exited) while pid 1234 "
                  "runs, so once it is gone a pass has to stop the unit first; fix: systemctl "
                  "restart corvane.service at a quiet moment: it was started before its drop-in "
                  "was loaded"},
        CheckCase{"changing", 5, missing(),
                  under_systemd(5, {.id = "mariadb.service",
                                    .active_state = "activating",
                                    .sub_state = "start"}),
                  "", Verdict::kCannotTell,
                  "mysql: /var/run/mysqld/mysqld.pid: missing; mysql.service = mariadb.service: "
                  "activating (start), no main pid; cannot tell: mysql.service is activating; "
                  "fix: look again once it has settled"},
        CheckCase{"systemd_did_not_answer", 1, live(1234),
                  [] {
                    // Built in place because under_systemd always sets a unit, while this row
                    // needs a view that has none.
                    InitView view;
                    view.systemd = true;
                    view.init_script = "/etc/init.d/corvane";
                    // The reason is quoted in brackets in the line. The pid file's side is still
                    // told in full, but a live pid alone is not enough for kAgree.
                    view.no_answer = "systemctl show: exit status 1";
                    return view;
                  }(),
                  "", Verdict::kCannotTell,
                  "corvane: /var/run/corvane.pid: pid 1234, running; corvane.service: systemd did "
                  "not answer (systemctl show: exit status 1); cannot tell: systemd did not "
                  "answer; fix: systemctl status corvane.service"},
        CheckCase{"pid_file_not_looked_at", 3,
                  [] {
                    // The second member holds the reason, which the line repeats after "cannot be
                    // looked at:". pid_file() leaves that text empty, so this probe is made by
                    // hand. The unit runs with a main pid, yet the verdict stays kCannotTell.
                    Probe probe{ProbeResult::kCouldNotTell, "Too many open files"};
                    return probe;
                  }(),
                  under_systemd(3, {.main_pid = 812}), "", Verdict::kCannotTell,
                  "influxdb: /var/run/influxdb/influxd.pid: cannot be looked at: Too many open "
                  "files; influxdb.service: active (running), main pid 812; cannot tell: the pass "
                  "can neither judge nor start it; fix: whatever keeps root from reading it at "
                  "once (named above)"},
        CheckCase{"not_a_regular_file", 4, pid_file(ProbeResult::kRunning, 0, false),
                  under_systemd(4, {.active_state = "inactive", .sub_state = "dead"}), "",
                  Verdict::kDisagree,
                  "grafana-server: /var/run/grafana-server.pid: not a regular file (counts as "
                  "running); grafana-server.service: inactive (dead), no main pid; disagree: the "
                  "pass counts it as running whatever the service does; fix: remove it; "
                  "grafana-server must keep its pid there, a number in a file"},
        CheckCase{"no_pid_in_it", 2, pid_file(ProbeResult::kRunning, 0, true),
                  under_systemd(2, {.main_pid = 90}), "", Verdict::kDisagree,
                  "corvaneFast: /var/run/corvaneFast.pid: no pid in it (counts as running); "
                  "corvaneFast.service: active (running), main pid 90; disagree: the pass counts "
                  "it as running whatever the service does; fix: remove it; corvaneFast must "
                  "keep its pid there, a number in a file"}),
    [](const auto& info) { return std::string(info.param.name); });

// The four rows are the four pairings of a live or missing pid file with a present or absent init
// script. Only live with a script agrees, and only missing with a script is kDown. A live service
// without its script still disagrees, because its start would fail once it went down.
INSTANTIATE_TEST_SUITE_P(
    WithInitScripts, CheckService,
    ::testing::Values(
        CheckCase{"runs", 1, live(1234), with_init_scripts(1, true), "", Verdict::kAgree,
                  "corvane: /var/run/corvane.pid: pid 1234, running; /etc/init.d/corvane; agree"},
        CheckCase{"down", 1, missing(), with_init_scripts(1, true), "", Verdict::kDown,
                  "corvane: /var/run/corvane.pid: missing; /etc/init.d/corvane; down: the next "
                  "pass starts it with service corvane start"},
        CheckCase{"no_init_script", 5, missing(), with_init_scripts(5, false), "",
                  Verdict::kDisagree,
                  "mysql: /var/run/mysqld/mysqld.pid: missing; no /etc/init.d/mysql; disagree: no "
                  "such service on this host, so every pass writes 1 for it and its start fails "
                  "(a start that counts as no failure); fix: install it, or its init script as "
                  "/etc/init.d/mysql (a link, if it has another name); or read its row's 1 as "
                  "\"not on this host\""},
        CheckCase{"runs_without_its_init_script", 5, live(950), with_init_scripts(5, false), "",
                  Verdict::kDisagree,
                  "mysql: /var/run/mysqld/mysqld.pid: pid 950, running; no /etc/init.d/mysql; "
                  "disagree: it runs, but without /etc/init.d/mysql its start, once it is down, "
                  "answers \"unrecognized service\"; fix: install it, or its init script as "
                  "/etc/init.d/mysql (a link, if it has another name)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The whole check over the table: a line per service, in order, on standard
// output only; the init system asked once; a process's control group looked
// up only where the unit's main process is another.
class RunCheck : public ::testing::Test {
 protected:
  // Builds the world anew from the members and makes one check. The lambdas hold `this` and read
  // the knobs while run_check runs, so a test must set them before the call. The records are never
  // cleared, so a second call in the same test would add to the first one's.
  int run() {
    const CheckWorld world{
        [this](const WatchedService& s) {
          // Recorded before the held case is told apart, so a service whose probe is held counts
          // as probed too.
          probed_.emplace_back(s.name);
          if (s.id == held_id_) {
            return Probe{ProbeResult::kCouldNotTell, "held in the kernel for 2 s"};
          }
          // The pid is 100 plus the id, the same number main_pid_of_ gives by default, so with the
          // knobs untouched each pid file names its unit's main process.
          return live(static_cast<pid_t>(100 + s.id));
        },
        [this](std::span<const WatchedService> services) {
          // Counts calls, not services: one call for the whole table leaves it at 1.
          ++views_asked_;
          // One view per service, in the order given, as view_services returns them.
          std::vector<InitView> views(services.size());
          std::transform(services.begin(), services.end(), views.begin(),
                         [this](const WatchedService& s) {
                           // Only the main pid is set, so these units have no source path and
                           // their lines lack the "(from ...)" part that many rows above have.
                           return under_systemd(s.id, {.main_pid = main_pid_of_(s.id)});
                         });
          return views;
        },
        [this](pid_t pid) {
          control_groups_asked_.push_back(pid);
          // The units built above carry no control group, so this path matches none of them, and a
          // pid that is looked up counts as running outside its unit.
          return std::string("/elsewhere");
        },
        common::Console(
            "pidwarden",
            [this](std::string_view text) {
              // The text is kept before the result is given, so out_ holds what was written even
              // when the write is reported as failed.
              out_ += text;
              return out_works_;
            },
            [this](std::string_view text) {
              err_ += text;
              return true;
            }),
    };
    return run_check(kWatchedServices, world);
  }

  // A plain function pointer, so a replacement lambda must capture nothing. A result of 0 gives
  // that unit no main pid.
  pid_t (*main_pid_of_)(int id) = [](int id) { return static_cast<pid_t>(100 + id); };
  bool out_works_ = true;
  int held_id_ = 0;  // the service whose probe is held in the kernel; 0: none
  int views_asked_ = 0;
  std::vector<std::string> probed_;
  // Holds the pids in the order asked, so a lookup that was not needed shows up as an extra entry.
  std::vector<pid_t> control_groups_asked_;
  std::string out_;
  std::string err_;
};

TEST_F(RunCheck, AllFiveAgreeingExitsZero) {
  EXPECT_EQ(run(), kCheckAgrees);
  // Five services, one question to the init system: asking per service would make this 5.
  EXPECT_EQ(views_asked_, 1);
  EXPECT_EQ(probed_, (std::vector<std::string>{"corvane", "corvaneFast", "influxdb",
                                               "grafana-server", "mysql"}));
  // Each pid equals its unit's main pid, so there is no doubt a control group could settle.
  EXPECT_TRUE(control_groups_asked_.empty());
  // Compared in full to pin down the order of the lines and the line feed that run_check adds to
  // each, which ServiceCheck's own line does not have.
  EXPECT_EQ(out_,
            "corvane: /var/run/corvane.pid: pid 101, running; corvane.service: active (running), "
            "main pid 101; agree\n"
            "corvaneFast: /var/run/corvaneFast.pid: pid 102, running; corvaneFast.service: active "
            "(running), main pid 102; agree\n"
            "influxdb: /var/run/influxdb/influxd.pid: pid 103, running; influxdb.service: active "
            "(running), main pid 103; agree\n"
            "grafana-server: /var/run/grafana-server.pid: pid 104, running; "
            "grafana-server.service: active (running), main pid 104; agree\n"
            "mysql: /var/run/mysqld/mysqld.pid: pid 105, running; mysql.service: active "
            "(running), main pid 105; agree\n");
  EXPECT_EQ(err_, "");
}

TEST_F(RunCheck, OneThatDoesNotAgreeExitsOne) {
  // Only id 3, influxdb, loses its main pid; the other four keep 100 plus their id and still
  // agree, so one disagreement is enough for the exit status.
  main_pid_of_ = [](int id) { return static_cast<pid_t>(id == 3 ? 0 : 100 + id); };
  EXPECT_EQ(run(), kCheckFoundSomething);
  // 103 is influxdb's pid, 100 + 3. The other four are absent because their main pids already
  // match.
  EXPECT_EQ(control_groups_asked_, std::vector<pid_t>{103});
  // Only the start of the line is looked for, since the full wording of this disagreement is
  // pinned by the check_service rows.
  EXPECT_NE(out_.find("influxdb: /var/run/influxdb/influxd.pid: pid 103, running; "
                      "influxdb.service: active (running), no main pid; disagree: pid 103 runs "
                      "outside influxdb.service"),
            std::string::npos);
}

TEST_F(RunCheck, AFailedStandardOutputExits255) {
  out_works_ = false;
  EXPECT_EQ(run(), kCheckOutputFailed);
  // A failed output does not cut the check short: all five services are still probed.
  EXPECT_EQ(probed_.size(), 5U);
}

// A pid file that could not be looked at (its probe held in the kernel, say)
// is said on its line, the services after it are still probed, and the
// exit status says so over a disagreement, as a pass's does; a failed
// standard output comes first.
struct CheckStatusCase {
  const char* name;
  // 0 matches no service, as ids start at 1, so no probe is held in that row.
  int held_id;
  bool disagree;  // influxdb's unit has no main pid
  bool out_works;
  int status;
};

// TEST_P needs a fixture that also carries the parameter. RunCheck is a plain fixture used by the
// tests above, so the parameter interface is added here and not there.
class RunCheckStatus : public RunCheck, public ::testing::WithParamInterface<CheckStatusCase> {};

TEST_P(RunCheckStatus, IsTheFirstThatApplies) {
  // The knobs go in before run(), whose lambdas read them during the call.
  held_id_ = GetParam().held_id;
  out_works_ = GetParam().out_works;
  if (GetParam().disagree) {
    main_pid_of_ = [](int id) { return static_cast<pid_t>(id == 3 ? 0 : 100 + id); };
  }
  EXPECT_EQ(run(), GetParam().status);
  // Holds in each row, so a held probe, whether in the middle or last, keeps no other service from
  // being looked at.
  EXPECT_EQ(probed_.size(), 5U);
  // The text is checked only where corvaneFast is the held one; "held_last" holds mysql and would
  // not match. It holds in "held_and_no_output" as well, since the console's lambda keeps the text
  // it reports as failed.
  if (GetParam().held_id == 2) {
    EXPECT_NE(out_.find("corvaneFast: /var/run/corvaneFast.pid: cannot be looked at: held in the "
                        "kernel for 2 s; corvaneFast.service: active (running), main pid 102; "
                        "cannot tell: "),
              std::string::npos)
        << out_;
  }
}

// Together the rows fix the order 255, then 71, then 1. "held_and_disagreeing" has cause for both
// 71 and 1 and must give 71; "held_and_no_output" has cause for all three and must give 255.
// "held_last" shows that 71 does not depend on a later service being looked at.
INSTANTIATE_TEST_SUITE_P(
    Table, RunCheckStatus,
    ::testing::Values(CheckStatusCase{"held", 2, false, true, kCheckCouldNotLook},
                      CheckStatusCase{"held_and_disagreeing", 2, true, true, kCheckCouldNotLook},
                      CheckStatusCase{"held_and_no_output", 2, true, false, kCheckOutputFailed},
                      CheckStatusCase{"held_last", 5, false, true, kCheckCouldNotLook},
                      CheckStatusCase{"disagreeing", 0, true, true, kCheckFoundSomething}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pidwarden
