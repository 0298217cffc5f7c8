/*
 * Checks path walks on real layouts of directories, links and files under a temporary directory,
 * and the ownership rule on its own with made-up steps. A test builds a layout through the
 * fixture, walks it, and compares the outcome, the descriptors by inode, or the steps noted on the
 * way. Tables of cases cover the ways a walk can end, the limit on links and the ownership rule.
 * Expected paths are built with the fixture's at, because the walk reports paths with links
 * resolved.
 */
#include "common/path_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <optional>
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
  // The target is stored as written, relative or absolute, and need not exist.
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
    // at("") ends in a slash, "/tmp/X/", so the temporary directory itself and those above it drop
    // out. The search is not for a prefix, as link steps begin with "link ".
    std::copy_if(
        all.begin(), all.end(), std::back_inserter(own),
        [top = at("")](const std::string& path) { return path.find(top) != std::string::npos; });
    return own;
  }
  // Gives 0 when fstat fails, so an invalid descriptor shows up as a mismatch.
  static ino_t inode_of(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? info.st_ino : 0;
  }

  test_support::TempDir temp_;
};

TEST_F(PathWalkTest, PinsTheDirectoryAndNotesEveryStepFromTheRoot) {
  dir("home/dunak/tar_files");
  // The trailing slash adds no step: the last one is still tar_files.
  const PathWalk walk = walk_directory(at("home/dunak/tar_files/"));
  ASSERT_EQ(walk.outcome, Outcome::kPinned);
  struct stat info {};
  ASSERT_EQ(::stat(at("home/dunak/tar_files").c_str(), &info), 0);
  // The inode tells that the descriptor stands for the directory itself, whatever name the walk
  // gave it.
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
  const char* missing;  // after `top`
  // Stays 0 for a missing component, which ends as kAbsent and not as a failure.
  int error;
};

class WalkEnds : public PathWalkTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(WalkEnds, WhereThePathCannotBeWalked) {
  const EndCase& c = GetParam();
  c.make(at(""));
  const PathWalk walk = walk_directory(at(c.path));
  EXPECT_EQ(walk.outcome, c.outcome);
  EXPECT_FALSE(walk.dir.valid());
  // An empty string in the table means no text at all; otherwise the path starts with the
  // temporary directory, known only at run time.
  EXPECT_EQ(walk.refusal, *c.refusal == '\0' ? "" : at("") + c.refusal);
  EXPECT_EQ(walk.missing, *c.missing == '\0' ? "" : at("") + c.missing);
  EXPECT_EQ(walk.error, c.error);
}

// A dangling link is reported by its target: the link itself exists, and the walk finds nothing at
// "nowhere".
INSTANTIATE_TEST_SUITE_P(
    Table, WalkEnds,
    ::testing::Values(
        EndCase{"missing", [](const std::string& top) { fs::create_directory(top + "home"); },
                "home/dunak/tar_files", Outcome::kAbsent, "", "home/dunak", 0},
        EndCase{"dangling_link",
                [](const std::string& top) { fs::create_symlink("nowhere", top + "tar_files"); },
                "tar_files", Outcome::kAbsent, "", "nowhere", 0},
        EndCase{"through_a_file",
                [](const std::string& top) {
                  // The file opens like any component, with O_PATH, and only then fails for not
                  // being a directory, so the refusal names the file and not tar_files below it.
                  fs::create_directory(top + "home");
                  test_support::write_file(top + "home/dunak", "a file\n");
                },
                "home/dunak/tar_files", Outcome::kRefused, "home/dunak: Not a directory", "",
                ENOTDIR},
        EndCase{"loop_of_links",
                [](const std::string& top) {
                  // Following a, b, a, b, the walk meets a at each odd count, so the 41st link,
                  // the one too many, is a, and the refusal names it.
                  fs::create_symlink("b", top + "a");
                  fs::create_symlink("a", top + "b");
                },
                "a/tar_files", Outcome::kRefused, "a: Too many levels of symbolic links", "",
                ELOOP}),
    [](const auto& info) { return std::string(info.param.name); });

