#include "common/path_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace common {
namespace {

namespace fs = std::filesystem;
using Outcome = PathWalk::Outcome;

class PathWalkTest : public ::testing::Test {
 protected:
  // The temporary directory as the walk names it: links resolved.
  [[nodiscard]] std::string at(const std::string& relative) const {
    return (fs::canonical(temp_.path()) / relative).string();
  }
  void dir(const std::string& relative) { fs::create_directories(at(relative)); }
  void link(const std::string& relative, const std::string& target) {
    fs::create_symlink(target, at(relative));
  }
  static std::vector<std::string> paths(const PathWalk& walk) {
    std::vector<std::string> result(walk.steps.size());
    std::transform(walk.steps.begin(), walk.steps.end(), result.begin(), [](const WalkStep& step) {
      return (step.kind == WalkStep::Kind::kLink ? "link " : "") + step.path;
    });
    return result;
  }
  // The steps within the temporary directory, which the test made.
  [[nodiscard]] std::vector<std::string> own_steps(const PathWalk& walk) const {
    const std::vector<std::string> all = paths(walk);
    std::vector<std::string> own;
    std::copy_if(
        all.begin(), all.end(), std::back_inserter(own),
        [top = at("")](const std::string& path) { return path.find(top) != std::string::npos; });
    return own;
  }
  static ino_t inode_of(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? info.st_ino : 0;
  }

