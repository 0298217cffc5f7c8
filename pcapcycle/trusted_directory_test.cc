/*
 * Builds small directory trees with links under a temporary directory and checks how the walk from
 * "/" judges them. The fixture's helpers lay out directories, links and owners by relative name;
 * the tests then pass the absolute path to the walk, asking for the descriptor, the problem text
 * or a removal. Refusals are mostly compared as whole strings, so both the component named and the
 * reason count. The last test needs no tree and uses paths of the host.
 */
#include "pcapcycle/trusted_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_support.h"

namespace pcapcycle {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// Somebody other than root: the owner of the home directory.
constexpr uid_t kUser = 1000;

// A stand-in host under a temporary directory that root owns alone, so a
// link made right inside it counts as made by root.
class TrustedDirectoryTest : public ::testing::Test {
 protected:
  // Sets the mode to exactly 0700: a write bit for group or others here would have every link made
  // right inside refused.
  TrustedDirectoryTest() { fs::permissions(temp_.path(), fs::perms::owner_all); }

  [[nodiscard]] std::string at(const std::string& relative) const { return temp_.file(relative); }
  void dir(const std::string& relative) { fs::create_directories(at(relative)); }
  // The arguments run the other way round from create_symlink(). The target is stored as given, so
  // "real" stays relative to the link's directory while at("etc") makes an absolute link.
  void link(const std::string& relative, const std::string& target) {
    fs::create_symlink(target, at(relative));
  }
  // Hands a directory to the user; false when we cannot (not root).
  bool give_to_user(const std::string& relative) {
    // Changes this one directory only; what is above it and already in it keeps its owner.
    return ::chown(at(relative).c_str(), kUser, kUser) == 0;
  }
  void require_root() {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root, to hand directories to another user";
    }
  }

  test_support::TempDir temp_;
};

TEST_F(TrustedDirectoryTest, PlainDirectoriesAreTrusted) {
  dir("home/dunak/tar_files");
  const TrustedDirectory trusted = open_trusted_directory(at("home/dunak/tar_files/"));
  EXPECT_TRUE(trusted.fd.valid());
  EXPECT_EQ(trusted.problem, "");
}

TEST_F(TrustedDirectoryTest, ALinkTheHomesOwnerCouldHaveMadeIsRefused) {
  require_root();
  dir("home/dunak");
  dir("etc");
  ASSERT_TRUE(give_to_user("home/dunak"));
  // Made by the test's own process after the directory was given away, so the link itself is not
  // the user's: the refusal has to come from who owns the directory holding it.
  link("home/dunak/tar_files", at("etc"));
  const TrustedDirectory trusted = open_trusted_directory(at("home/dunak/tar_files/"));
  EXPECT_FALSE(trusted.fd.valid());
  EXPECT_EQ(trusted.problem,
            at("home/dunak/tar_files") +
                ": a symbolic link in a directory that others than root can write");
}

TEST_F(TrustedDirectoryTest, ALinkInAGroupWritableDirectoryOfRootsIsRefused) {
  require_root();
  dir("home/dunak");
  dir("elsewhere");
  // The owner stays as it was and only the group's write bit is added, so that bit alone decides
  // the refusal.
  fs::permissions(at("home/dunak"), fs::perms::group_write, fs::perm_options::add);
  link("home/dunak/tar_files", at("elsewhere"));
  EXPECT_EQ(distrust_directory(at("home/dunak/tar_files")),
            at("home/dunak/tar_files") +
                ": a symbolic link in a directory that others than root can write");
}

// "/home -> /srv/home", made by root in a directory only root can write,
// keeps working; and the link's target is walked by the same rule.
TEST_F(TrustedDirectoryTest, ARootMadeLinkIsFollowedAndItsTargetWalkedToo) {
  require_root();
  dir("srv/home/dunak/tar_files");
  link("home", at("srv/home"));
  EXPECT_EQ(distrust_directory(at("home/dunak/tar_files/")), "");
  EXPECT_TRUE(open_trusted_directory(at("home/dunak/tar_files")).fd.valid());

  ASSERT_TRUE(give_to_user("srv/home/dunak"));
  // Frees the name for the user's link, and keeps a real directory for it to lead to.
  fs::rename(at("srv/home/dunak/tar_files"), at("srv/home/dunak/real"));
  link("srv/home/dunak/tar_files", "real");  // relative, and the user's
  // The problem names the link where the walk met it, under srv/home, not by the path asked for,
  // which went in through home.
  EXPECT_EQ(distrust_directory(at("home/dunak/tar_files/")),
            at("srv/home/dunak/tar_files") +
                ": a symbolic link in a directory that others than root can write");
}