// A walk from wherever the caller happens to be would reach another tree
// than the one named: a relative path is refused, not walked from "/".
TEST(PathWalk, ARelativePathIsRefused) {
  for (const char* path : {"", "tmp", "var/www/csv/", "./tmp"}) {
    for (const PathWalk& walk : {walk_directory(path), walk_to_entry(path)}) {
      EXPECT_EQ(walk.outcome, Outcome::kRefused) << path;
      // The walker refuses before any system call, so there is no errno to report.
      EXPECT_EQ(walk.error, 0) << path;
      EXPECT_EQ(walk.refusal, std::string(path) + ": not an absolute path");
    }
  }
}

// /proc/<pid>/root leads into the files as that process sees them: a mount
// namespace of its own, maybe a file system its owner serves himself and
// never answers for. Not followed, whoever owns the link.
TEST_F(PathWalkTest, ALinkOfProcIsNeverFollowed) {
  dir("target");
  test_support::write_file(at("target/x.pid"), "1\n");
  // /proc/<pid> is a plain directory, so this walk gets as far as "root"; /proc/self is a link
  // already, which is where those paths are refused.
  const std::string own_root = "/proc/" + std::to_string(::getpid()) + "/root";
  link("by_proc", own_root + at("target"));
  link("by_self", "/proc/self/root" + at("target"));
  struct Case {
    PathWalk walk;
    std::string refused_at;
  };
  const Case cases[] = {{walk_directory(at("by_proc")), own_root},
                        {walk_to_entry(at("by_proc/x.pid")), own_root},
                        {walk_to_entry(own_root + at("target/x.pid")), own_root},
                        {walk_directory(at("by_self")), "/proc/self"},
                        {walk_directory("/proc/self/cwd"), "/proc/self"},
                        {walk_to_entry("/proc/thread-self"), "/proc/thread-self"}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.walk.outcome, Outcome::kRefused) << c.refused_at;
    EXPECT_EQ(c.walk.error, 0) << c.refused_at;
    EXPECT_EQ(c.walk.refusal, c.refused_at +
                                  ": a link of the proc file system into a process's own view of "
                                  "the files, never followed");
  }
}

// The kernel gives up after 40 links with ELOOP: so does the walk, so that a
// long chain reads as the loop it may as well be.
struct ChainCase {
  int links;
  Outcome outcome;
  int error;
};

class ChainOfLinks : public PathWalkTest, public ::testing::WithParamInterface<ChainCase> {
 protected:
  // link1 -> link2 -> ... -> linkN -> `end`, all in the temporary directory.
  std::string chain_to(const std::string& end) {
    // With 2 links: link1 -> link2, then link2 -> `end`. Targets are relative, so each is looked
    // up in the temporary directory.
    for (int i = 1; i <= GetParam().links; ++i) {
      link("link" + std::to_string(i),
           i == GetParam().links ? end : "link" + std::to_string(i + 1));
    }
    return at("link1");
  }
};

