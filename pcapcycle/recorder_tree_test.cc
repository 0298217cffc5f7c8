/*
 * Checks, first on made-up walks and then on real temporary directories, which user a recorder
 * run's commands get and what root will touch in that user's tree. The tables build the steps of a
 * walk in memory and compare the decision with the expected user and the full text of the refusal,
 * so a reworded message fails here too. The later tests share PinnedTreeTest, which makes both
 * directories, lets a test prepare files, pins the tree and then asks it about names. What a test
 * changes before the pin decides the owner or a refusal; what it changes afterwards shows what is
 * still judged by the pinned descriptors. Tests that need a second owner want root, and those that
 * take a lease or make a system call fail do it in a child process.
 */
#include "pcapcycle/recorder_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "call_supervisor.h"
#include "test_support.h"

namespace pcapcycle {
namespace {

namespace fs = std::filesystem;
using common::PathWalk;
using common::WalkStep;

// Uids without a passwd entry, so that the messages are the same on every
// host: the home's owner, a service account, another.
constexpr uid_t kDunak = 424201;
// The three made-up uids differ from one another, so a message that named the wrong user would not
// match its expected text.
constexpr uid_t kMysql = 424105;
constexpr uid_t kNoEntry = 424242;
// One with an entry on every Debian host.
constexpr uid_t kNobody = 65534;

// The group is the owner's uid plus 7, so that a group taken from the uid by mistake would show:
// uid 424242 gets group 424249. The default mode 0750 gives write to neither group nor others, so
// a case that does not name a mode cannot be refused for one.
WalkStep dir(const char* path, uid_t owner, mode_t mode = 0750) {
  return {WalkStep::Kind::kDirectory, path, owner, owner + 7, mode};
}
// Mode 0777 is what Linux reports for a symbolic link. Its write bits mean nothing, and cases such
// as "a_users_link_in_the_users_directory" pass only while the rule leaves a link's mode out of
// account.
WalkStep link(const char* path, uid_t owner) {
  return {WalkStep::Kind::kLink, path, owner, owner, 0777};
}
// What a walk met, as a case of a table holds it (a PathWalk holds a descriptor).
struct Way {
  PathWalk::Outcome outcome;
  std::vector<WalkStep> steps;
  std::string refusal;
  // Makes a fresh PathWalk at each call and leaves its descriptor as constructed, so the decision
  // under test has the outcome, the steps and the refusal to go by and no open directory.
  [[nodiscard]] PathWalk walked() const {
    PathWalk result;
    result.outcome = outcome;
    result.steps = steps;
    result.refusal = refusal;
    return result;
  }
};
// The refusal is given just for a walk with the outcome kRefused; for the others it stays empty.
Way walk(PathWalk::Outcome outcome, std::vector<WalkStep> steps, std::string refusal = "") {
  return {outcome, std::move(steps), std::move(refusal)};
}
constexpr auto kPinned = PathWalk::Outcome::kPinned;
constexpr auto kAbsent = PathWalk::Outcome::kAbsent;

// The way from "/" to the home's recorder tree, as the README lays it out.
std::vector<WalkStep> way_to_wireshark(uid_t owner) {
  // "/" and "/home" stay root's whatever the owner; the three directories from /home/dunak down
  // take the uid given. With owner 0 the whole way is root's.
  return {dir("/", 0, 0755), dir("/home", 0, 0755), dir("/home/dunak", owner),
          dir("/home/dunak/diagnos", owner), dir("/home/dunak/diagnos/wireshark", owner)};
}
// Takes the first list by value, so the joined way is a new one and the caller's steps stay as
// they were.
std::vector<WalkStep> plus(std::vector<WalkStep> steps, const std::vector<WalkStep>& more) {
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}
// Six steps: the five down to wireshark and the final directory. The shortened path
// "/w/pcap_files" does not continue the one before it, which does no harm here: the order of the
// steps makes the way, and the path is what the messages quote.
Way readme_captures(uid_t owner) {
  return walk(kPinned, plus(way_to_wireshark(owner), {dir("/w/pcap_files", owner)}));
}
Way readme_archives(uid_t owner) {
  return walk(kPinned, plus(way_to_wireshark(owner), {dir("/w/tar_files", owner)}));
}

// A nullopt user stands for two things, as it does in TreeOwner: root when the refusal is empty,
// and nobody chosen when it is not. Each refused case in the table therefore expects nullopt,
// which also checks that a refusal does not leave a user behind for a caller to run commands as.
struct LayoutCase {
  const char* name;
  Way captures;
  Way archives;
  const char* refusal;  // "" when the run may go on
  std::optional<uid_t> user;
};

class TreeLayouts : public ::testing::TestWithParam<LayoutCase> {};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LayoutCase. Without it a failure would print the parameter as raw bytes instead of the name of
// the case.
void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.name; }

// value_or("") turns "no refusal" into the empty string the table uses, so one comparison serves
// both kinds of case.
TEST_P(TreeLayouts, DecideWhoseRightsTheCommandsGet) {
  const TreeOwner owner = owner_of_tree(GetParam().captures.walked(), GetParam().archives.walked());
  EXPECT_EQ(owner.refusal.value_or(""), GetParam().refusal);
  EXPECT_EQ(owner.user, GetParam().user);
}

// The captures' walk is read before the archives', which fixes the order in the messages: in
// "two_users_one_for_each_directory" uid 424105, met on the way to the captures, is named first.
// The reason given for a final directory of root's depends on how it was reached. After the user's
// link the link is named; after the user's directory, that directory. When the user was met on the
// other walk alone, as in "the_users_link_into_roots_directory_the_other_missing", the message
// falls back on the first directory found to be his, /home/dunak.
INSTANTIATE_TEST_SUITE_P(
    Table, TreeLayouts,
    ::testing::Values(
        LayoutCase{"roots_alone", readme_captures(0), readme_archives(0), "", std::nullopt},
        LayoutCase{"the_readme_layout", readme_captures(kDunak), readme_archives(kDunak), "",
                   kDunak},
        LayoutCase{"the_users_link_within_the_users_tree", readme_captures(kDunak),
                   walk(kPinned, plus(way_to_wireshark(kDunak),
                                      {link("/w/tar_files", kDunak), dir("/w/old", kDunak)})),
                   "", kDunak},
        LayoutCase{"roots_link_into_the_users_directory",
                   walk(kPinned, {dir("/", 0, 0755), dir("/home", 0, 0755), link("/home/dunak", 0),
                                  dir("/", 0, 0755), dir("/srv", 0, 0755),
                                  dir("/srv/dunak", kDunak), dir("/srv/dunak/pcap_files", kDunak)}),
                   walk(kPinned, {dir("/", 0, 0755), dir("/home", 0, 0755), link("/home/dunak", 0),
                                  dir("/", 0, 0755), dir("/srv", 0, 0755),
                                  dir("/srv/dunak", kDunak), dir("/srv/dunak/tar_files", kDunak)}),
                   "", kDunak},
        LayoutCase{"the_users_link_to_a_directory_of_the_users_elsewhere", readme_captures(kDunak),
                   walk(kPinned, plus(way_to_wireshark(kDunak),
                                      {link("/w/tar_files", kDunak), dir("/", 0, 0755),
                                       dir("/data", 0, 0755), dir("/data/dunak", kDunak)})),
                   "", kDunak},
        LayoutCase{
            "a_directory_of_roots_between_the_users",
            walk(kPinned, {dir("/", 0, 0755), dir("/home", 0, 0755), dir("/home/dunak", kDunak),
                           dir("/home/dunak/diagnos", 0, 0755), dir("/w/pcap_files", kDunak)}),
            walk(kPinned, {dir("/", 0, 0755), dir("/home", 0, 0755), dir("/home/dunak", kDunak),
                           dir("/home/dunak/diagnos", 0, 0755), dir("/w/tar_files", kDunak)}),
            "", kDunak},
        LayoutCase{"the_users_link_into_roots_directory_from_both",
                   walk(kPinned,
                        plus(way_to_wireshark(kDunak), {link("/w/pcap_files", kDunak),
                                                        dir("/", 0, 0755), dir("/etc", 0, 0755)})),
                   walk(kPinned,
                        plus(way_to_wireshark(kDunak), {link("/w/tar_files", kDunak),
                                                        dir("/", 0, 0755), dir("/etc", 0, 0755)})),
                   "/etc: a directory of root (uid 0), not of uid 424201, whose symbolic link "
                   "/w/pcap_files leads to it",
                   std::nullopt},
        LayoutCase{
            "the_users_link_into_roots_directory_the_other_missing",
            walk(kAbsent, way_to_wireshark(kDunak)),
            walk(kPinned, {dir("/", 0, 0755), dir("/srv", 0, 0755), dir("/srv/www", 0, 0755)}),
            "/srv/www: a directory of root (uid 0), not of uid 424201, who owns /home/dunak "
            "on the way to the recorder's directories",
            std::nullopt},
        LayoutCase{"the_users_link_into_roots_sticky_directory",
                   walk(kPinned,
                        plus(way_to_wireshark(kDunak), {link("/w/pcap_files", kDunak),
                                                        dir("/", 0, 0755), dir("/tmp", 0, 01777)})),
                   walk(kPinned,
                        plus(way_to_wireshark(kDunak), {link("/w/tar_files", kDunak),
                                                        dir("/", 0, 0755), dir("/tmp", 0, 01777)})),
                   "/tmp: a directory of root (uid 0), not of uid 424201, whose symbolic link "
                   "/w/pcap_files leads to it",
                   std::nullopt},
        LayoutCase{"the_users_link_into_another_users_directory",
                   walk(kPinned, plus(way_to_wireshark(kDunak),
                                      {link("/w/pcap_files", kDunak), dir("/", 0, 0755),
                                       dir("/var", 0, 0755), dir("/var/lib/mysql", kMysql)})),
                   readme_archives(kDunak),
                   "two users besides root own the way to the recorder's directories: uid 424201 "
                   "owns /home/dunak, uid 424105 owns /var/lib/mysql",
                   std::nullopt},
        LayoutCase{"a_second_owner_half_way_down",
                   walk(kPinned, {dir("/", 0, 0755), dir("/home", 0, 0755),
                                  dir("/home/dunak", kDunak), dir("/home/dunak/diagnos", kMysql),
                                  dir("/home/dunak/diagnos/wireshark", kDunak),
                                  dir("/w/pcap_files", kDunak)}),
                   readme_archives(kDunak),
                   "two users besides root own the way to the recorder's directories: uid 424201 "
                   "owns /home/dunak, uid 424105 owns /home/dunak/diagnos",
                   std::nullopt},
        LayoutCase{"a_directory_of_roots_below_the_users",
                   walk(kPinned, plus(way_to_wireshark(kDunak), {dir("/w/pcap_files", 0)})),
                   readme_archives(kDunak),
                   "/w/pcap_files: a directory of root (uid 0), not of uid 424201, whose directory "
                   "/home/dunak/diagnos/wireshark leads to it",
                   std::nullopt},
        LayoutCase{
            "two_users_one_for_each_directory",
            walk(kPinned, {dir("/", 0, 0755), dir("/srv", 0, 0755), dir("/srv/cap", kMysql)}),
            readme_archives(kDunak),
            "two users besides root own the way to the recorder's directories: uid 424105 owns "
            "/srv/cap, uid 424201 owns /home/dunak",
            std::nullopt},
        LayoutCase{"the_directories_of_root_and_of_a_user", readme_captures(0),
                   walk(kPinned, plus(way_to_wireshark(0), {dir("/w/tar_files", kDunak)})),
                   "/w/pcap_files belongs to root (uid 0), /w/tar_files to uid 424201",
                   std::nullopt},
        LayoutCase{"a_sticky_directory_of_roots_on_the_way",
                   walk(kPinned, {dir("/", 0, 0755), dir("/tmp", 0, 01777), dir("/tmp/rec", kDunak),
                                  dir("/tmp/rec/pcap_files", kDunak)}),
                   walk(kPinned, {dir("/", 0, 0755), dir("/tmp", 0, 01777), dir("/tmp/rec", kDunak),
                                  dir("/tmp/rec/tar_files", kDunak)}),
                   "", kDunak},
        LayoutCase{"a_sticky_directory_of_roots_as_the_final_one",
                   walk(kPinned, {dir("/", 0, 0755), dir("/tmp", 0, 01777)}), readme_archives(0),
                   "/tmp: a directory that others can write (sticky or not), where they could "
                   "plant files at the coming names",
                   std::nullopt},
        LayoutCase{
            "a_final_directory_its_group_can_write",
            walk(kPinned, plus(way_to_wireshark(kDunak), {dir("/w/pcap_files", kDunak, 02770)})),
            readme_archives(kDunak),
            "/w/pcap_files: a directory that its group (or a user or group its ACL names) can "
            "write (sticky or not), where others could plant files at the coming names",
            std::nullopt},
        LayoutCase{"a_missing_capture_directory", walk(kAbsent, way_to_wireshark(kDunak)),
                   readme_archives(kDunak), "", kDunak},
        LayoutCase{"a_refused_walk",
                   walk(PathWalk::Outcome::kRefused, way_to_wireshark(kDunak),
                        "/home/dunak: a directory that its group can write"),
                   readme_archives(kDunak), "/home/dunak: a directory that its group can write",
                   std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A uid without a passwd entry runs with the group of its own directory.
TEST(TreeOwner, NotesTheGroupOfTheUsersDeepestDirectory) {
  // Both ways are six steps long, so the two final directories are equally deep and the captures'
  // one is reported. Its group is 424242 + 7 = 424249, by the rule of dir().
  const TreeOwner owner =
      owner_of_tree(readme_captures(kNoEntry).walked(), readme_archives(kNoEntry).walked());
  EXPECT_EQ(owner.user, kNoEntry);
  EXPECT_EQ(owner.group, kNoEntry + 7);
  EXPECT_EQ(owner.group_from, "/w/pcap_files");
}

// The name also becomes part of the test's name, so it may hold letters, digits and underscores
// and must be unique in the table.
struct GroupCase {
  const char* name;
  gid_t group;
  bool refused;
};

// The plain TEST below uses the same suite name without a clash, because the cases of the table
// are registered under the prefix, as "Table/GroupWithoutEntry".
class GroupWithoutEntry : public ::testing::TestWithParam<GroupCase> {};

// Varies the group alone. The cases 999 and 1000 stand on either side of the lower end of the
// ordinary range, and 65534 lies above its upper end, 59999.
TEST_P(GroupWithoutEntry, IsNeverRootsNorASystemGroup) {
  TreeOwner owner;
  // The user has to be set: without one the owner is root, whose group is not judged, and the
  // refused cases would pass as acceptable.
  owner.user = 1236;
  owner.group = GetParam().group;
  owner.group_from = "/home/dunak/diagnos/wireshark/pcap_files";
  EXPECT_EQ(refuse_group_without_entry(owner).has_value(), GetParam().refused);
}

INSTANTIATE_TEST_SUITE_P(Table, GroupWithoutEntry,
                         ::testing::Values(GroupCase{"roots", 0, true},
                                           GroupCase{"a_system_group", 4, true},
                                           GroupCase{"the_last_system_group", 999, true},
                                           GroupCase{"nogroup", 65534, true},
                                           GroupCase{"the_users_own", 1236, false},
                                           GroupCase{"the_first_ordinary", 1000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GroupWithoutEntry, SaysTheUidTheGroupAndWhy) {
  TreeOwner owner;
  owner.user = 1236;
  // The group is left at its default, 0, which is why the message speaks of root (gid 0). The path
  // it begins with is group_from, the directory the group was taken from.
  owner.group_from = "/home/dunak";
  EXPECT_EQ(refuse_group_without_entry(owner),
            "/home/dunak: its owner, uid 1236, has no passwd entry, and its group, root (gid 0), "
            "is no ordinary group (1000 to 59999) for the commands to run with");
  // The group is 0 here as well, yet nothing is refused: with no user the commands run as root, so
  // the question of a missing passwd entry does not arise.
  EXPECT_EQ(refuse_group_without_entry(TreeOwner{}), std::nullopt);  // root's tree
}

// The steps of a way in order, "/" first: the rule takes each but "/" and
// refuses none but the last, which it refuses as said ("" when it does not).
// The steps are made up, so that whom a directory's ACL lets write cannot
// be read, and the refusal of a group-writable one says either.
struct StepCase {
  // A way needs at least two steps, "/" and the one under test, since the test reads the step at
  // size() - 2.
  const char* name;
  std::vector<WalkStep> way;
  const char* refusal;
};

void PrintTo(const StepCase& c, std::ostream* out) { *out << c.name; }

class RecorderWalkRuleSteps : public ::testing::TestWithParam<StepCase> {};

// One rule object takes the whole way, because a refusal for a second user depends on the user it
// noted some steps earlier.
TEST_P(RecorderWalkRuleSteps, RefusesASecondUserAndWhereOthersCouldPlantLinks) {
  RecorderWalkRule rule;
  const std::vector<WalkStep>& way = GetParam().way;
  // Feeds the rule the pairs up to the last but one. With three steps that is the pair (0, 1), and
  // the pair (1, 2) is left for the check below; with two steps the loop does not run. ASSERT ends
  // the test at an early refusal, which could otherwise be hidden by what the last step gives.
  for (std::size_t i = 1; i + 1 < way.size(); ++i) {
    ASSERT_EQ(rule(way[i - 1], way[i]), std::nullopt) << way[i].path;
  }
  EXPECT_EQ(rule(way[way.size() - 2], way.back()).value_or(""), GetParam().refusal);
}

// The write bit of others is judged before the group's: 0777 has both, and the message speaks of
// others. The sticky bit excuses a directory of root's alone, so /tmp with 01777 passes while the
// same mode on the user's directory is refused. In "another_users_link_after_roots_directory" the
// user noted at /w is still remembered after "/" and /run, both root's, and the owner of the link
// /run/db is then the second user; the message names /w, where the first was met.
INSTANTIATE_TEST_SUITE_P(
    Table, RecorderWalkRuleSteps,
    ::testing::Values(
        StepCase{
            "private", {dir("/", 0, 0755), dir("/home", 0, 0755), dir("/home/dunak", kDunak)}, ""},
        StepCase{"group_writable",
                 {dir("/", 0, 0755), dir("/home", 0, 0755), dir("/home/dunak", kDunak, 0770)},
                 "/home/dunak: a directory that its group (or a user or group its ACL names) can "
                 "write, where others could plant links"},
        StepCase{"world_writable",
                 {dir("/", 0, 0755), dir("/home", 0, 0755), dir("/home/dunak", kDunak, 0777)},
                 "/home/dunak: a directory that others can write, where they could plant links"},
        StepCase{"roots_that_others_can_write_on_the_way",
                 {dir("/", 0, 0755), dir("/srv", 0, 0777)},
                 "/srv: a directory that others can write, where they could plant links"},
        StepCase{"roots_that_its_group_can_write_on_the_way",
                 {dir("/", 0, 0755), dir("/no-such-srv", 0, 0775)},
                 "/no-such-srv: a directory that its group (or a user or group its ACL names) can "
                 "write, where others could plant links"},
        StepCase{"roots_sticky_like_tmp", {dir("/", 0, 0755), dir("/tmp", 0, 01777)}, ""},
        StepCase{"a_users_sticky_one",
                 {dir("/", 0, 0755), dir("/home", 0, 0755), dir("/home/dunak", kDunak, 01777)},
                 "/home/dunak: a directory that others can write, where they could plant links"},
        StepCase{"a_users_link_in_the_users_directory",
                 {dir("/", 0, 0755), dir("/w", kDunak), link("/w/tar_files", kDunak)},
                 ""},
        StepCase{"roots_link_in_a_users_directory",
                 {dir("/", 0, 0755), dir("/w", kDunak), link("/w/tar_files", 0)},
                 ""},
        StepCase{"a_users_link_back_to_the_root_and_on_to_the_users_own",
                 {dir("/", 0, 0755), dir("/w", kDunak), link("/w/tar_files", kDunak),
                  dir("/", 0, 0755), dir("/data", 0, 0755), dir("/data/dunak", kDunak)},
                 ""},
        StepCase{"roots_link_into_a_users_directory",
                 {dir("/", 0, 0755), link("/home/dunak", 0), dir("/srv/dunak", kDunak)},
                 ""},
        StepCase{"a_users_directory_into_another_users",
                 {dir("/", 0, 0755), dir("/w", kDunak), dir("/w/pcap_files", kMysql)},
                 "two users besides root own the way to the recorder's directories: uid 424201 "
                 "owns /w, uid 424105 owns /w/pcap_files"},
        StepCase{"another_users_link_after_roots_directory",
                 {dir("/", 0, 0755), dir("/w", kDunak), link("/w/pcap_files", kDunak),
                  dir("/", 0, 0755), dir("/run", 0, 0755), link("/run/db", kMysql)},
                 "two users besides root own the way to the recorder's directories: uid 424201 "
                 "owns /w, uid 424105 owns /run/db"}),
    [](const auto& info) { return std::string(info.param.name); });

// One rule for both walks: the user of the first is the only one the second
// may meet.
TEST(RecorderWalkRule, KeepsTheUserOfTheFirstWalkForTheSecond) {
  // Shared by the three steps below, as it is by the two walks of a run; a new rule for the second
  // walk would have forgotten uid 424201 and let uid 424105 pass.
  RecorderWalkRule rule;
  EXPECT_EQ(rule(dir("/", 0, 0755), dir("/cap", kDunak)), std::nullopt);
  // The same user at another path is accepted and does not replace what was noted: the refusal
  // below still names /cap, where he was first met.
  EXPECT_EQ(rule(dir("/", 0, 0755), dir("/arc", kDunak)), std::nullopt);
  EXPECT_EQ(rule(dir("/", 0, 0755), dir("/other", kMysql)).value_or(""),
            "two users besides root own the way to the recorder's directories: uid 424201 owns "
            "/cap, uid 424105 owns /other");
}

// The real tree, on a temporary directory: what root does there itself, it
// does through the descriptors pinned at the start.
class PinnedTreeTest : public ::testing::Test {
 protected:
  // Runs once the members are set, so the paths are ready. The directories exist before a test's
  // body begins; a test that needs one missing or with other rights changes it before it calls
  // pin().
  PinnedTreeTest() {
    fs::create_directories(captures_);
    fs::create_directories(archives_);
    plan_.capture_dir = captures_;
    plan_.archive_dir = archives_;
  }

  // Hands the temporary directory and the tree in it to `uid`.
  void give_tree_to(uid_t uid, gid_t gid) {
    // Not recursive: files already in the two directories keep their owner, and files made later
    // belong to whoever runs the test. Call it before pin(), which settles the owner. A failed
    // ASSERT leaves this function but not the test that called it.
    for (const std::string& path : {temp_.path().string(), captures_, archives_}) {
      ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
    }
  }

  // Declared first because the two paths below are built from it, and members are initialised in
  // the order of their declaration.
  test_support::TempDir temp_;
  // Ends in a slash so that a test can append a file name directly. Messages about the directory
  // itself, such as those of pin(), name it without the slash, hence temp_.file("pcap_files")
  // where those are compared.
  std::string captures_ = temp_.file("pcap_files/");
  std::string archives_ = temp_.file("tar_files/");
  // A copy for each test, with the two directories replaced by the constructor, so a test may
  // change it freely before the pin.
  RecorderPlan plan_ = kRecorderPlan;
  PinnedTree tree_;
};

// Built from pieces of 8 bytes, 24 in all, with the lengths given: the bytes include zeros, at
// which a string made from a plain literal would end.
const std::string kHeader = [] {
  std::string header("\xd4\xc3\xb2\xa1\x02\x00\x04\x00", 8);
  header += std::string(8, '\0');
  header += std::string("\x00\x00\x04\x00\x14\x01\x00\x00", 8);
  return header;
}();
// A record of 4 bytes, as a little-endian host writes it, taken a second
// after the epoch.
constexpr CaptureTimes kRecordTimes{0, 100};
// Twenty bytes: 16 ahead of the data and the 4 of the data. The tests cut it by these numbers, so
// a change of length here changes what "part-way" means there.
const std::string kRecord = std::string("\x01\x00\x00\x00\x02\x00\x00\x00", 8) +
                            std::string("\x04\x00\x00\x00\x04\x00\x00\x00", 8) + "abcd";

// Runs with or without root. The temporary directory belongs to whoever runs the test, so as root
// the tree is root's alone and owner() is null, while any other user finds himself as its owner.
TEST_F(PinnedTreeTest, RunsAsWhoeverOwnsTheTree) {
  const Pin pin = tree_.pin(plan_);
  EXPECT_EQ(pin.refusal, std::nullopt);
  EXPECT_EQ(pin.captures_missing, std::nullopt);
  EXPECT_EQ(pin.archives_missing, std::nullopt);
  EXPECT_FALSE(tree_.capture_dir_missing());
  if (::geteuid() == 0) {
    EXPECT_EQ(tree_.owner(), nullptr);
  } else {
    ASSERT_NE(tree_.owner(), nullptr);
    EXPECT_EQ(tree_.owner()->identity.uid, ::geteuid());
  }
}

// Looks at one name of each kind through the quick check. The files are made before the pin, but
// the check looks each name up when it is asked.
TEST_F(PinnedTreeTest, TellsWhatACaptureLeft) {
  test_support::write_file(captures_ + "holds.pcap", kHeader + kRecord);
  test_support::write_file(captures_ + "empty.pcap", "");
  test_support::write_file(captures_ + "header.pcap", kHeader);
  // Ten of the header's 24 bytes. A file of exactly 24 is complete as far as it goes and gets the
  // other message, that it holds no packet.
  test_support::write_file(captures_ + "short.pcap", kHeader.substr(0, 10));
  // A FIFO with no writer: a plain open for reading would wait here for good, so a regression
  // would show as a test that hangs.
  ASSERT_EQ(::mkfifo((captures_ + "fifo.pcap").c_str(), 0600), 0);
  fs::create_symlink(captures_ + "holds.pcap", captures_ + "link.pcap");
  fs::create_directory(captures_ + "dir.pcap");
  ASSERT_EQ(tree_.pin(plan_).refusal, std::nullopt);
  EXPECT_EQ(tree_.capture_file_problem("holds.pcap"), std::nullopt);
  EXPECT_EQ(tree_.capture_file_problem("empty.pcap"), "the capture file is empty");
  EXPECT_EQ(tree_.capture_file_problem("header.pcap"),
            "the capture file holds no packet, only its header");
  EXPECT_EQ(tree_.capture_file_problem("short.pcap"),
            "the capture file ends part-way through its header");
  EXPECT_EQ(tree_.capture_file_problem("missing.pcap"), "no capture file");
  EXPECT_EQ(tree_.capture_file_problem("fifo.pcap"), "a FIFO, not a capture file");
  // The link leads to holds.pcap, which passes under its own name; the refusal shows that the link
  // is judged and not followed.
  EXPECT_EQ(tree_.capture_file_problem("link.pcap"), "a symbolic link, not a capture file");
  EXPECT_EQ(tree_.capture_file_problem("dir.pcap"), "a directory, not a capture file");
}

// Read in full once the captures are over: a FIFO at the name is never
// opened for reading, so nothing waits for a writer.
TEST_F(PinnedTreeTest, ReadsWhetherACaptureEndsOnAWholeRecord) {
  test_support::write_file(captures_ + "whole.pcap", kHeader + kRecord + kRecord);
  // 24 + 20 + 17 = 61 bytes: one whole record and a second that lacks its last 3 bytes. The whole
  // file above is 64 bytes long.
  test_support::write_file(captures_ + "cut.pcap", kHeader + kRecord + kRecord.substr(0, 17));
  // At 37 characters it is longer than a 24-byte header, so it has to be refused for what it holds
  // and not for its length.
  test_support::write_file(captures_ + "text.pcap", "not a capture at all, but long enough");
  ASSERT_EQ(::mkfifo((captures_ + "fifo.pcap").c_str(), 0600), 0);
  ASSERT_EQ(tree_.pin(plan_).refusal, std::nullopt);
  EXPECT_EQ(tree_.capture_content_problem("whole.pcap", kRecordTimes), std::nullopt);
  EXPECT_EQ(tree_.capture_content_problem("cut.pcap", kRecordTimes),
            "the capture file ends part-way through a packet: a write failed (a full disk?), and "
            "tcpdump wrote nothing after it");
  EXPECT_EQ(tree_.capture_content_problem("text.pcap", kRecordTimes),
            "the capture file is not in pcap format");
  EXPECT_EQ(tree_.capture_content_problem("fifo.pcap", kRecordTimes), "a FIFO, not a capture file");
  // The quick check calls a missing file "no capture file". This one is asked after the captures,
  // when the file had been there, and so says that it is gone.
  EXPECT_EQ(tree_.capture_content_problem("gone.pcap", kRecordTimes), "the capture file is gone");
}

TEST_F(PinnedTreeTest, FlushesOnlyTheFileTarMadeAndNeverWaits) {
  // Three bytes are no whole archive, and the flush still reports it on disk: it judges what kind
  // of file stands at the name and whose it is, not what is in it.
  test_support::write_file(archives_ + "good.tar.gz", "BZh");
  ASSERT_EQ(::mkfifo((archives_ + "fifo.tar.gz").c_str(), 0600), 0);
  fs::create_symlink(archives_ + "good.tar.gz", archives_ + "link.tar.gz");
  // Outside tar_files but in the same temporary directory, since a hard link cannot cross to
  // another file system.
  test_support::write_file(temp_.file("elsewhere"), "someone's");
  fs::create_hard_link(temp_.file("elsewhere"), archives_ + "hard.tar.gz");
  ASSERT_EQ(tree_.pin(plan_).refusal, std::nullopt);

  using Outcome = ArchiveCheck::Outcome;
  // The detail is a std::string and not a literal because the messages begin with the path of this
  // test's own temporary directory. It is empty when the archive is on disk.
  struct Expected {
    const char* name;
    Outcome outcome;
    std::string detail;
  };
  // A missing archive comes out as kNotTars with the system's own message, like a file of the
  // wrong kind: there was nothing of tar's to flush, which differs from a flush that failed.
  for (const Expected& c : {
           Expected{"good.tar.gz", Outcome::kOnDisk, ""},
           Expected{"fifo.tar.gz", Outcome::kNotTars,
                    archives_ + "fifo.tar.gz: a FIFO, not the file tar made"},
           Expected{"link.tar.gz", Outcome::kNotTars,
                    archives_ + "link.tar.gz: a symbolic link, not the file tar made"},
           // Another name given to it makes it no less the tree user's.
           Expected{"hard.tar.gz", Outcome::kOnDisk, ""},
           Expected{"missing.tar.gz", Outcome::kNotTars,
                    archives_ + "missing.tar.gz: No such file or directory"},
       }) {
    const ArchiveCheck check = tree_.flush_archive(c.name);
    EXPECT_EQ(check.outcome, c.outcome) << c.name;
    EXPECT_EQ(check.detail, c.detail);
  }
}

// In a tree of root's alone tar runs as root, and tcpdump hands each
// capture to its own user.
TEST_F(PinnedTreeTest, InRootsTreeTheArchiveIsRootsAndACaptureAnyones) {
  SKIP_UNLESS_ROOT("to hand a file to another user");
  test_support::write_file(archives_ + "nobodys.tar.gz", "BZh");
  test_support::write_file(captures_ + "tcpdumps.pcap", kHeader + kRecord);
  // The files go to nobody but both directories stay root's, so the pin still finds a tree of
  // root's alone.
  for (const std::string& path : {archives_ + "nobodys.tar.gz", captures_ + "tcpdumps.pcap"}) {
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(tree_.pin(plan_).refusal, std::nullopt);
  // The expectations below hold for a tree without a user. Were an owner found, a capture of
  // nobody's would be judged by that owner instead.
  ASSERT_EQ(tree_.owner(), nullptr);
  const ArchiveCheck check = tree_.flush_archive("nobodys.tar.gz");
  EXPECT_EQ(check.outcome, ArchiveCheck::Outcome::kNotTars);
  EXPECT_EQ(check.detail, archives_ +
                              "nobodys.tar.gz: a file of nobody (uid 65534), not of root (uid 0), "
                              "who ran tar");
  // The capture belongs to the same uid as the archive just refused. Whose file it is does not
  // count for a capture in root's tree, while an archive there has to be root's.
  EXPECT_EQ(tree_.capture_file_problem("tcpdumps.pcap"), std::nullopt);
  EXPECT_EQ(tree_.capture_content_problem("tcpdumps.pcap", kRecordTimes), std::nullopt);
}

// The lease's holder is asked, by SIGIO, to let go; this process holds it
// and ignores the request, as a hostile holder would.
TEST_F(PinnedTreeTest, AnArchiveUnderALeaseIsNeitherWaitedForNorTakenForFlushed) {
  test_support::write_file(archives_ + "leased.tar.gz", "BZh");
  ASSERT_EQ(tree_.pin(plan_).refusal, std::nullopt);
  const std::string path = archives_ + "leased.tar.gz";
  // The signal setting and the lease end with the child. The tree was pinned before it started, so
  // the child works through inherited descriptors.
  EXPECT_TRUE(test_support::in_child_process([this, &path] {
    // The default action of SIGIO ends the process. Without this the child would be killed as soon
    // as its own lease was challenged, before it could report anything.
    static_cast<void>(std::signal(SIGIO, SIG_IGN));
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // The kernel grants a write lease only while nobody else has the file open. The descriptor is
    // kept open on purpose, since closing it would give the lease up before the flush is tried.
    if (fd < 0 || ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
      return false;
    }
    // The flush opens the file the child itself has leased. A blocking open would wait until the
    // kernel breaks the lease by force; one that does not block fails at once, which gives the
    // message expected below.
    const ArchiveCheck check = tree_.flush_archive("leased.tar.gz");
    // kNotTars and not kNotFlushed: the file could not be opened, so no flush was tried and
    // nothing was learned about whose file it is.
    return check.outcome == ArchiveCheck::Outcome::kNotTars &&
           check.detail == path + ": cannot be opened without waiting: a lease is held on it";
  }));
}

// As a full disk or a failing one would: the flush of the archive fails,
// or the flush of its directory's entry after it.
struct FailedFlushCase {
  const char* name;
  bool of_the_directory;  // else of the archive itself
  // Empty for the directory: archives_ ends in a slash, so archives_ + "" is the directory's own
  // path as the message gives it.
  const char* failed;     // the path named, in tar_files/
};

// Takes its parameter through WithParamInterface, because PinnedTreeTest is already a
// ::testing::Test and TestWithParam would bring in a second one.
class AFailedFlush : public PinnedTreeTest,
                     public ::testing::WithParamInterface<FailedFlushCase> {};

TEST_P(AFailedFlush, IsNotTakenForOnDisk) {
  test_support::write_file(archives_ + "good.tar.gz", "BZh");
  ASSERT_EQ(tree_.pin(plan_).refusal, std::nullopt);
  const FailedFlushCase& c = GetParam();
  const std::string detail = archives_ + c.failed + ": fsync: Input/output error";
  EXPECT_TRUE(test_support::in_child_process([this, &c, &detail] {
    // Set up in the child, so that the fsync calls of the test process itself stay as they are.
    const bool supervised = test_support::supervise_system_call(
        SYS_fsync, [&c](const test_support::SupervisedCall& call) -> std::optional<long> {
          // The archive and its directory are flushed by the same system call, so the kind of
          // descriptor tells them apart. For "of_its_directory" the archive's fsync gives false ==
          // true and goes through, then the directory's gives true == true and fails with EIO. For
          // "of_the_archive" the first call already fails.
          if (test_support::is_directory_descriptor(call.pid, call.args[0]) == c.of_the_directory) {
            return -EIO;
          }
          return std::nullopt;
        });
    const ArchiveCheck check = tree_.flush_archive("good.tar.gz");
    // supervised is part of the result so that a child in which the interception could not be set
    // up counts as a failure of the test.
    return supervised && check.outcome == ArchiveCheck::Outcome::kNotFlushed &&
           check.detail == detail;
  }));
}

INSTANTIATE_TEST_SUITE_P(Table, AFailedFlush,
                         ::testing::Values(FailedFlushCase{"of_the_archive", false, "good.tar.gz"},
                                           FailedFlushCase{"of_its_directory", true, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// The directory renamed and a link to somewhere else put in its place after
// the start: the removal still happens where the archive was made.
TEST_F(PinnedTreeTest, RemovesAFailedArchiveThroughThePinnedDirectory) {
  test_support::write_file(archives_ + "half.tar.gz", "half");
  fs::create_directory(temp_.file("elsewhere"));
  // Has the same name as the archive, so a removal that went by path would find a file here and
  // delete the wrong one.
  test_support::write_file(temp_.file("elsewhere/half.tar.gz"), "not ours");
  ASSERT_EQ(tree_.pin(plan_).refusal, std::nullopt);
  // Has to come after the pin. A rename changes the name and not the directory, so the descriptor
  // taken by the pin still leads to it under tar_files.old.
  fs::rename(temp_.file("tar_files"), temp_.file("tar_files.old"));
  fs::create_symlink(temp_.file("elsewhere"), temp_.file("tar_files"));

  EXPECT_EQ(tree_.remove_archive("half.tar.gz").outcome, Removal::Outcome::kRemoved);
  EXPECT_FALSE(fs::exists(temp_.file("tar_files.old/half.tar.gz")));
  EXPECT_EQ(test_support::read_file(temp_.file("elsewhere/half.tar.gz")), "not ours");
  // By path a half.tar.gz can still be found through the new link, yet the answer is kAbsent: the
  // second look, too, goes through the pinned directory, where the name is now gone.
  EXPECT_EQ(tree_.remove_archive("half.tar.gz").outcome, Removal::Outcome::kAbsent);
}

// A link is left; a second name of a file is removed, the file and its
// other name stay.
TEST_F(PinnedTreeTest, RemovesNothingButTheNameOfTheTreeUsersFile) {
  test_support::write_file(temp_.file("elsewhere"), "keep");
  fs::create_hard_link(temp_.file("elsewhere"), archives_ + "hard.tar.gz");
  fs::create_symlink(temp_.file("elsewhere"), archives_ + "link.tar.gz");
  ASSERT_EQ(tree_.pin(plan_).refusal, std::nullopt);
  // Unlinking takes away one name. The file keeps its other name, "elsewhere", and its content,
  // which is checked below.
  EXPECT_EQ(tree_.remove_archive("hard.tar.gz").outcome, Removal::Outcome::kRemoved);
  const Removal symbolic = tree_.remove_archive("link.tar.gz");
  EXPECT_EQ(symbolic.outcome, Removal::Outcome::kLeft);
  EXPECT_EQ(symbolic.detail, archives_ + "link.tar.gz: a symbolic link, not the file tar made");
  EXPECT_FALSE(fs::exists(archives_ + "hard.tar.gz"));
  EXPECT_EQ(test_support::read_file(temp_.file("elsewhere")), "keep");
  // is_symlink looks at the entry itself. exists() would follow the link and tell about
  // "elsewhere" instead.
  EXPECT_TRUE(fs::is_symlink(archives_ + "link.tar.gz"));
}

// What the removal's "*pcap" would take, told once rm has failed.
TEST_F(PinnedTreeTest, CountsTheNamesTheRemovalTakes) {
  for (const char* name : {"a.pcap", "b.pcap", "notes.txt", ".hidden.pcap"}) {
    test_support::write_file(captures_ + name, "x");
  }
  fs::create_directory(captures_ + "dir.pcap");
  ASSERT_EQ(tree_.pin(plan_).refusal, std::nullopt);
  // a.pcap, b.pcap and dir.pcap. The directory counts because the pattern goes by name and not by
  // kind; notes.txt does not end in "pcap", and a leading "*" in a shell does not match the dot of
  // .hidden.pcap.
  EXPECT_EQ(tree_.captures_left(), 3U);
}

TEST_F(PinnedTreeTest, AMissingDirectoryIsToldNotRefused) {
  fs::remove(temp_.file("pcap_files"));
  // Said only once it is known: a run stopped before the pin (while it waits
  // for another) has looked at nothing yet.
  EXPECT_FALSE(tree_.capture_dir_missing());
  // A directory that is absent is no refusal: the run may go on, and the path is handed back in
  // captures_missing for the caller to tell.
  const Pin pin = tree_.pin(plan_);
  ASSERT_EQ(pin.refusal, std::nullopt);
  EXPECT_EQ(pin.captures_missing, temp_.file("pcap_files"));
  EXPECT_TRUE(tree_.capture_dir_missing());
  // Made after the walk: nothing there is looked at, and that is what is said.
  fs::create_directory(temp_.file("pcap_files"));
  // A good capture, which would pass in a pinned directory. The message can therefore come only
  // from what the pin found, not from the file.
  test_support::write_file(captures_ + "x.pcap", kHeader + kRecord);
  EXPECT_EQ(tree_.capture_file_problem("x.pcap"),
            "not looked at: the capture directory did not exist when the run began");
}

TEST_F(PinnedTreeTest, NamesTheFirstMissingComponent) {
  const std::string deep = temp_.file("not/yet/there/");
  // Three components are missing. The pin names the first, "not", since that is where the walk had
  // to stop, while later messages about archives name the whole configured path.
  plan_.archive_dir = deep;
  const Pin pin = tree_.pin(plan_);
  EXPECT_EQ(pin.archives_missing, temp_.file("not"));
  const ArchiveCheck check = tree_.flush_archive("a.tar.gz");
  EXPECT_EQ(check.outcome, ArchiveCheck::Outcome::kNotTars);
  EXPECT_EQ(check.detail, deep + ": not looked at: it did not exist when the run began");
  // With no directory pinned there can be no archive of this run, so the removal has nothing to do
  // and does not report a failure.
  EXPECT_EQ(tree_.remove_archive("a.tar.gz").outcome, Removal::Outcome::kAbsent);
}

TEST_F(PinnedTreeTest, AGroupWritableDirectoryOnTheWayIsRefused) {
  // tar_files is a final directory, but the step into it is refused during the walk, before the
  // final directories are judged. So the reason speaks of links and not of files. On a real
  // directory the message can also say plainly that it is the group, where the made-up steps above
  // had to leave the ACL open.
  fs::permissions(temp_.file("tar_files"), fs::perms::group_write, fs::perm_options::add);
  EXPECT_EQ(tree_.pin(plan_).refusal,
            temp_.file("tar_files") +
                ": a directory that its group can write, where others could plant links");
}

TEST_F(PinnedTreeTest, ASharedStickyDirectoryIsNoFinalDirectory) {
  SKIP_UNLESS_ROOT("for a sticky directory of root's");
  // Mode 01777 on a directory of root's passes the rule for the steps, which excuses it, and is
  // refused only when the final directories are judged; hence "plant files". Without root the
  // directory would be the user's own, and the walk itself would refuse it with the other message,
  // which is why the test needs root.
  fs::permissions(temp_.file("tar_files"), fs::perms::all | fs::perms::sticky_bit);
  EXPECT_EQ(tree_.pin(plan_).refusal,
            temp_.file("tar_files") +
                ": a directory that others can write (sticky or not), where they could plant "
                "files at the coming names");
}

// The kernel's form of an ACL: version 2, then tag, permission and id of
// each entry (2, 2 and 4 bytes).
std::string kernel_acl(
    std::initializer_list<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> entries) {
  std::string bytes;
  // Appends the low `size` bytes of a number, the lowest first, whatever the byte order of the
  // host. For example, 4242 is 0x1092, so the id of an entry for that user becomes 92 10 00 00 and
  // the whole entry 02 00 07 00 92 10 00 00.
  const auto word = [&bytes](std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) {
      bytes += static_cast<char>((value >> (8 * i)) & 0xffU);
    }
  };
  word(2, 4);
  // Entries go out in the order given and are not sorted or checked, so that a test decides the
  // exact bytes. An ACL with n entries is 4 + 8n bytes long: 44 for five.
  for (const auto& [tag, permission, id] : entries) {
    word(tag, 2);
    word(permission, 2);
    word(id, 4);
  }
  return bytes;
}

// The id given with the entries that name nobody in particular: the owner, the directory's own
// group, the mask and the others. Only the entries for a named user or group carry a real id.
constexpr std::uint32_t kAnyone = 0xffffffff;

// With an ACL the group bits are its mask: who can write may be a user it
// names, here uid 4242, not the group; the message says as much.
TEST_F(PinnedTreeTest, AFinalDirectoryAnotherUserCanWriteByItsAclIsSaidSo) {
  // The owner rwx, user 4242 rwx, the group r-x, the mask rwx, others
  // nothing, in the order of their tags.
  const std::string acl = kernel_acl(
      {{1, 7, kAnyone}, {2, 7, 4242}, {4, 5, kAnyone}, {0x10, 7, kAnyone}, {0x20, 0, kAnyone}});
  // Setting the ACL also changes the mode that stat reports: its group bits become the mask, here
  // rwx. That makes the directory look group-writable although its group has just r-x.
  if (::setxattr(temp_.file("pcap_files").c_str(), "system.posix_acl_access", acl.data(),
                 acl.size(), 0) != 0) {
    // Some file systems or mounts have no ACLs, which says nothing about the tree, so the test is
    // skipped with the system's reason and does not fail.
    GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
  }
  // The name comes from user_name() and is not written out, because a host may or may not have a
  // passwd entry for uid 4242.
  EXPECT_EQ(tree_.pin(plan_).refusal,
            temp_.file("pcap_files") + ": a directory that " + common::user_name(4242) +
                " can write through its ACL, where others could plant links");
}

struct AclCase {
  const char* name;
  std::string acl;
  std::optional<std::string> writers;
};

class WritersByAcl : public ::testing::TestWithParam<AclCase> {};

// Who besides the owner may write, as the refusal names them.
TEST_P(WritersByAcl, AreTheEntriesWithWrite) {
  // Compares the optionals as they are. value_or("") would not do here, since "" (an ACL that lets
  // no one else write) and nullopt (no ACL at all) are different answers.
  EXPECT_EQ(writers_by_acl(GetParam().acl), GetParam().writers);
}

// Write is the bit 2 of a permission. In the first case user 4242 has 5, without it, and is left
// out; user 4243 has 6 and group 4244 has 7, so these two are named. The last case is four bytes
// long, enough for a version, so it has to be turned down for the number it holds; its length is
// given because the bytes include zeros.
INSTANTIATE_TEST_SUITE_P(Table, WritersByAcl,
                         ::testing::Values(AclCase{"a_user_and_a_group",
                                                   kernel_acl({{1, 7, kAnyone},
                                                               {2, 5, 4242},
                                                               {2, 6, 4243},
                                                               {4, 5, kAnyone},
                                                               {8, 7, 4244},
                                                               {0x10, 7, kAnyone},
                                                               {0x20, 0, kAnyone}}),
                                                   common::user_name(4243) + " and the group " +
                                                       common::group_name(4244)},
                                           AclCase{"its_group_first",
                                                   kernel_acl({{1, 7, kAnyone},
                                                               {2, 7, 4242},
                                                               {4, 7, kAnyone},
                                                               {0x10, 7, kAnyone},
                                                               {0x20, 0, kAnyone}}),
                                                   "its group and " + common::user_name(4242)},
                                           // chmod g+w on a directory whose entries have no write:
                                           // the mask allows it, no one may.
                                           AclCase{"a_mask_alone",
                                                   kernel_acl({{1, 7, kAnyone},
                                                               {2, 5, 4242},
                                                               {4, 5, kAnyone},
                                                               {0x10, 7, kAnyone},
                                                               {0x20, 0, kAnyone}}),
                                                   ""},
                                           AclCase{"not_an_acl", "not one", std::nullopt},
                                           AclCase{"a_version_of_another_kind",
                                                   std::string("\x01\0\0\0", 4), std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

class OwnersTree : public PinnedTreeTest {
 protected:
  // Asked for in SetUp, so that no test of this fixture begins its body without the right to give
  // files away.
  void SetUp() override { SKIP_UNLESS_ROOT("to hand the tree to another user"); }
};

TEST_F(OwnersTree, TheHomesOwnerRunsEverythingInTheOwnersEnvironment) {
  give_tree_to(kNobody, kNobody);
  ASSERT_EQ(tree_.pin(plan_).refusal, std::nullopt);
  ASSERT_NE(tree_.owner(), nullptr);
  EXPECT_EQ(tree_.owner()->identity.uid, kNobody);
  EXPECT_EQ(tree_.owner()->identity.name, "nobody (uid 65534)");
  const std::vector<std::string>& environment = tree_.owner()->environment;
  // Ends the test before the indexing below could run past the end. There may be more entries than
  // three; the order of the first three is part of what is checked.
  ASSERT_GE(environment.size(), 3U);
  EXPECT_EQ(environment[0], common::kLoginPath);
  EXPECT_EQ(environment[1], "HOME=/nonexistent");
  EXPECT_EQ(environment[2], "USER=nobody");
}

// What root finds at a name in the owner's tree that the owner's commands
// did not make there, it neither reads, flushes nor removes.
TEST_F(OwnersTree, FilesNotTheOwnersAreNeitherReadNorFlushedNorRemoved) {
  give_tree_to(kNobody, kNobody);
  // Made by root in a directory that is now nobody's, so the file stays root's. It holds a whole
  // packet, which leaves its owner as the one reason for a refusal.
  test_support::write_file(captures_ + "roots.pcap", kHeader + kRecord);
  test_support::write_file(archives_ + "roots.tar.gz", "BZh");
  ASSERT_EQ(tree_.pin(plan_).refusal, std::nullopt);
  const std::string owner = tree_.owner()->identity.name;
  EXPECT_EQ(tree_.capture_file_problem("roots.pcap"),
            "a file of root (uid 0), not of " + owner + ", who ran tcpdump");
  EXPECT_EQ(tree_.capture_content_problem("roots.pcap", kRecordTimes),
            "a file of root (uid 0), not of " + owner + ", who ran tcpdump");
  const ArchiveCheck check = tree_.flush_archive("roots.tar.gz");
  EXPECT_EQ(check.outcome, ArchiveCheck::Outcome::kNotTars);
  EXPECT_EQ(check.detail,
            archives_ + "roots.tar.gz: a file of root (uid 0), not of " + owner + ", who ran tar");
  // kLeft and not kAbsent: something does stand at the name, and the caller is told that it was
  // left there.
  EXPECT_EQ(tree_.remove_archive("roots.tar.gz").outcome, Removal::Outcome::kLeft);
  EXPECT_TRUE(fs::exists(archives_ + "roots.tar.gz"));

  // Only the file changes hands; the tree is not pinned again. That the flush now succeeds shows
  // that a file's owner is read at each call, while the tree's owner stays as the pin found it.
  ASSERT_EQ(::chown((archives_ + "roots.tar.gz").c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(tree_.flush_archive("roots.tar.gz").outcome, ArchiveCheck::Outcome::kOnDisk);
}

TEST_F(OwnersTree, AUidWithoutAnEntryRunsWithItsOwnOrdinaryGroupOnly) {
  // Uid 1236 is taken to have no passwd entry on the host. Its group then comes from the
  // directory, and 1236 lies within the ordinary range, so the pin accepts it; the list of further
  // groups stays empty.
  give_tree_to(1236, 1236);
  ASSERT_EQ(tree_.pin(plan_).refusal, std::nullopt);
  ASSERT_NE(tree_.owner(), nullptr);
  EXPECT_EQ(tree_.owner()->identity.gid, 1236U);
  EXPECT_TRUE(tree_.owner()->identity.groups.empty());

  give_tree_to(1236, 0);
  // A second tree, because the first has been pinned already and holds the owner found then.
  PinnedTree again;
  EXPECT_EQ(again.pin(plan_).refusal,
            captures_.substr(0, captures_.size() - 1) +
                ": its owner, uid 1236, has no passwd entry, and its group, root (gid 0), is no "
                "ordinary group (1000 to 59999) for the commands to run with");
  // Null after a refusal too, as it is for a tree of root's. A caller has to look at the refusal
  // first, or it would take this tree for one where the commands run as root.
  EXPECT_EQ(again.owner(), nullptr);
}

}  // namespace
}  // namespace pcapcycle
