#include "pidwarden/pass.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "call_supervisor.h"
#include "common/lock_file.h"
#include "pidwarden/alarm_file.h"
#include "test_support.h"
#include "writer_test_support.h"

namespace pidwarden {
namespace {

namespace fs = std::filesystem;
using common::CommandResult;
using test_support::read_file;
using test_support::write_file;

CommandResult exited(int code) { return {CommandResult::Kind::kExited, code, ""}; }

// A pass over the real service table, with the pid files moved into a
// temporary directory and every contact with the outside world recorded.
class PassTest : public ::testing::Test {
 protected:
  PassTest() {
    for (std::size_t i = 0; i < kWatchedServices.size(); ++i) {
      pid_paths_[i] = temp_.file("service" + std::to_string(i + 1) + ".pid");
      services_[i] = kWatchedServices[i];
      services_[i].pid_file = pid_paths_[i];
    }
    fs::create_directory(temp_.file("csv"));
  }

  void mark_up(int id, const std::string& content = "100\n") { write_file(pid_path(id), content); }
  void mark_all_up() {
    for (int id = 1; id <= 5; ++id) {
      mark_up(id);
    }
  }
  [[nodiscard]] const std::string& pid_path(int id) const {
    return pid_paths_.at(static_cast<std::size_t>(id - 1));
  }

  PassWorld world() {
    auto start = [this](const std::string& line, common::CommandOutput output) {
      events_.push_back("run " + line +
                        (output == common::CommandOutput::kDevNull ? " >/dev/null" : ""));
      // What the alarm file held, and whether it was still open, while the
      // start command ran.
      file_during_runs_.push_back(fs::is_regular_file(alarm_path_) ? read_file(alarm_path_) : "");
      open_during_runs_.push_back(test_support::anyone_has_open(alarm_path_));
      if (++starts_ == stop_during_start_) {
        stop_ = SIGTERM;
      }
      const auto scripted = results_.find(line);
      return scripted != results_.end() ? scripted->second : exited(0);
    };
    auto out = [this](std::string_view text) {
      events_.push_back("out " + std::string(text));
      return ++console_lines_ < stdout_fails_from_;
    };
    auto err = [this](std::string_view text) {
      errors_ += text;
      return true;
    };
    auto init_view = [this](const WatchedService& service) {
      asked_.emplace_back(service.name);
      const auto scripted = views_.find(std::string(service.name));
      return scripted != views_.end() ? scripted->second : InitView{};
    };
    return {[this] { return next_ts_++; },
            start,
            common::Console("pidwarden", out, err),
            [this](pid_t pid) { return gone_.count(pid) > 0; },
            [this] {
              if (++stop_asked_ == stop_from_asking_) {
                stop_ = SIGTERM;
              }
              return stop_;
            },
            init_view,
            [this] { return boot_now_; }};
  }

  int run() {
    return run_pass({services_, alarm_path_, lock_dir_, alarm_deadline_, probe_deadline_}, world());
  }

  static std::string row(int id, int value, common::Timestamp ts) {
    return format_row(
        {id, value, ts, kWatchedServices.at(static_cast<std::size_t>(id - 1)).channel});
  }
  // The value column of the alarm rows, as one string such as "00010".
  [[nodiscard]] std::string values() const {
    std::string result;
    const std::string text = read_file(alarm_path_);
    for (std::size_t line = text.find('\n'); line != std::string::npos && line + 3 < text.size();
         line = text.find('\n', line + 1)) {
      result += text[text.find(',', line) + 1];
    }
    return result;
  }
  [[nodiscard]] std::vector<std::string> runs() const {
    std::vector<std::string> result;
    std::copy_if(events_.begin(), events_.end(), std::back_inserter(result),
                 [](const std::string& event) { return event.rfind("run ", 0) == 0; });
    return result;
  }

  test_support::TempDir temp_;
  std::array<std::string, 5> pid_paths_;
  std::array<WatchedService, 5> services_{};
  std::string alarm_path_ = temp_.file("csv/service_alarm.csv");
  std::string lock_dir_ = temp_.file("locks");
  std::chrono::milliseconds alarm_deadline_ = kAlarmDeadline;
  std::chrono::milliseconds probe_deadline_ = kProbeDeadline;