TEST_P(ChainOfLinks, CountsAsALoopBeyondForty) {
  dir("real");
  test_support::write_file(at("real/x.pid"), "1\n");
  const std::string start = chain_to("real");
  const PathWalk to_dir = walk_directory(start);
  // Here the chain lies in the middle of the path: links count over the whole walk, not just at
  // its end.
  const PathWalk to_entry = walk_to_entry(start + "/x.pid");
  for (const PathWalk* walk : {&to_dir, &to_entry}) {
    EXPECT_EQ(walk->outcome, GetParam().outcome);
    EXPECT_EQ(walk->error, GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ChainOfLinks,
                         ::testing::Values(ChainCase{1, Outcome::kPinned, 0},
                                           ChainCase{40, Outcome::kPinned, 0},
                                           ChainCase{41, Outcome::kRefused, ELOOP}),
                         [](const auto& info) { return std::to_string(info.param.links); });

TEST_F(PathWalkTest, FollowsRelativeLinksAndDotDotFromWhereTheLinkIs) {
  dir("home/archives");
  dir("home/dunak");
  link("home/dunak/tar_files", "../archives/.");
  const PathWalk walk = walk_directory(at("home/dunak/tar_files"));
  ASSERT_EQ(walk.outcome, Outcome::kPinned);
  EXPECT_EQ(own_steps(walk).back(), at("home/archives"));
  const std::vector<std::string> steps = own_steps(walk);
  // From dunak the link is read, ".." leads to home, and archives follows; home thus appears a
  // second time, as a step of its own.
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
  // The walk enters "/" anew and notes it as a step, so a rule is asked about link to "/" as well.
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
  // The directory keeps its inode under the new name, while the old name is about to lead to etc.
  // A file made through the descriptor must land in "old".
  fs::rename(at("home/dunak/tar_files"), at("home/dunak/old"));
  link("home/dunak/tar_files", at("etc"));
  const UniqueFd file(
      ::openat(walk.dir.get(), "archive", O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  EXPECT_TRUE(file.valid());
  EXPECT_TRUE(fs::exists(at("home/dunak/old/archive")));
  EXPECT_FALSE(fs::exists(at("etc/archive")));
}

// walk_to_entry follows the last component too, while it is a link, and
// hands over the directory that holds what it names, the name there and a
// descriptor of the thing itself.
TEST_F(PathWalkTest, ToAnEntryFollowsTheLastLinksAndPinsTheirDirectory) {
  dir("run/influxdb");
  dir("elsewhere");
  test_support::write_file(at("elsewhere/real.pid"), "4242\n");
  link("run/influxdb/hop", "../../elsewhere/real.pid");
  link("run/influxdb/influxd.pid", at("run/influxdb/hop"));
  const PathWalk walk = walk_to_entry(at("run/influxdb/influxd.pid"));
  ASSERT_EQ(walk.outcome, Outcome::kPinned);
  EXPECT_EQ(walk.name, "real.pid");
  struct stat info {};
  ASSERT_EQ(::stat(at("elsewhere").c_str(), &info), 0);
  EXPECT_EQ(inode_of(walk.dir.get()), info.st_ino);
  ASSERT_EQ(::stat(at("elsewhere/real.pid").c_str(), &info), 0);
  EXPECT_EQ(inode_of(walk.entry.get()), info.st_ino);
  // "../.." from run/influxdb goes through run and then the temporary directory, which own_steps
  // drops; so elsewhere follows run. The file itself is no step, as the walk notes only what it
  // passes through.
  const std::vector<std::string> steps = own_steps(walk);
  EXPECT_EQ(
      std::vector<std::string>(steps.end() - 3, steps.end()),
      (std::vector<std::string>{"link " + at("run/influxdb/hop"), at("run"), at("elsewhere")}))
      << "the first link starts again from /, the second goes up from its own directory";
}

struct EntryCase {
  const char* name;
  void (*make)(const std::string& top);
  const char* path;
  Outcome outcome;
  // Empty when the walk is not pinned: the name is handed over only with the entry.
  const char* entry_name;
  const char* missing;  // after `top`
  int error;
};

class EntryEnds : public PathWalkTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(EntryEnds, AsTheLastComponentIs) {
  const EntryCase& c = GetParam();
  c.make(at(""));
  const PathWalk walk = walk_to_entry(at(c.path));
  EXPECT_EQ(walk.outcome, c.outcome);
  EXPECT_EQ(walk.name, c.entry_name);
  EXPECT_EQ(walk.entry.valid(), c.outcome == Outcome::kPinned);
  EXPECT_EQ(walk.missing, *c.missing == '\0' ? "" : at("") + c.missing);
  EXPECT_EQ(walk.error, c.error);
}

// A FIFO is opened with O_PATH, so the test does not hang for want of a writer. A link to "/"
// leaves no component to name, and the name becomes ".".
INSTANTIATE_TEST_SUITE_P(
    Table, EntryEnds,
    ::testing::Values(
        EntryCase{"regular_file",
                  [](const std::string& top) { test_support::write_file(top + "x.pid", "1\n"); },
                  "x.pid", Outcome::kPinned, "x.pid", "", 0},
        EntryCase{"fifo", [](const std::string& top) { ::mkfifo((top + "x.pid").c_str(), 0600); },
                  "x.pid", Outcome::kPinned, "x.pid", "", 0},
        EntryCase{"missing", [](const std::string&) {}, "x.pid", Outcome::kAbsent, "", "x.pid", 0},
        EntryCase{"dangling_link",
                  [](const std::string& top) { fs::create_symlink("gone.pid", top + "x.pid"); },
                  "x.pid", Outcome::kAbsent, "", "gone.pid", 0},
        EntryCase{"loop_of_links",
                  [](const std::string& top) {
                    fs::create_symlink("y.pid", top + "x.pid");
                    fs::create_symlink("x.pid", top + "y.pid");
                  },
                  "x.pid", Outcome::kRefused, "", "", ELOOP},
        EntryCase{"link_to_a_directory",
                  [](const std::string& top) {
                    // The slash after "d" adds no component, so "d" is the last one: it is the
                    // entry, and the directory that holds it is the one pinned.
                    fs::create_directory(top + "d");
                    fs::create_symlink("d/", top + "x.pid");
                  },
                  "x.pid", Outcome::kPinned, "d", "", 0},
        EntryCase{"link_to_the_root",
                  [](const std::string& top) { fs::create_symlink("/", top + "x.pid"); }, "x.pid",
                  Outcome::kPinned, ".", "", 0},
        EntryCase{"through_a_file",
                  [](const std::string& top) { test_support::write_file(top + "run", ""); },
                  "run/x.pid", Outcome::kRefused, "", "", ENOTDIR}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PathWalkTest, AsksTheRuleAtEveryStepAndStopsWhereItRefuses) {
  dir("a/b/c");
  std::vector<std::string> asked;
  // Notes each question and refuses only the step into a/b, so that c is never asked about.
  const StepRule rule = [&asked, this](const WalkStep& from, const WalkStep& to) {
    asked.push_back(from.path + " > " + to.path);
    return to.path == at("a/b") ? std::optional<std::string>("no entry") : std::nullopt;
  };
  const PathWalk walk = walk_directory(at("a/b/c"), rule);
  EXPECT_EQ(walk.outcome, Outcome::kRefused);
  EXPECT_EQ(walk.refusal, "no entry");
  // A refused step is not noted, so the last one is the directory the rule was asked from.
  EXPECT_EQ(walk.steps.back().path, at("a"));
  ASSERT_GE(asked.size(), 2U);
  // The rule is first asked at the second step, as "/" has nothing before it. What follows depends
  // on where the temporary directory lies, so only the start is compared.
  EXPECT_EQ(asked.front().substr(0, 4), "/ > ");
  EXPECT_EQ(asked.back(), at("a") + " > " + at("a/b"));
}

// Steps as the walk notes them, for the rule on its own.
WalkStep directory(const char* path, uid_t owner) {
  return {WalkStep::Kind::kDirectory, path, owner, owner, 0755};
}
// 0777 is the mode that links have on Linux; the rule looks only at the kind, the path and the
// owner.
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
  EXPECT_EQ(refuse_step_out_of_users_own(GetParam().from, GetParam().to).has_value(),
            GetParam().refused);
}

// Two users other than root; for the rule it matters only that they are neither 0 nor the same.
constexpr uid_t kWeb = 33;
constexpr uid_t kOther = 1000;

// Covers root and user as the owner of `from`, for directories and links. The link to "/" is how
// an absolute target looks to the rule: even one that leads back into the user's own tree is
// refused at its first step.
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
  // The uid should have no account, so that its number is printed in place of a name; root is
  // printed with both.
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
  // An absolute target: the refused step is the one from the link to "/", long before root-only.
  link("www/csv", at("root-only"));
  // lchown, as chown would change the owner of root-only, the link's target.
  ASSERT_EQ(::lchown(at("www/csv").c_str(), kWeb, kWeb), 0);
  const PathWalk refused = walk_directory(at("www/csv"), refuse_step_out_of_users_own);
  EXPECT_EQ(refused.outcome, Outcome::kRefused);
  // Compared up to the owner's name, which varies from system to system: 20 is the length of ": a
  // symbolic link of".
  EXPECT_EQ(refused.refusal.substr(0, at("www/csv").size() + 20),
            at("www/csv") + ": a symbolic link of");

  // The same link, now relative to www and into a directory of the same user, is let through:
  // ownership decides, not the link.
  fs::remove(at("www/csv"));
  link("www/csv", "csv-real");
  ASSERT_EQ(::lchown(at("www/csv").c_str(), kWeb, kWeb), 0);
  EXPECT_EQ(walk_directory(at("www/csv"), refuse_step_out_of_users_own).outcome, Outcome::kPinned);
}

}  // namespace
}  // namespace common
