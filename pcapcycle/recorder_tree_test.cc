#include "pcapcycle/recorder_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace pcapcycle {
namespace {

namespace fs = std::filesystem;
using common::PathWalk;
using common::WalkStep;

constexpr uid_t kDunak = 1000;
constexpr uid_t kMysql = 105;
constexpr uid_t kNoEntry = 424242;

WalkStep dir(const char* path, uid_t owner, mode_t mode = 0750) {
  return {WalkStep::Kind::kDirectory, path, owner, owner + 7, mode};
}
WalkStep link(const char* path, uid_t owner) {
  return {WalkStep::Kind::kLink, path, owner, owner, 0777};
}
// What a walk met, as a case of a table holds it (a PathWalk holds a descriptor).
struct Way {
  PathWalk::Outcome outcome;
  std::vector<WalkStep> steps;
  std::string refusal;
  [[nodiscard]] PathWalk walked() const {
    PathWalk result;
    result.outcome = outcome;
    result.steps = steps;
    result.refusal = refusal;
    return result;
  }
};
Way walk(PathWalk::Outcome outcome, std::vector<WalkStep> steps, std::string refusal = "") {
  return {outcome, std::move(steps), std::move(refusal)};
}
constexpr auto kPinned = PathWalk::Outcome::kPinned;
constexpr auto kAbsent = PathWalk::Outcome::kAbsent;

// The way from "/" to the home's recorder tree, as the README lays it out.
std::vector<WalkStep> way_to_wireshark(uid_t owner) {
  return {dir("/", 0, 0755), dir("/home", 0, 0755), dir("/home/dunak", owner),
          dir("/home/dunak/diagnos", owner), dir("/home/dunak/diagnos/wireshark", owner)};
}
std::vector<WalkStep> plus(std::vector<WalkStep> steps, const std::vector<WalkStep>& more) {
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

struct LayoutCase {
  const char* name;
  Way captures;
  Way archives;
  bool refused;
  std::optional<uid_t> user;
};

class TreeLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(TreeLayouts, DecideWhoseRightsTheCommandsGet) {
  const TreeOwner owner = owner_of_tree(GetParam().captures.walked(), GetParam().archives.walked());
  EXPECT_EQ(!owner.refusal.empty(), GetParam().refused) << owner.refusal;
  EXPECT_EQ(owner.user, GetParam().user);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TreeLayouts,
    ::testing::Values(
        LayoutCase{"roots_alone",
                   walk(kPinned, plus(way_to_wireshark(0), {dir("/w/pcap_files", 0)})),
                   walk(kPinned, plus(way_to_wireshark(0), {dir("/w/tar_files", 0)})), false,
                   std::nullopt},
        LayoutCase{"the_readme_layout",
                   walk(kPinned, plus(way_to_wireshark(kDunak), {dir("/w/pcap_files", kDunak)})),
                   walk(kPinned, plus(way_to_wireshark(kDunak), {dir("/w/tar_files", kDunak)})),
                   false, kDunak},
        LayoutCase{"the_users_link_to_the_users_own_disk",
                   walk(kPinned, plus(way_to_wireshark(kDunak), {dir("/w/pcap_files", kDunak)})),
                   walk(kPinned, plus(way_to_wireshark(kDunak),
                                      {link("/w/tar_files", kDunak), dir("/", 0, 0755),
                                       dir("/srv", 0, 0755), dir("/srv/dunak", kDunak)})),
                   false, kDunak},
        LayoutCase{"the_users_link_into_roots_directory",
                   walk(kPinned, plus(way_to_wireshark(kDunak), {dir("/w/pcap_files", kDunak)})),
                   walk(kPinned,
                        plus(way_to_wireshark(kDunak), {link("/w/tar_files", kDunak),
                                                        dir("/", 0, 0755), dir("/etc", 0, 0755)})),
                   true, std::nullopt},
        LayoutCase{"a_second_owner_on_the_way",
                   walk(kPinned, plus(way_to_wireshark(kDunak), {dir("/w/pcap_files", kDunak)})),
                   walk(kPinned, plus(way_to_wireshark(kDunak),
                                      {link("/w/tar_files", kDunak), dir("/", 0, 0755),
                                       dir("/var/lib/mysql", kMysql)})),
                   true, std::nullopt},
        LayoutCase{"a_missing_capture_directory", walk(kAbsent, way_to_wireshark(kDunak)),
                   walk(kPinned, plus(way_to_wireshark(kDunak), {dir("/w/tar_files", kDunak)})),
                   false, kDunak},
        LayoutCase{"a_refused_walk",
                   walk(PathWalk::Outcome::kRefused, way_to_wireshark(kDunak),
                        "/home/dunak: a directory that its group can write"),
                   walk(kPinned, plus(way_to_wireshark(kDunak), {dir("/w/tar_files", kDunak)})),
                   true, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TreeOwner, SaysWhichDirectoriesDisagree) {
  const TreeOwner owner = owner_of_tree(
      walk(kPinned, plus(way_to_wireshark(kNoEntry), {dir("/w/pcap_files", kNoEntry)})).walked(),
      walk(kPinned, plus(way_to_wireshark(kNoEntry),
                         {link("/w/tar_files", kNoEntry), dir("/", 0, 0755), dir("/etc", 0, 0755)}))
          .walked());
  EXPECT_EQ(owner.refusal, "/w/pcap_files belongs to uid 424242, /etc to root (uid 0)");
}

// A uid without a passwd entry runs with the group of its own directory.
TEST(TreeOwner, GivesAUidWithoutAnEntryItsDirectorysGroup) {
  const TreeOwner owner = owner_of_tree(
      walk(kPinned, plus(way_to_wireshark(kNoEntry), {dir("/w/pcap_files", kNoEntry)})).walked(),
      walk(kPinned, plus(way_to_wireshark(kNoEntry), {dir("/w/tar_files", kNoEntry)})).walked());
  EXPECT_EQ(owner.user, kNoEntry);
  EXPECT_EQ(owner.group_without_entry, kNoEntry + 7);
}

struct ModeCase {
  const char* name;
  WalkStep step;
  const char* refusal;
};

class WritableByOthers : public ::testing::TestWithParam<ModeCase> {};

TEST_P(WritableByOthers, IsRefusedWhereOthersCouldPlantLinks) {
  EXPECT_EQ(refuse_writable_by_others(dir("/", 0, 0755), GetParam().step).value_or(""),
            GetParam().refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WritableByOthers,
    ::testing::Values(
        ModeCase{"private", dir("/home/dunak", kDunak, 0750), ""},
        ModeCase{"group_writable", dir("/home/dunak", kDunak, 0770),
                 "/home/dunak: a directory that its group can write, where others could plant "
                 "links"},
        ModeCase{"world_writable", dir("/home/dunak", kDunak, 0777),
                 "/home/dunak: a directory that others can write, where they could plant links"},
        ModeCase{"roots_sticky_like_tmp", dir("/tmp", 0, 01777), ""},
        ModeCase{"a_users_sticky_one", dir("/home/dunak", kDunak, 01777),
                 "/home/dunak: a directory that others can write, where they could plant links"},
        ModeCase{"a_link", link("/home/dunak/tar_files", kDunak), ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The real tree, on a temporary directory: what root does there itself, it
// does through the descriptors pinned at the start.
class PinnedTreeTest : public ::testing::Test {
 protected:
  PinnedTreeTest() {
    fs::create_directories(captures_);
    fs::create_directories(archives_);
    plan_.capture_dir = captures_;
    plan_.archive_dir = archives_;
  }

  test_support::TempDir temp_;
  std::string captures_ = temp_.file("pcap_files/");
  std::string archives_ = temp_.file("tar_files/");
  RecorderPlan plan_ = kRecorderPlan;
  PinnedTree tree_;
};

TEST_F(PinnedTreeTest, RunsAsWhoeverOwnsTheTree) {
  ASSERT_EQ(tree_.pin(plan_), "");
  EXPECT_FALSE(tree_.capture_dir_missing());
  if (::geteuid() == 0) {
    EXPECT_EQ(tree_.owner(), nullptr);
  } else {
    ASSERT_NE(tree_.owner(), nullptr);
    EXPECT_EQ(tree_.owner()->uid, ::geteuid());
  }
}

TEST_F(PinnedTreeTest, TellsWhatACaptureLeft) {
  test_support::write_file(captures_ + "holds.pcap", "packets");
  test_support::write_file(captures_ + "empty.pcap", "");
  ASSERT_EQ(::mkfifo((captures_ + "fifo.pcap").c_str(), 0600), 0);
  fs::create_symlink(captures_ + "holds.pcap", captures_ + "link.pcap");
  ASSERT_EQ(tree_.pin(plan_), "");
  EXPECT_EQ(tree_.capture_file("holds.pcap"), CaptureFile::kHolds);
  EXPECT_EQ(tree_.capture_file("empty.pcap"), CaptureFile::kEmpty);
  EXPECT_EQ(tree_.capture_file("missing.pcap"), CaptureFile::kMissing);
  EXPECT_EQ(tree_.capture_file("fifo.pcap"), CaptureFile::kNotRegular);
  EXPECT_EQ(tree_.capture_file("link.pcap"), CaptureFile::kNotRegular);
}

TEST_F(PinnedTreeTest, FlushesOnlyARegularFileAndNeverWaits) {
  test_support::write_file(archives_ + "good.tar.gz", "BZh");
  ASSERT_EQ(::mkfifo((archives_ + "fifo.tar.gz").c_str(), 0600), 0);
  fs::create_symlink(archives_ + "good.tar.gz", archives_ + "link.tar.gz");
  ASSERT_EQ(tree_.pin(plan_), "");
  EXPECT_EQ(tree_.flush_archive("good.tar.gz"), "");
  EXPECT_EQ(tree_.flush_archive("fifo.tar.gz"), archives_ + "fifo.tar.gz: not a regular file");
  EXPECT_EQ(tree_.flush_archive("link.tar.gz"),
            archives_ + "link.tar.gz: Too many levels of symbolic links");
  EXPECT_EQ(tree_.flush_archive("missing.tar.gz"),
            archives_ + "missing.tar.gz: No such file or directory");
}

// The directory renamed and a link to somewhere else put in its place after
// the start: the removal still happens where the archive was made.
TEST_F(PinnedTreeTest, RemovesAFailedArchiveThroughThePinnedDirectory) {
  test_support::write_file(archives_ + "half.tar.gz", "half");
  fs::create_directory(temp_.file("elsewhere"));
  test_support::write_file(temp_.file("elsewhere/half.tar.gz"), "not ours");
  ASSERT_EQ(tree_.pin(plan_), "");
  fs::rename(temp_.file("tar_files"), temp_.file("tar_files.old"));
  fs::create_symlink(temp_.file("elsewhere"), temp_.file("tar_files"));

  EXPECT_EQ(tree_.remove_archive("half.tar.gz").outcome, Removal::Outcome::kRemoved);
  EXPECT_FALSE(fs::exists(temp_.file("tar_files.old/half.tar.gz")));
  EXPECT_EQ(test_support::read_file(temp_.file("elsewhere/half.tar.gz")), "not ours");
  EXPECT_EQ(tree_.remove_archive("half.tar.gz").outcome, Removal::Outcome::kAbsent);
}

TEST_F(PinnedTreeTest, AMissingDirectoryIsToldNotRefused) {
  fs::remove(temp_.file("pcap_files"));
  // Said only once it is known: a run stopped before the pin (while it waits
  // for another) has looked at nothing yet.
  EXPECT_FALSE(tree_.capture_dir_missing());
  ASSERT_EQ(tree_.pin(plan_), "");
  EXPECT_TRUE(tree_.capture_dir_missing());
  EXPECT_EQ(tree_.capture_file("x.pcap"), CaptureFile::kMissing);
}

TEST_F(PinnedTreeTest, TheHomesOwnerRunsEverything) {
  SKIP_UNLESS_ROOT("to hand the tree to another user");
  for (const std::string& path : {temp_.path().string(), captures_, archives_}) {
    ASSERT_EQ(::chown(path.c_str(), kDunak, kDunak), 0);
  }
  ASSERT_EQ(tree_.pin(plan_), "");
  ASSERT_NE(tree_.owner(), nullptr);
  EXPECT_EQ(tree_.owner()->uid, kDunak);
}

TEST_F(PinnedTreeTest, AGroupWritableDirectoryOnTheWayIsRefused) {
  fs::permissions(temp_.file("tar_files"), fs::perms::group_write, fs::perm_options::add);
  EXPECT_EQ(tree_.pin(plan_), temp_.file("tar_files") +
                                  ": a directory that its group can write, where others could "
                                  "plant links");
}

}  // namespace
}  // namespace pcapcycle
