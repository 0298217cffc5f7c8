/*
 * Checks how the text of systemctl show becomes one view per watched service, and what is then
 * concluded from a view. The parser gets fixed text, while view_services gets a faked world that
 * records what it was asked and gives back a prepared answer, so these tests run no command and
 * depend on no init system of the host. The judgements on a view start from one held unit and
 * alter a field or two of it per case. The last table takes control groups out of /proc/PID/cgroup
 * text.
 */
#include "pidwarden/init_system.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace pidwarden {
namespace {

using common::CommandResult;

// What systemd 252 answered, in a container, for four units in one go: a
// unit made from an init script, a native one, one that is not there, and
// an alias. systemctl prints the properties in an order of its own.
constexpr const char* kFourUnits =
    "MainPID=497\n"
    "ControlGroup=/system.slice/corvane.service\n"
    "Id=corvane.service\n"
    "LoadState=loaded\n"
    "ActiveState=active\n"
    "SubState=running\n"
    "SourcePath=/etc/init.d/corvane\n"
    "RemainAfterExit=no\n"
    "DropInPaths=/usr/lib/systemd/system/corvane.service.d/pidwarden.conf "
    "/run/systemd/system/corvane.service.d/test.conf\n"
    "\n"
    "MainPID=0\n"
    "ControlGroup=\n"
    "Id=influxdb.service\n"
    "LoadState=loaded\n"
    "ActiveState=failed\n"
    "SubState=failed\n"
    "SourcePath=\n"
    "RemainAfterExit=no\n"
    "DropInPaths=\n"
    "\n"
    "MainPID=0\n"
    "ControlGroup=\n"
    "Id=nothere.service\n"
    "LoadState=not-found\n"
    "ActiveState=inactive\n"
    "SubState=dead\n"
    "SourcePath=\n"
    "RemainAfterExit=no\n"
    "DropInPaths=\n"
    "\n"
    "MainPID=950\n"
    "ControlGroup=/system.slice/mariadb.service\n"
    "Id=mariadb.service\n"
    "LoadState=loaded\n"
    "ActiveState=active\n"
    "SubState=running\n"
    "RemainAfterExit=yes\n";

// The blocks differ on purpose: empty values must give empty fields, and the last block has no
// SourcePath or DropInPaths line at all and no empty line after it, so the end of the text has to
// close it.
TEST(ParseUnitStates, ReadsEachUnitsBlockInOrder) {
  const std::vector<UnitState> units = parse_unit_states(kFourUnits);
  ASSERT_EQ(units.size(), 4U);
  EXPECT_EQ(units[0].id, "corvane.service");
  EXPECT_EQ(units[0].main_pid, 497);
  EXPECT_EQ(units[0].control_group, "/system.slice/corvane.service");
  EXPECT_EQ(units[0].source_path, "/etc/init.d/corvane");
  EXPECT_EQ(units[0].active_state, "active");
  EXPECT_EQ(units[0].sub_state, "running");
  EXPECT_FALSE(units[0].remain_after_exit);
  // DropInPaths holds several paths on one line, parted by spaces; each becomes an element, in the
  // order printed.
  EXPECT_EQ(units[0].drop_ins,
            (std::vector<std::string>{"/usr/lib/systemd/system/corvane.service.d/pidwarden.conf",
                                      "/run/systemd/system/corvane.service.d/test.conf"}));
  EXPECT_EQ(units[1].active_state, "failed");
  EXPECT_EQ(units[1].main_pid, 0);
  EXPECT_EQ(units[1].control_group, "");
  EXPECT_TRUE(units[1].drop_ins.empty());
  EXPECT_EQ(units[2].load_state, "not-found");
  // The unit's own name is kept even where it was asked for by an alias, so an id need not equal
  // the name on the command line.
  EXPECT_EQ(units[3].id, "mariadb.service");
  EXPECT_TRUE(units[3].remain_after_exit);
}

// A unit begins with a Name=value line, not with an empty one. An error message without "="
// therefore makes no unit, and doubled empty lines between two blocks do not add a third.
TEST(ParseUnitStates, TakesNoBlankLinesForUnitsAndNoLineWithoutAValue) {
  EXPECT_TRUE(parse_unit_states("").empty());
  EXPECT_TRUE(parse_unit_states("\n\nFailed to connect to bus\n").empty());
  const std::vector<UnitState> units = parse_unit_states("\n\nId=a.service\n\n\nId=b.service");
  ASSERT_EQ(units.size(), 2U);
  EXPECT_EQ(units[1].id, "b.service");
}

// Two watched services, as the table has them.
constexpr std::array<WatchedService, 2> kTwo{{
    {1, "corvane", "/var/run/corvane.pid", "CORVANE_RESTART", "", "service corvane start"},
    {5, "mysql", "/var/run/mysqld/mysqld.pid", "MYSQL_RESTART", "", "service mysql start"},
}};

// Stands in for the host: systemd_ and answer_ are what it says, the three vectors are what it was
// asked, in order.
class ViewServices : public ::testing::Test {
 protected:
  // The functions hold `this` and read the members when called, so a test may set systemd_ or
  // answer_ before or after calling world(), but the world must not outlive the fixture.
  InitSystemWorld world() {
    return {
        [this] { return systemd_; },
        "/etc/init.d",
        [this](const std::string& path) {
          looked_at_.push_back(path);
          return path == "/etc/init.d/corvane";
        },
        [this](const std::string& line, std::size_t limit) {
          lines_.push_back(line);
          limits_.push_back(limit);
          return answer_;
        },
    };
  }

