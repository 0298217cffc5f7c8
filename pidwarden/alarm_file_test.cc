#include "pidwarden/alarm_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "test_support.h"

namespace pidwarden {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

TEST(FormatRow, WritesTheSevenFieldsWithTheConstantsBetween) {
  EXPECT_EQ(format_row({4, 1, 1700000000, "GRAFANA_RESTART"}),
            "4,1,1,1700000000,PRI_SER,IO,GRAFANA_RESTART\n");
  EXPECT_EQ(format_row({1, 0, -5, "CORVANE_RESTART"}), "1,0,1,-5,PRI_SER,IO,CORVANE_RESTART\n");
  EXPECT_EQ(format_row({5, 0, 2147483648, "MYSQL_RESTART"}),
            "5,0,1,2147483648,PRI_SER,IO,MYSQL_RESTART\n");
}

class AlarmFileTest : public ::testing::Test {
 protected:
  AlarmFile alarm() {
    return AlarmFile(path_, [this](const std::string& error) { reports_.push_back(error); });
  }

  // A pass's worth of use: header, then two rows.
  void write_pass(AlarmFile& file) {
    file.begin();
    for (int id = 1; id <= 2; ++id) {
      file.write_row({id, 0, 7, "X"});
      file.close_row();
    }
  }

  test_support::TempDir temp_;
  std::string path_ = temp_.file("service_alarm.csv");
  std::vector<std::string> reports_;
};

TEST_F(AlarmFileTest, BeginEmptiesTheFileThenRowsGoAtItsEnd) {
  write_file(path_, "old content that is much longer than the header\n1,2,3\n");
  AlarmFile file = alarm();
  write_pass(file);
  EXPECT_EQ(read_file(path_),
            std::string(kAlarmHeader) + "1,0,1,7,PRI_SER,IO,X\n2,0,1,7,PRI_SER,IO,X\n");
  EXPECT_FALSE(file.failed());
  EXPECT_TRUE(reports_.empty());
}

TEST_F(AlarmFileTest, ARowIsOnDiskAndTheFileOpenUntilItIsClosed) {
  AlarmFile file = alarm();
  file.begin();
  file.write_row({4, 1, 7, "GRAFANA_RESTART"});
  EXPECT_EQ(read_file(path_), std::string(kAlarmHeader) + "4,1,1,7,PRI_SER,IO,GRAFANA_RESTART\n");
  EXPECT_TRUE(test_support::has_open_descriptor_on(path_));
  file.close_row();
  EXPECT_FALSE(test_support::has_open_descriptor_on(path_));
}

TEST_F(AlarmFileTest, NewFileGetsTheModeFopenWouldGive) {
  const mode_t old_mask = ::umask(027);
  AlarmFile file = alarm();
  file.begin();
  ::umask(old_mask);
  EXPECT_EQ(fs::status(path_).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// What whoever may write the csv directory can leave at the path. Each is
// refused with one report, left exactly as it was, and never written.
struct PlantedCase {
  const char* name;
  void (*plant)(const std::string& path, const std::string& dir);
  const char* reason;
};

void plant_symlink(const std::string& path, const std::string& dir) {
  write_file(dir + "/portal.conf", "precious\n");
  fs::create_symlink(dir + "/portal.conf", path);
}
void plant_hard_link(const std::string& path, const std::string& dir) {
  write_file(dir + "/portal.conf", "precious\n");
  fs::create_hard_link(dir + "/portal.conf", path);
}
// Nobody reads it: opening it for writing would wait for a reader forever.
void plant_fifo(const std::string& path, const std::string&) { ::mkfifo(path.c_str(), 0666); }
void plant_directory(const std::string& path, const std::string&) { fs::create_directory(path); }
void plant_socket(const std::string& path, const std::string&) {
  test_support::make_socket_file(path);
}

class PlantedAtTheAlarmPath : public AlarmFileTest,
                              public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(PlantedAtTheAlarmPath, IsRefusedAndLeftAsItWas) {
  GetParam().plant(path_, temp_.path().string());
  const auto before = fs::symlink_status(path_).type();
  AlarmFile file = alarm();
  write_pass(file);

  EXPECT_TRUE(file.failed());
  EXPECT_EQ(reports_, std::vector<std::string>{path_ + ": " + GetParam().reason});
  EXPECT_EQ(fs::symlink_status(path_).type(), before);
  if (fs::exists(temp_.file("portal.conf"))) {
    EXPECT_EQ(read_file(temp_.file("portal.conf")), "precious\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlantedAtTheAlarmPath,
    ::testing::Values(
        PlantedCase{"symbolic_link", plant_symlink,
                    "a symbolic link, not a regular file; left as it is"},
        PlantedCase{"hard_link", plant_hard_link,
                    "a file with 2 hard links, not one; left as it is"},
        PlantedCase{"fifo", plant_fifo, "a FIFO, not a regular file; left as it is"},
        PlantedCase{"directory", plant_directory, "a directory, not a regular file; left as it is"},
        PlantedCase{"socket", plant_socket, "a socket, not a regular file; left as it is"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AlarmFileTest, MissingDirectoryIsReportedWithTheReasonAndNotMade) {
  path_ = temp_.file("csv/service_alarm.csv");
  AlarmFile file = alarm();
  write_pass(file);
  EXPECT_EQ(reports_, std::vector<std::string>{path_ + ": No such file or directory"});
  EXPECT_FALSE(fs::exists(temp_.file("csv")));
}

// After the first failure the file is not touched again: a row must never
// land in a file whose header was not written.
TEST_F(AlarmFileTest, AfterTheFirstFailureTheFileIsLeftAlone) {
  path_ = temp_.file("csv/service_alarm.csv");
  AlarmFile file = alarm();
  file.begin();  // no csv directory yet
  fs::create_directory(temp_.file("csv"));
  file.write_row({1, 0, 7, "X"});
  file.close_row();
  EXPECT_EQ(reports_.size(), 1U);
  EXPECT_FALSE(fs::exists(path_));
}

// The web tree's user cleaning up while a start runs: the rows after it must
// not go into a new file that lacks the header, nor into a stranger's file.
struct MidPassCase {
  const char* name;
  void (*meddle)(const std::string& path);
  const char* reason;
  const char* left_at_path;  // what the path holds afterwards; nullptr: nothing
};

class ChangedDuringThePass : public AlarmFileTest,
                             public ::testing::WithParamInterface<MidPassCase> {};

TEST_P(ChangedDuringThePass, StopsTheRowsAndSaysSoOnce) {
  AlarmFile file = alarm();
  file.begin();
  file.write_row({1, 0, 7, "X"});
  file.close_row();
  GetParam().meddle(path_);
  for (int id = 2; id <= 5; ++id) {
    file.write_row({id, 0, 7, "X"});
    file.close_row();
  }
  EXPECT_TRUE(file.failed());
  EXPECT_EQ(reports_, std::vector<std::string>{path_ + ": " + GetParam().reason});
  if (GetParam().left_at_path == nullptr) {
    EXPECT_FALSE(fs::exists(path_));
  } else {
    EXPECT_EQ(read_file(path_), GetParam().left_at_path);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChangedDuringThePass,
    ::testing::Values(MidPassCase{"removed", [](const std::string& path) { fs::remove(path); },
                                  "removed during the pass; the rows after it are not written",
                                  nullptr},
                      MidPassCase{"replaced",
                                  [](const std::string& path) {
                                    write_file(path + ".new", "the portal's own\n");
                                    fs::rename(path + ".new", path);
                                  },
                                  "replaced during the pass; the rows after it are not written",
                                  "the portal's own\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The csv directory renamed and a link to somewhere else put in its place:
// the rows still go where the header went, through the directory pinned at
// the start, and nothing is written through the link.
TEST_F(AlarmFileTest, RowsGoToTheDirectoryPinnedAtTheStart) {
  fs::create_directory(temp_.file("csv"));
  fs::create_directory(temp_.file("elsewhere"));
  path_ = temp_.file("csv/service_alarm.csv");
  AlarmFile file = alarm();
  file.begin();
  fs::rename(temp_.file("csv"), temp_.file("csv.old"));
  fs::create_symlink(temp_.file("elsewhere"), temp_.file("csv"));
  file.write_row({1, 0, 7, "X"});
  file.close_row();
  EXPECT_EQ(read_file(temp_.file("csv.old/service_alarm.csv")),
            std::string(kAlarmHeader) + "1,0,1,7,PRI_SER,IO,X\n");
  EXPECT_TRUE(fs::is_empty(temp_.file("elsewhere")));
  EXPECT_TRUE(reports_.empty());
}

// Where the web tree's user owns a directory above csv/, csv/ itself may be
// that user's link into a directory of root's: refused, nothing made there.
TEST_F(AlarmFileTest, AUsersLinkOnTheWayIntoRootsDirectoryIsRefused) {
  SKIP_UNLESS_ROOT("to hand the tree to the web user");
  constexpr uid_t kWebUser = 33;
  fs::create_directories(temp_.file("gridFeed"));
  fs::create_directories(temp_.file("root-only"));
  ASSERT_EQ(::chown(temp_.file("gridFeed").c_str(), kWebUser, kWebUser), 0);
  fs::create_symlink(temp_.file("root-only"), temp_.file("gridFeed/csv"));
  ASSERT_EQ(::lchown(temp_.file("gridFeed/csv").c_str(), kWebUser, kWebUser), 0);
  path_ = temp_.file("gridFeed/csv/service_alarm.csv");
  AlarmFile file = alarm();
  write_pass(file);
  ASSERT_EQ(reports_.size(), 1U);
  EXPECT_EQ(reports_[0].rfind(path_ + ": on the way: " + temp_.file("gridFeed/csv"), 0), 0U)
      << reports_[0];
  EXPECT_TRUE(fs::is_empty(temp_.file("root-only")));
}

}  // namespace
}  // namespace pidwarden