  test_support::TempDir temp_;
};

TEST_F(PathWalkTest, PinsTheDirectoryAndNotesEveryStepFromTheRoot) {
  dir("home/dunak/tar_files");
  const PathWalk walk = walk_directory(at("home/dunak/tar_files/"));
  ASSERT_EQ(walk.outcome, Outcome::kPinned);
  struct stat info {};
  ASSERT_EQ(::stat(at("home/dunak/tar_files").c_str(), &info), 0);
  EXPECT_EQ(inode_of(walk.dir.get()), info.st_ino);
  EXPECT_EQ(walk.steps.front().path, "/");
  const std::vector<std::string> steps = own_steps(walk);
  EXPECT_EQ(std::vector<std::string>(steps.end() - 3, steps.end()),
            (std::vector<std::string>{at("home"), at("home/dunak"), at("home/dunak/tar_files")}));
  EXPECT_EQ(walk.steps.back().owner, ::geteuid());
}

// Each makes a layout under the temporary directory `top` ("/tmp/X/").
struct EndCase {
  const char* name;
  void (*make)(const std::string& top);
  const char* path;
  Outcome outcome;
  const char* refusal;  // after `top`
};

class WalkEnds : public PathWalkTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(WalkEnds, WhereThePathCannotBeWalked) {
  const EndCase& c = GetParam();
  c.make(at(""));
  const PathWalk walk = walk_directory(at(c.path));
  EXPECT_EQ(walk.outcome, c.outcome);
  EXPECT_FALSE(walk.dir.valid());
  EXPECT_EQ(walk.refusal, *c.refusal == '\0' ? "" : at("") + c.refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WalkEnds,
    ::testing::Values(
        EndCase{"missing", [](const std::string& top) { fs::create_directory(top + "home"); },
                "home/dunak/tar_files", Outcome::kAbsent, ""},
        EndCase{"dangling_link",
                [](const std::string& top) { fs::create_symlink("nowhere", top + "tar_files"); },
                "tar_files", Outcome::kAbsent, ""},
        EndCase{"through_a_file",
                [](const std::string& top) {
                  fs::create_directory(top + "home");
                  test_support::write_file(top + "home/dunak", "a file\n");
                },
                "home/dunak/tar_files", Outcome::kRefused, "home/dunak: Not a directory"},
        EndCase{"loop_of_links",
                [](const std::string& top) {
                  fs::create_symlink("b", top + "a");
                  fs::create_symlink("a", top + "b");
                },
                "a/tar_files", Outcome::kRefused, "a: Too many levels of symbolic links"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PathWalkTest, FollowsRelativeLinksAndDotDotFromWhereTheLinkIs) {
  dir("home/archives");
  dir("home/dunak");
  link("home/dunak/tar_files", "../archives/.");
  const PathWalk walk = walk_directory(at("home/dunak/tar_files"));
  ASSERT_EQ(walk.outcome, Outcome::kPinned);
  EXPECT_EQ(own_steps(walk).back(), at("home/archives"));
  const std::vector<std::string> steps = own_steps(walk);
  EXPECT_EQ(std::vector<std::string>(steps.end() - 4, steps.end()),
            (std::vector<std::string>{at("home/dunak"), "link " + at("home/dunak/tar_files"),
                                      at("home"), at("home/archives")}))
      << "the link, then '..' from the link's directory, then the rest of its target";
}

TEST_F(PathWalkTest, AnAbsoluteLinkStartsAgainFromTheRoot) {
  dir("srv/big");
  dir("home");
  link("home/tar_files", at("srv/big"));
  const PathWalk walk = walk_directory(at("home/tar_files"));
  ASSERT_EQ(walk.outcome, Outcome::kPinned);
  const std::vector<std::string> all = paths(walk);
  const auto after_link = std::find(all.begin(), all.end(), "link " + at("home/tar_files")) + 1;
  ASSERT_NE(after_link, all.end());
  EXPECT_EQ(*after_link, "/");
  EXPECT_EQ(all.back(), at("srv/big"));
}

// What the walk pinned stays what is used, whatever the path's owner does
// with the names afterwards.
TEST_F(PathWalkTest, ThePinnedDescriptorOutlivesASwapOfTheName) {
  dir("home/dunak/tar_files");
  dir("etc");
  const PathWalk walk = walk_directory(at("home/dunak/tar_files"));
  ASSERT_EQ(walk.outcome, Outcome::kPinned);
  fs::rename(at("home/dunak/tar_files"), at("home/dunak/old"));
  link("home/dunak/tar_files", at("etc"));
  const UniqueFd file(
      ::openat(walk.dir.get(), "archive", O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  EXPECT_TRUE(file.valid());
  EXPECT_TRUE(fs::exists(at("home/dunak/old/archive")));
  EXPECT_FALSE(fs::exists(at("etc/archive")));
}

TEST_F(PathWalkTest, AsksTheRuleAtEveryStepAndStopsWhereItRefuses) {
  dir("a/b/c");
  std::vector<std::string> asked;
  const StepRule rule = [&asked, this](const WalkStep& from, const WalkStep& to) {
    asked.push_back(from.path + " > " + to.path);
    return to.path == at("a/b") ? std::string("no entry") : std::string();
  };
  const PathWalk walk = walk_directory(at("a/b/c"), rule);
  EXPECT_EQ(walk.outcome, Outcome::kRefused);
  EXPECT_EQ(walk.refusal, "no entry");
  EXPECT_EQ(walk.steps.back().path, at("a"));
  ASSERT_GE(asked.size(), 2U);
  EXPECT_EQ(asked.front().substr(0, 4), "/ > ");
  EXPECT_EQ(asked.back(), at("a") + " > " + at("a/b"));
}

// Steps as the walk notes them, for the rule on its own.
WalkStep directory(const char* path, uid_t owner) {
  return {WalkStep::Kind::kDirectory, path, owner, owner, 0755};
}
WalkStep symlink_of(const char* path, uid_t owner) {
  return {WalkStep::Kind::kLink, path, owner, owner, 0777};
}

struct RuleCase {
  const char* name;
  WalkStep from;
  WalkStep to;
  bool refused;
};

class StepOutOfUsersOwn : public ::testing::TestWithParam<RuleCase> {};

TEST_P(StepOutOfUsersOwn, IsRefusedAndNothingElse) {
  EXPECT_EQ(!refuse_step_out_of_users_own(GetParam().from, GetParam().to).empty(),
            GetParam().refused);
}

constexpr uid_t kWeb = 33;
constexpr uid_t kOther = 1000;

INSTANTIATE_TEST_SUITE_P(
    Table, StepOutOfUsersOwn,
    ::testing::Values(
        RuleCase{"root_into_users", directory("/var/www", 0), directory("/var/www/csv", kWeb),
                 false},
        RuleCase{"root_into_roots", directory("/var", 0), directory("/var/www", 0), false},
        RuleCase{"users_into_users", directory("/w", kWeb), directory("/w/csv", kWeb), false},
        RuleCase{"users_into_roots", directory("/w", kWeb), directory("/w/csv", 0), true},
        RuleCase{"users_into_anothers", directory("/w", kWeb), directory("/w/csv", kOther), true},
        RuleCase{"users_link_into_users", symlink_of("/w/csv", kWeb), directory("/w/real", kWeb),
                 false},
        RuleCase{"users_link_back_to_the_root", symlink_of("/w/csv", kWeb), directory("/", 0),
                 true},
        RuleCase{"roots_link_anywhere", symlink_of("/var/run", 0), directory("/run", kOther),
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StepOutOfUsersOwn, SaysWhoseStepLedWhere) {
  EXPECT_EQ(refuse_step_out_of_users_own(symlink_of("/w/csv", 424242), directory("/etc", 0)),
            "/w/csv: a symbolic link of uid 424242 leads into /etc, of root (uid 0)");
}

// The web tree's user's own link into a root-only directory: refused where
// the link is, and nothing beyond it is reached.
TEST_F(PathWalkTest, AUsersLinkIntoRootsDirectoryIsRefused) {
  SKIP_UNLESS_ROOT("to hand a directory to another user");
  dir("www/csv-real");
  dir("root-only");
  ASSERT_EQ(::chown(at("www").c_str(), kWeb, kWeb), 0);
  ASSERT_EQ(::lchown(at("www/csv-real").c_str(), kWeb, kWeb), 0);
  link("www/csv", at("root-only"));
  ASSERT_EQ(::lchown(at("www/csv").c_str(), kWeb, kWeb), 0);
  const PathWalk refused = walk_directory(at("www/csv"), refuse_step_out_of_users_own);
  EXPECT_EQ(refused.outcome, Outcome::kRefused);
  EXPECT_EQ(refused.refusal.substr(0, at("www/csv").size() + 20),
            at("www/csv") + ": a symbolic link of");

  fs::remove(at("www/csv"));
  link("www/csv", "csv-real");
  ASSERT_EQ(::lchown(at("www/csv").c_str(), kWeb, kWeb), 0);
  EXPECT_EQ(walk_directory(at("www/csv"), refuse_step_out_of_users_own).outcome, Outcome::kPinned);
}

}  // namespace
}  // namespace common