  bool systemd_ = true;
  // A command that succeeded, printed nothing and was not cut short; the last member is true when
  // the output went past the limit.
  common::CapturedOutput answer_{CommandResult{}, "", false};
  std::vector<std::string> lines_;
  std::vector<std::size_t> limits_;
  std::vector<std::string> looked_at_;
};

TEST_F(ViewServices, UnderSystemdAsksForEveryUnitInOneGo) {
  // The second block answers for mysql.service under the name mariadb.service. Views are matched
  // to services by position, since matching by id would lose an alias.
  answer_.text = "Id=corvane.service\nLoadState=loaded\n\nId=mariadb.service\nLoadState=loaded\n";
  const std::vector<InitView> views = view_services(kTwo, world());
  // Comparing the whole vector also checks the number of calls: one line for two services.
  EXPECT_EQ(lines_, std::vector<std::string>{
                        "systemctl show "
                        "--property=Id,LoadState,ActiveState,SubState,MainPID,ControlGroup,"
                        "SourcePath,RemainAfterExit,DropInPaths corvane.service mysql.service"});
  EXPECT_EQ(limits_, std::vector<std::size_t>{65536});
  // With systemd in charge the init scripts are not looked at, though each view still carries its
  // script's path, built from the service's name and not from the unit's id.
  EXPECT_TRUE(looked_at_.empty());
  ASSERT_EQ(views.size(), 2U);
  EXPECT_TRUE(views[0].systemd);
  ASSERT_TRUE(views[1].unit);
  EXPECT_EQ(views[1].unit->id, "mariadb.service");
  EXPECT_EQ(views[1].init_script, "/etc/init.d/mysql");
  EXPECT_EQ(views[1].no_answer, "");
}

struct NoAnswerCase {
  const char* name;
  common::CapturedOutput answer;
  const char* no_answer;
};

class ViewServicesWithoutAnAnswer : public ViewServices,
                                    public ::testing::WithParamInterface<NoAnswerCase> {};

// One command answers for both services, so when it fails neither has a unit and both carry the
// same reason. The view still says systemd, which keeps "not known" apart from "not there".
TEST_P(ViewServicesWithoutAnAnswer, SaysWhyForEveryService) {
  answer_ = GetParam().answer;
  const std::vector<InitView> views = view_services(kTwo, world());
  for (const InitView& view : views) {
    EXPECT_TRUE(view.systemd);
    EXPECT_FALSE(view.unit);
    EXPECT_EQ(view.no_answer, GetParam().no_answer);
  }
}

// The last two cases hold a well-formed block and are refused all the same: a cut text may lack
// units, and with 1 block for 2 services the positions no longer tell which service it belongs to.
INSTANTIATE_TEST_SUITE_P(
    Table, ViewServicesWithoutAnAnswer,
    ::testing::Values(NoAnswerCase{"failed",
                                   {CommandResult{CommandResult::Kind::kExited, 1, ""}, "", false},
                                   "systemctl show: exit status 1"},
                      NoAnswerCase{
                          "not_started",
                          {CommandResult::not_started("cannot keep its output", EMFILE), "", false},
                          "systemctl show: cannot keep its output: Too many open files"},
                      NoAnswerCase{"too_long",
                                   {CommandResult{}, "Id=corvane.service\n", true},
                                   "systemctl show: more than 65536 bytes"},
                      NoAnswerCase{"one_unit_short",
                                   {CommandResult{}, "Id=corvane.service\n", false},
                                   "systemctl show: 1 units told of 2"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without systemd the answer comes from the file check alone. The faked host has only corvane's
// script, so mysql is the one reported absent.
TEST_F(ViewServices, WithoutSystemdLooksForTheInitScriptsAndRunsNothing) {
  systemd_ = false;
  const std::vector<InitView> views = view_services(kTwo, world());
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(looked_at_, (std::vector<std::string>{"/etc/init.d/corvane", "/etc/init.d/mysql"}));
  ASSERT_EQ(views.size(), 2U);
  EXPECT_TRUE(views[0].has_init_script);
  EXPECT_FALSE(views[1].has_init_script);
  EXPECT_FALSE(views[1].unit);
  EXPECT_TRUE(not_on_this_host(views[1]));
  EXPECT_EQ(describe_absence(views[1]), "no /etc/init.d/mysql");
  EXPECT_FALSE(not_on_this_host(views[0]));
}

// corvane's unit as the generator makes it, once its daemon has died.
InitView held_corvane() {
  InitView view;
  view.systemd = true;
  view.init_script = "/etc/init.d/corvane";
  // main_pid stays 0 and control_group stays empty, their defaults: these are what say that
  // nothing is left of the unit.
  UnitState unit;
  unit.id = "corvane.service";
  unit.load_state = "loaded";
  unit.active_state = "active";
  unit.sub_state = "exited";
  unit.source_path = "/etc/init.d/corvane";
  unit.remain_after_exit = true;
  view.unit = unit;
  return view;
}

// `change` is a plain function pointer, so the lambdas in the table may capture nothing; each
// works on its own fresh copy of the held view.
struct HeldCase {
  const char* name;
  void (*change)(InitView& view);
  bool held;
};

class HeldActive : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldActive, OnlyAnInitScriptsUnitActiveWithNothingLeft) {
  InitView view = held_corvane();
  GetParam().change(view);
  EXPECT_EQ(held_active_with_nothing_left(view), GetParam().held);
}

// The first case leaves the view as it is and is the one held. Each of the others breaks one
// condition, so an answer that ignored that condition would fail there. "another_init_script"
// shows that a source path is not enough: it must be this service's own script.
INSTANTIATE_TEST_SUITE_P(
    Table, HeldActive,
    ::testing::Values(
        HeldCase{"exited_nothing_left", [](InitView&) {}, true},
        HeldCase{"processes_left",
                 [](InitView& v) { v.unit->control_group = "/system.slice/corvane.service"; },
                 false},
        HeldCase{"a_main_process", [](InitView& v) { v.unit->main_pid = 12; }, false},
        HeldCase{"running", [](InitView& v) { v.unit->sub_state = "running"; }, false},
        HeldCase{"inactive",
                 [](InitView& v) {
                   // Both fields change together because inactive and dead is how systemd shows a
                   // unit that is stopped.
                   v.unit->active_state = "inactive";
                   v.unit->sub_state = "dead";
                 },
                 false},
        HeldCase{"native_unit", [](InitView& v) { v.unit->source_path = ""; }, false},
        HeldCase{"another_init_script",
                 [](InitView& v) { v.unit->source_path = "/etc/init.d/other"; }, false},
        HeldCase{"no_answer", [](InitView& v) { v.unit.reset(); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Absence has to be known. Once the unit is reset, or in an empty view, nothing is known and the
// answer is no, so a failed start of such a service still counts as a failure in the pass.
TEST(NotOnThisHost, IsAUnitNotFoundOrAMissingInitScriptAndNothingUnknown) {
  InitView view = held_corvane();
  EXPECT_FALSE(not_on_this_host(view));
  view.unit->load_state = "not-found";
  EXPECT_TRUE(not_on_this_host(view));
  EXPECT_EQ(describe_absence(view), "corvane.service not found");
  view.unit.reset();
  EXPECT_FALSE(not_on_this_host(view));
  EXPECT_FALSE(not_on_this_host(InitView{}));
}

struct CgroupCase {
  const char* name;
  const char* proc_cgroup;
  const char* control_group;
};

class ControlGroupIn : public ::testing::TestWithParam<CgroupCase> {};

// An expected "" means that neither kind of line was found.
TEST_P(ControlGroupIn, TakesTheUnifiedHierarchyElseSystemdsOwn) {
  EXPECT_EQ(control_group_in(GetParam().proc_cgroup), GetParam().control_group);
}

// The number before name=systemd differs between cases (9 and 1), so that line has to be found by
// its name. In "legacy" another controller's line comes first and must be passed over; in
// "garbled" the lines lack the two colons of an entry and give nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, ControlGroupIn,
    ::testing::Values(CgroupCase{"unified", "0::/system.slice/influxdb.service\n",
                                 "/system.slice/influxdb.service"},
                      CgroupCase{"hybrid",
                                 "9:name=systemd:/system.slice/influxdb.service\n"
                                 "4:memory:/system.slice\n"
                                 "0::/system.slice/influxdb.service\n",
                                 "/system.slice/influxdb.service"},
                      CgroupCase{
                          "legacy",
                          "4:memory:/system.slice\n1:name=systemd:/system.slice/corvane.service\n",
                          "/system.slice/corvane.service"},
                      CgroupCase{"none", "", ""},
                      CgroupCase{"garbled", "no colons here\n7:\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pidwarden