  common::Timestamp next_ts_ = 1700000000;
  std::chrono::milliseconds boot_now_{3600000};   // the clock since boot
  std::map<std::string, CommandResult> results_;  // by start command; else exit 0
  // The console line, counted from 1, whose write fails first.
  int stdout_fails_from_ = 1000;
  int console_lines_ = 0;
  int starts_ = 0;
  int stop_during_start_ = 0;  // counted from 1; 0: no stop
  int stop_ = 0;
  // The question "a stop yet?", counted from 1, from which the answer is
  // SIGTERM; 0: never.
  int stop_from_asking_ = 0;
  int stop_asked_ = 0;
  std::set<pid_t> gone_;
  std::map<std::string, InitView> views_;  // by service name; else nothing known

  std::vector<std::string> events_;
  std::vector<std::string> asked_;  // the services whose init view was asked for
  std::vector<std::string> file_during_runs_;
  std::vector<bool> open_during_runs_;
  std::string errors_;
};

TEST_F(PassTest, AllUpWritesFiveZeroRowsAndStartsNothing) {
  mark_all_up();
  write_file(alarm_path_, "stale rows of an older pass\n9,9,9\n");
  EXPECT_EQ(run(), kExitOk);
  EXPECT_EQ(read_file(alarm_path_), std::string(kAlarmHeader) + row(1, 0, 1700000000) +
                                        row(2, 0, 1700000001) + row(3, 0, 1700000002) +
                                        row(4, 0, 1700000003) + row(5, 0, 1700000004));
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(errors_, "");
}

TEST_F(PassTest, AllDownPrintsThenStartsEachInTableOrder) {
  EXPECT_EQ(run(), kExitOk);

  std::vector<std::string> expected;
  std::string rows = std::string(kAlarmHeader);
  for (int id = 1; id <= 5; ++id) {
    const WatchedService& service = kWatchedServices.at(static_cast<std::size_t>(id - 1));
    const common::Timestamp ts = 1700000000 + id - 1;
    expected.push_back("out " + console_line(service, ts));
    expected.push_back("run " + std::string(service.start_command));
    rows += row(id, 1, ts);
    // The row is in the file before the start, nothing of the file's is
    // kept open around it, and the rows of services not reached yet are not
    // there.
    EXPECT_EQ(file_during_runs_.at(static_cast<std::size_t>(id - 1)), rows);
    EXPECT_FALSE(open_during_runs_.at(static_cast<std::size_t>(id - 1)));
  }
  EXPECT_EQ(events_, expected);
  EXPECT_EQ(read_file(alarm_path_), rows);
  EXPECT_FALSE(test_support::anyone_has_open(alarm_path_));
  EXPECT_EQ(errors_, "");
}

TEST_F(PassTest, OnlyGrafanaDownMatchesTheDocumentedFile) {
  mark_all_up();
  fs::remove(pid_path(4));
  next_ts_ = 4102444800;  // past 2038: the whole time stamp is written
  EXPECT_EQ(run(), kExitOk);
  EXPECT_EQ(read_file(alarm_path_),
            "#id,value,fmt,ts,blockname,dev,chn\n"
            "1,0,1,4102444800,PRI_SER,IO,CORVANE_RESTART\n"
            "2,0,1,4102444801,PRI_SER,IO,CORVANEFAST_RESTART\n"
            "3,0,1,4102444802,PRI_SER,IO,INFLUXDB_RESTART\n"
            "4,1,1,4102444803,PRI_SER,IO,GRAFANA_RESTART\n"
            "5,0,1,4102444804,PRI_SER,IO,MYSQL_RESTART\n");
  EXPECT_EQ(events_,
            (std::vector<std::string>{"out grafana-server service restart at "
                                      "---------------------------------------- 4102444803 \n",
                                      "run service grafana-server start"}));
}

TEST_F(PassTest, StalePidFileIsRestartedLivePidIsNot) {
  mark_all_up();
  mark_up(2, "4242\n");
  mark_up(3, "4343\n");
  gone_ = {4242};
  EXPECT_EQ(run(), kExitOk);
  EXPECT_EQ(runs(), std::vector<std::string>{"run service corvaneFast start"});
  EXPECT_EQ(values(), "01000");
}

// A start that does not succeed changes nothing in the pass (its row says
// a start was tried, every other service is still handled), but it is named
// on standard error and the exit status says so.
TEST_F(PassTest, FailedStartsAreNamedAndTheExitStatusSaysSo) {
  mark_all_up();
  fs::remove(pid_path(2));
  fs::remove(pid_path(4));
  fs::remove(pid_path(5));
  results_ = {{"service grafana-server start", exited(3)},
              {"service mysql start", CommandResult::not_started("cannot start /bin/sh", EAGAIN)}};
  EXPECT_EQ(run(), kExitStartFailed);
  EXPECT_EQ(runs(), (std::vector<std::string>{"run service corvaneFast start",
                                              "run service grafana-server start",
                                              "run service mysql start"}));
  EXPECT_EQ(values(), "01011");
  EXPECT_EQ(errors_,
            "pidwarden: service grafana-server start: exit status 3\n"
            "pidwarden: service mysql start: cannot start /bin/sh: Resource temporarily "
            "unavailable\n");
}

// What systemd says of a unit, as a view of the init system.
InitView systemd_view(const std::string& name, UnitState unit) {
  InitView view;
  view.systemd = true;
  view.init_script = "/etc/init.d/" + name;
  if (unit.id.empty()) {
    unit.id = name + ".service";
  }
  view.unit = std::move(unit);
  return view;
}
// corvane.service as systemd-sysv-generator made it from the init script,
// its daemon dead: active (exited), its control group gone.
UnitState held_active() {
  UnitState unit;
  unit.load_state = "loaded";
  unit.active_state = "active";
  unit.sub_state = "exited";
  unit.source_path = "/etc/init.d/corvane";
  unit.remain_after_exit = true;
  return unit;
}

// The init system is asked only about a service found down, so that a pass
// with all five up costs what it did.
TEST_F(PassTest, OnlyAServiceFoundDownIsLookedUpInTheInitSystem) {
  mark_all_up();
  fs::remove(pid_path(4));
  EXPECT_EQ(run(), kExitOk);
  EXPECT_EQ(asked_, std::vector<std::string>{"grafana-server"});
}

// systemd ignores a start of a unit it holds active; nothing of it is left
// to stop, so stopping it first stops nothing that runs.
TEST_F(PassTest, AUnitHeldActiveWithNothingLeftIsStoppedBeforeItsStart) {
  mark_all_up();
  fs::remove(pid_path(1));
  views_["corvane"] = systemd_view("corvane", held_active());
  EXPECT_EQ(run(), kExitOk);
  EXPECT_EQ(runs(), (std::vector<std::string>{"run systemctl stop corvane.service",
                                              "run service corvane start"}));
  EXPECT_EQ(values(), "10000");
  EXPECT_EQ(errors_,
            "pidwarden: corvane.service, made from /etc/init.d/corvane, is held active with "
            "nothing left of it (active, exited), and systemd would ignore its start: systemctl "
            "stop corvane.service first\n");
}

TEST_F(PassTest, AFailedStopOfAHeldUnitIsAFailedStartButTheStartStillRuns) {
  mark_all_up();
  fs::remove(pid_path(1));
  views_["corvane"] = systemd_view("corvane", held_active());
  results_ = {{"systemctl stop corvane.service", exited(1)}};
  EXPECT_EQ(run(), kExitStartFailed);
  EXPECT_EQ(runs(), (std::vector<std::string>{"run systemctl stop corvane.service",
                                              "run service corvane start"}));
  EXPECT_NE(errors_.find("pidwarden: systemctl stop corvane.service: exit status 1\n"),
            std::string::npos);
}

// What is not stopped: a unit with processes left in it, one not made from
// the service's init script (its own author chose RemainAfterExit=), one
// that is not active.
TEST_F(PassTest, OnlyAUnitMadeFromTheInitScriptWithNothingLeftIsStopped) {
  UnitState with_processes = held_active();
  with_processes.control_group = "/system.slice/corvane.service";
  UnitState native = held_active();
  native.source_path = "";
  UnitState failed = held_active();
  failed.active_state = "failed";
  failed.sub_state = "failed";
  for (const UnitState& unit : {with_processes, native, failed}) {
    events_.clear();
    errors_.clear();
    mark_all_up();
    fs::remove(pid_path(1));
    views_["corvane"] = systemd_view("corvane", unit);
    EXPECT_EQ(run(), kExitOk);
    EXPECT_EQ(runs(), std::vector<std::string>{"run service corvane start"});
    EXPECT_EQ(errors_, "");
  }
}

// A service the host does not have (Grafana run elsewhere): its row says 1
// and its start is tried every pass, as the format has it, and its failure
// is said as what it is, which is no failed start.
struct AbsentCase {
  const char* name;
  InitView view;
  CommandResult start;
  int exit_status;
  const char* error;
};

InitView init_scripts_view(const std::string& name, bool has_init_script) {
  InitView view;
  view.init_script = "/etc/init.d/" + name;
  view.has_init_script = has_init_script;
  return view;
}
UnitState not_found() {
  UnitState unit;
  unit.load_state = "not-found";
  unit.active_state = "inactive";
  unit.sub_state = "dead";
  return unit;
}
UnitState loaded_failed() {
  UnitState unit;
  unit.load_state = "loaded";
  unit.active_state = "failed";
  unit.sub_state = "failed";
  return unit;
}

class AbsentService : public PassTest, public ::testing::WithParamInterface<AbsentCase> {};

TEST_P(AbsentService, IsStartedInVainWithoutFailingThePass) {
  const AbsentCase& c = GetParam();
  mark_all_up();
  fs::remove(pid_path(4));
  views_["grafana-server"] = c.view;
  results_ = {{"service grafana-server start", c.start}};
  EXPECT_EQ(run(), c.exit_status);
  EXPECT_EQ(runs(), std::vector<std::string>{"run service grafana-server start"});
  EXPECT_EQ(values(), "00010");
  EXPECT_EQ(errors_, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AbsentService,
    ::testing::Values(
        AbsentCase{"no_unit", systemd_view("grafana-server", not_found()), exited(5), kExitOk,
                   "pidwarden: service grafana-server start: exit status 5; grafana-server.service "
                   "not found: not on this host, so no failed start\n"},
        AbsentCase{"no_init_script", init_scripts_view("grafana-server", false), exited(1), kExitOk,
                   "pidwarden: service grafana-server start: exit status 1; no "
                   "/etc/init.d/grafana-server: not on this host, so no failed start\n"},
        // Should it start after all (installed meanwhile), all is well.
        AbsentCase{"no_unit_but_started", systemd_view("grafana-server", not_found()), exited(0),
                   kExitOk, ""},
        AbsentCase{"unit_there", systemd_view("grafana-server", loaded_failed()), exited(1),
                   kExitStartFailed, "pidwarden: service grafana-server start: exit status 1\n"},
        AbsentCase{"init_script_there", init_scripts_view("grafana-server", true), exited(1),
                   kExitStartFailed, "pidwarden: service grafana-server start: exit status 1\n"},
        AbsentCase{"systemd_did_not_answer",
                   [] {
                     InitView view;
                     view.systemd = true;
                     view.init_script = "/etc/init.d/grafana-server";
                     view.no_answer = "systemctl show: exit status 1";
                     return view;
                   }(),
                   exited(5), kExitStartFailed,
                   "pidwarden: service grafana-server start: exit status 5\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A pid file that cannot be looked at says nothing about its service: it is
// not started, its row says nothing was, and the pass says it could not tell.
TEST_F(PassTest, APidFileThatCannotBeLookedAtStartsNothing) {
  mark_all_up();
  pid_paths_[2] = temp_.file(std::string(300, 'x'));  // too long a name: ENAMETOOLONG
  services_[2].pid_file = pid_paths_[2];
  EXPECT_EQ(run(), kExitCouldNotTell);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(values(), "00000");
  EXPECT_EQ(errors_, "pidwarden: " + pid_paths_[2] +
                         ": File name too long; influxdb not judged, not started\n");
}

// A stop signal during a start: that start runs its course, the services
// left are probed and get their rows, nothing more is started.
TEST_F(PassTest, AStopDuringAStartLetsItFinishAndStartsNothingMore) {
  mark_up(3);
  stop_during_start_ = 2;
  EXPECT_EQ(run(), kExitStoppedBase + SIGTERM);
  EXPECT_EQ(runs(), (std::vector<std::string>{"run service corvane start",
                                              "run service corvaneFast start"}));
  EXPECT_EQ(values(), "11000");
  EXPECT_EQ(errors_,
            "pidwarden: stopped by SIGTERM; every service probed, not started: grafana-server "
            "mysql\n");
}

// A stop is a stop, whatever the pass was waiting for when it came: for
// the row to be in the file (the web user slowing it), for what the init
// system says, or for a held unit's stop. Nothing more starts; the row
// stays as it was written.
struct StopWhileWaitingCase {
  const char* name;
  int asking;  // the question "a stop yet?" from which the answer is SIGTERM
  std::vector<std::string> runs;
};

class PassStopWhileWaiting : public PassTest,
                             public ::testing::WithParamInterface<StopWhileWaitingCase> {};

TEST_P(PassStopWhileWaiting, StartsNothingMore) {
  mark_all_up();
  fs::remove(pid_path(2));
  UnitState held = held_active();
  held.source_path = "/etc/init.d/corvaneFast";
  views_["corvaneFast"] = systemd_view("corvaneFast", held);
  stop_from_asking_ = GetParam().asking;
  EXPECT_EQ(run(), kExitStoppedBase + SIGTERM);
  EXPECT_EQ(runs(), GetParam().runs);
  EXPECT_EQ(values(), "01000");
  EXPECT_EQ(
      std::count(events_.begin(), events_.end(), "out " + console_line(services_[1], 1700000001)),
      0);
  EXPECT_NE(errors_.find("pidwarden: stopped by SIGTERM; every service probed, not started: "
                         "corvaneFast\n"),
            std::string::npos)
      << errors_;
}

// The questions: one for corvaneFast's row (a service up asks none), then,
// for its start, once its row is in the file, once systemd has said what it
// holds, once the held unit is stopped.
INSTANTIATE_TEST_SUITE_P(Table, PassStopWhileWaiting,
                         ::testing::Values(StopWhileWaitingCase{"for_the_row", 2, {}},
                                           StopWhileWaitingCase{"for_the_init_system", 3, {}},
                                           StopWhileWaitingCase{
                                               "for_the_held_units_stop",
                                               4,
                                               {"run systemctl stop corvaneFast.service"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A start that a stop ended may leave a daemon that left its session and
// writes its pid file later: until the mark it left runs out, a later pass
// that finds the service down does not start it beside that daemon, and
// says so, as for a pid file it could not look at. A start that ended by
// itself leaves no mark; nor does a mark of an earlier boot (further ahead
// than a mark is ever made) keep a start from running.
struct StartMarkCase {
  const char* name;
  CommandResult::Ended ended;       // how the stopped pass's start of corvane ended
  std::chrono::milliseconds later;  // from that start to the next pass
  bool stale;                       // the next pass finds a stale pid file, not none
  bool started;                     // whether the next pass starts corvane
};

class PassAfterAStop : public PassTest, public ::testing::WithParamInterface<StartMarkCase> {};

TEST_P(PassAfterAStop, StartsAServiceAgainOnlyOnceItsStartCanNoLongerBeComingUp) {
  const StartMarkCase& c = GetParam();
  mark_all_up();
  fs::remove(pid_path(1));
  CommandResult ended = exited(0);
  ended.ended = c.ended;
  results_["service corvane start"] = ended;
  stop_during_start_ = 1;
  EXPECT_EQ(run(), kExitStoppedBase + SIGTERM);
  EXPECT_EQ(values(), "10000");

  stop_ = 0;
  stop_during_start_ = 0;
  events_.clear();
  errors_.clear();
  results_.clear();
  boot_now_ += c.later;
  if (c.stale) {
    mark_up(1, "4242\n");
    gone_.insert(4242);
  }
  const int status = run();
  if (c.started) {
    EXPECT_EQ(status, kExitOk);
    EXPECT_EQ(values(), "10000");
    EXPECT_EQ(runs(), std::vector<std::string>{"run service corvane start"});
    EXPECT_EQ(errors_, "");
  } else {
    EXPECT_EQ(status, kExitCouldNotTell);
    EXPECT_EQ(values(), "00000");
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(errors_, "pidwarden: " + pid_path(1) + ": " +
                           (c.stale ? "names a process that is gone" : "not there") +
                           ", but the start of corvane that a stop ended less than 30 s ago may "
                           "still write it (its daemon may have left that start's session "
                           "first); corvane not judged, not started\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PassAfterAStop,
    ::testing::Values(StartMarkCase{"at_once", CommandResult::Ended::kByStop,
                                    std::chrono::milliseconds(0), false, false},
                      StartMarkCase{"just_before_it_runs_out", CommandResult::Ended::kByStop,
                                    std::chrono::milliseconds(29999), false, false},
                      StartMarkCase{"a_stale_pid_file_meanwhile", CommandResult::Ended::kByStop,
                                    std::chrono::seconds(10), true, false},
                      StartMarkCase{"once_it_has_run_out", CommandResult::Ended::kByStop,
                                    std::chrono::seconds(30), false, true},
                      StartMarkCase{"a_mark_of_an_earlier_boot", CommandResult::Ended::kByStop,
                                    -std::chrono::milliseconds(3599000), false, true},
                      StartMarkCase{"a_start_that_ended_by_itself", CommandResult::Ended::kNot,
                                    std::chrono::milliseconds(0), false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PassTest, AStopBeforeAnyStartStillWritesEveryRow) {
  mark_all_up();
  stop_ = SIGINT;
  EXPECT_EQ(run(), kExitStoppedBase + SIGINT);
  EXPECT_EQ(values(), "00000");
  EXPECT_EQ(errors_, "pidwarden: stopped by SIGINT; every service probed, none left to start\n");
}

// The main job goes on: every service is still probed and started, one line
// on stderr names the file and the reason, and the exit status says so.
// (The kinds of file refused at the path are alarm_file_test's.)
TEST_F(PassTest, AFailingAlarmFileStillStartsEveryServiceAndExitsOne) {
  write_file(temp_.file("target"), "keep\n");
  fs::create_symlink(temp_.file("target"), alarm_path_);
  EXPECT_EQ(run(), kExitAlarmFileFailed);
  EXPECT_EQ(runs().size(), 5U);
  EXPECT_EQ(errors_,
            "pidwarden: " + alarm_path_ + ": a symbolic link, not a regular file; left as it is\n");
  EXPECT_EQ(read_file(temp_.file("target")), "keep\n");
}

// A full disk under the csv directory: every service is still probed and
// started, the failed write is named in one line, and the exit status says
// so, as a failed start is told.
TEST_F(PassTest, AnAlarmRowThatCannotBeWrittenIsNamedAndTheExitStatusSaysSo) {
  mark_all_up();
  fs::remove(pid_path(2));
  fs::remove(pid_path(4));
  EXPECT_TRUE(test_support::in_child_process([this] {
    int writes = 0;
    const bool supervised = test_support::supervise_system_call(
        SYS_write, [this, &writes](const test_support::SupervisedCall& call) {
          // The writer's new files, beside the alarm file: its header alone,
          // then rows 1 and 2 before corvaneFast's start, then rows 1 to 4.
          return test_support::path_of_descriptor(call.pid, call.args[0])
                             .starts_with(temp_.file("csv/.service_alarm.csv.")) &&
                         ++writes == 3
                     ? std::optional<long>(-ENOSPC)
                     : std::nullopt;
        });
    EXPECT_EQ(run(), kExitAlarmFileFailed);
    EXPECT_EQ(runs(), (std::vector<std::string>{"run service corvaneFast start",
                                                "run service grafana-server start"}));
    EXPECT_EQ(errors_, "pidwarden: " + alarm_path_ +
                           ": cannot write a row: No space left on device; the rows after it are "
                           "not written\n");
    EXPECT_EQ(read_file(alarm_path_),
              std::string(kAlarmHeader) + row(1, 0, 1700000000) + row(2, 1, 1700000001));
    return supervised && !::testing::Test::HasFailure();
  }));
}

// The web tree's user holds the alarm file's inode lock for good (a write
// into it from a page of his own FUSE file that never comes): every service
// is still probed and started, and the pass ends after one deadline, the
// file named in one line.
TEST_F(PassTest, AnAlarmFileHeldInTheKernelStillStartsEveryServiceAndExitsOne) {
  SKIP_UNLESS_ROOT("for the holder's userfaultfd");
  mark_all_up();
  fs::remove(pid_path(2));
  fs::remove(pid_path(5));
  write_file(alarm_path_, "the web user's own\n");
  test_support::HeldFile held(alarm_path_);
  alarm_deadline_ = std::chrono::milliseconds(300);
  EXPECT_EQ(run(), kExitAlarmFileFailed);
  EXPECT_EQ(runs(),
            (std::vector<std::string>{"run service corvaneFast start", "run service mysql start"}));
  EXPECT_EQ(errors_, "pidwarden: " + alarm_path_ +
                         ": held in the kernel for 0.3 s (another process may hold the file or "
                         "its directory); its writer is left to end when the kernel lets it go, "
                         "and nothing more is written this pass\n");
}

// The mysql account removes its pid file and holds its own directory: the
// probe waits in the kernel. mysql counts as "could not tell", every other
// service is still probed and started, the pass ends within the probe's
// deadline, and the next pass is not refused: it says at once that the
// earlier probe is still held there.
TEST_F(PassTest, AServiceDirectoryHeldInTheKernelCannotTellAndHoldsNoOtherPass) {
  SKIP_UNLESS_ROOT("for the holder's userfaultfd");
  mark_all_up();
  fs::remove(pid_path(2));
  const std::string held_dir = temp_.file("mysqld");
  fs::create_directory(held_dir);
  pid_paths_[4] = held_dir + "/mysqld.pid";
  services_[4].pid_file = pid_paths_[4];
  test_support::HeldDirectory held(held_dir);
  probe_deadline_ = std::chrono::milliseconds(300);
  EXPECT_EQ(run(), kExitCouldNotTell);
  EXPECT_EQ(runs(), (std::vector<std::string>{"run service corvaneFast start"}));
  EXPECT_EQ(errors_, "pidwarden: " + pid_paths_[4] +
                         ": held in the kernel for 0.3 s (another process may hold a directory "
                         "on the way); its probe is left to end when the kernel lets it go; "
                         "mysql not judged, not started\n");
  EXPECT_EQ(values(), "01000");

  errors_.clear();
  probe_deadline_ = std::chrono::minutes(10);
  EXPECT_EQ(run(), kExitCouldNotTell);
  EXPECT_EQ(errors_, "pidwarden: " + pid_paths_[4] + ": " + std::string(kProbeStillHeld) +
                         "; mysql not judged, not started\n");
  EXPECT_EQ(runs(), (std::vector<std::string>{"run service corvaneFast start",
                                              "run service corvaneFast start"}));
}

// An init script that prints before it starts its daemon would die of a
// broken standard output: once a console line has failed, the starts from
// that one on get /dev/null instead.
TEST_F(PassTest, BrokenStdoutStillStartsEverythingQuietlyAndExits255) {
  stdout_fails_from_ = 2;
  EXPECT_EQ(run(), kExitOutputFailed);
  EXPECT_EQ(runs(), (std::vector<std::string>{"run service corvane start",
                                              "run service corvaneFast start >/dev/null",
                                              "run service influxdb start >/dev/null",
                                              "run service grafana-server start >/dev/null",
                                              "run service mysql start >/dev/null"}));
}

struct OutcomeCase {
  const char* name;
  PassOutcome outcome;
  int exit_status;
};

class ExitStatus : public ::testing::TestWithParam<OutcomeCase> {};

// The first that applies: a stop, standard output, the alarm file, a pid
// file not looked at, a failed start.
TEST_P(ExitStatus, IsTheFirstThatApplies) {
  EXPECT_EQ(GetParam().outcome.exit_status(), GetParam().exit_status);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExitStatus,
    ::testing::Values(OutcomeCase{"nothing", {}, 0},
                      OutcomeCase{"start_failed", {0, false, false, false, true}, 69},
                      OutcomeCase{"could_not_tell", {0, false, false, true, true}, 71},
                      OutcomeCase{"alarm_file", {0, false, true, true, true}, 1},
                      OutcomeCase{"output", {0, true, true, true, true}, 255},
                      OutcomeCase{"stopped", {SIGHUP, true, true, true, true}, 129}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PassTest, SecondPassWhileOneRunsTouchesNothing) {
  write_file(alarm_path_, "the running pass's rows\n");
  fs::create_directory(lock_dir_);
  fs::permissions(lock_dir_, fs::perms::owner_all);
  const common::LockFile running = common::LockFile::try_take(lock_dir_ + "/pidwarden.lock");
  ASSERT_EQ(running.state(), common::LockFile::State::kHeld);

  EXPECT_EQ(run(), kExitAnotherPass);
  EXPECT_EQ(errors_, "pidwarden: another pass is running\n");
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(read_file(alarm_path_), "the running pass's rows\n");
}

// The first pass makes the locks' directory, root's alone; later ones find
// it. Its locks are the only names in it, and the probes' are let go of.
TEST_F(PassTest, MakesTheLocksDirectoryOfItsOwnAndKeepsItsLocksThere) {
  mark_all_up();
  fs::remove(pid_path(3));
  ASSERT_EQ(run(), kExitOk);
  ASSERT_EQ(run(), kExitOk);
  struct stat info {};
  ASSERT_EQ(::stat(lock_dir_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0700U);
  EXPECT_EQ(info.st_uid, ::geteuid());
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(lock_dir_)) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names,
            (std::set<std::string>{"alarm.lock", "pidwarden.lock", "probe-1.lock", "probe-2.lock",
                                   "probe-3.lock", "probe-4.lock", "probe-5.lock"}));
  for (const std::string& name : names) {
    EXPECT_EQ(common::LockFile::try_take(lock_dir_ + "/" + name).state(),
              common::LockFile::State::kHeld)
        << name;
  }
  EXPECT_EQ(runs(),
            (std::vector<std::string>{"run service influxdb start", "run service influxdb start"}));
}

struct LockDirCase {
  const char* name;
  // Where the locks' directory is, in the test's directory.
  const char* where;
  // Makes what stands at its path; returns the reason the pass gives.
  std::function<std::string(const std::string& path)> make;
};

class PassLockDir : public PassTest, public ::testing::WithParamInterface<LockDirCase> {};

// Without its lock a pass could run beside another: where the locks'
// directory cannot be had, or is not root's alone, nothing is probed,
// written or started, and the pass stands aside as it does for one at work.
TEST_P(PassLockDir, NotOursAloneOrMissingMeansNoPass) {
  write_file(alarm_path_, "the last pass's rows\n");
  lock_dir_ = temp_.file(GetParam().where);
  const std::string reason = GetParam().make(lock_dir_);
  EXPECT_EQ(run(), kExitAnotherPass);
  EXPECT_EQ(errors_, "pidwarden: " + lock_dir_ + ": " + reason + "; no pass without its lock\n");
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(read_file(alarm_path_), "the last pass's rows\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, PassLockDir,
    ::testing::Values(LockDirCase{"no_directory_above", "no-such-dir/locks",
                                  [](const std::string& /*path*/) {
                                    return std::string("No such file or directory");
                                  }},
                      LockDirCase{
                          "others_may_enter", "locks",
                          [](const std::string& path) {
                            fs::create_directory(path);
                            fs::permissions(path, fs::perms::owner_all | fs::perms::others_exec);
                            return "a directory of uid " + std::to_string(::geteuid()) +
                                   " with mode 0701, not a directory that only root can enter";
                          }},
                      LockDirCase{"a_file", "locks",
                                  [](const std::string& path) {
                                    write_file(path, "");
                                    return std::string("Not a directory");
                                  }},
                      LockDirCase{"a_link", "locks",
                                  [](const std::string& path) {
                                    fs::create_directory(path + "-elsewhere");
                                    fs::permissions(path + "-elsewhere", fs::perms::owner_all);
                                    fs::create_symlink(path + "-elsewhere", path);
                                    return std::string("Not a directory");
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pidwarden