TEST_F(TrustedDirectoryTest, RelativeTargetsAndDotDotAreWalked) {
  dir("home/dunak/archives");
  // Read from home/dunak: ".." gives home, then dunak, "." stays, and archives ends at
  // home/dunak/archives.
  link("home/dunak/tar_files", "../dunak/./archives");
  EXPECT_EQ(distrust_directory(at("home/dunak/tar_files")), "");
}

TEST_F(TrustedDirectoryTest, AComponentThatIsNotADirectoryIsRefused) {
  dir("home");
  write_file(at("home/dunak"), "a file where the home should be\n");
  // The component in the middle is named, not the whole path asked for.
  EXPECT_EQ(distrust_directory(at("home/dunak/tar_files")), at("home/dunak") + ": Not a directory");
}

TEST_F(TrustedDirectoryTest, ALoopOfLinksIsRefused) {
  link("a", "b");
  link("b", "a");
  // Which of the two links is named is left open; only that it lies under the temporary directory
  // is checked.
  EXPECT_EQ(distrust_directory(at("a/tar_files")).substr(0, at("").size()), at(""));
  EXPECT_NE(distrust_directory(at("a/tar_files")).find("Too many levels of symbolic links"),
            std::string::npos);
}

// Nothing on the way to follow: the command that uses it says what is
// missing, as it always has.
TEST_F(TrustedDirectoryTest, AMissingDirectoryIsNeitherTrustedNorRefused) {
  dir("home");
  const TrustedDirectory trusted = open_trusted_directory(at("home/dunak/tar_files"));
  EXPECT_FALSE(trusted.fd.valid());
  EXPECT_EQ(trusted.problem, "");
}

TEST_F(TrustedDirectoryTest, RemovesOnlyInATrustedDirectory) {
  dir("tar_files");
  write_file(at("tar_files/wireshark_1.tar.gz"), "half an archive");
  Removal removal = remove_from_trusted_directory(at("tar_files/"), "wireshark_1.tar.gz");
  EXPECT_EQ(removal.outcome, Removal::Outcome::kRemoved);
  EXPECT_FALSE(fs::exists(at("tar_files/wireshark_1.tar.gz")));

  removal = remove_from_trusted_directory(at("tar_files/"), "wireshark_1.tar.gz");
  EXPECT_EQ(removal.outcome, Removal::Outcome::kAbsent);
  // A missing directory counts as absent too, not as failed.
  EXPECT_EQ(remove_from_trusted_directory(at("missing/"), "x").outcome, Removal::Outcome::kAbsent);
}

TEST_F(TrustedDirectoryTest, RemovesNothingThroughAPlantedLink) {
  require_root();
  dir("home/dunak");
  dir("etc");
  // Bears the same name as the file to remove, so a removal that followed the link would delete
  // it.
  write_file(at("etc/wireshark_1.tar.gz"), "not ours\n");
  ASSERT_TRUE(give_to_user("home/dunak"));
  link("home/dunak/tar_files", at("etc"));
  const Removal removal =
      remove_from_trusted_directory(at("home/dunak/tar_files/"), "wireshark_1.tar.gz");
  EXPECT_EQ(removal.outcome, Removal::Outcome::kFailed);
  EXPECT_NE(removal.detail.find("a symbolic link"), std::string::npos);
  EXPECT_EQ(read_file(at("etc/wireshark_1.tar.gz")), "not ours\n");
}

TEST(IsDirectory, FollowsLinksAndTellsFilesApart) {
  EXPECT_TRUE(is_directory("/"));
  // Exists but is a regular file, unlike the next path, which does not exist.
  EXPECT_FALSE(is_directory("/proc/self/status"));
  EXPECT_FALSE(is_directory("/no/such/directory"));
}

}  // namespace
}  // namespace pcapcycle
