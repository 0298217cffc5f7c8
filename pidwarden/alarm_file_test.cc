#include "pidwarden/alarm_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/test_support.h"

namespace pidwarden {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

class AlarmFileTest : public ::testing::Test {
 protected:
  test_support::TempDir temp_;
  std::string path_ = temp_.file("service_alarm.csv");
};

TEST(FormatRow, WritesTheSevenFieldsWithTheConstantsBetween) {
  EXPECT_EQ(format_row({4, 1, 1700000000, "GRAFANA_RESTART"}),
            "4,1,1,1700000000,PRI_SER,IO,GRAFANA_RESTART\n");
  EXPECT_EQ(format_row({1, 0, -5, "CORVANE_RESTART"}), "1,0,1,-5,PRI_SER,IO,CORVANE_RESTART\n");
  EXPECT_EQ(format_row({5, 0, 2147483648, "MYSQL_RESTART"}),
            "5,0,1,2147483648,PRI_SER,IO,MYSQL_RESTART\n");
}

TEST_F(AlarmFileTest, BeginTruncatesWhatWasThere) {
  write_file(path_, "old content that is much longer than the header\n1,2,3\n");
  EXPECT_EQ(begin_alarm_file(path_), "");
  EXPECT_EQ(read_file(path_), kAlarmHeader);
}

TEST_F(AlarmFileTest, NewFileGetsTheModeFopenWouldGive) {
  const mode_t old_mask = ::umask(027);
  const AlarmError error = begin_alarm_file(path_);
  ::umask(old_mask);
  EXPECT_EQ(error, "");
  EXPECT_EQ(fs::status(path_).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(AlarmFileTest, RefusesASymbolicLinkAndLeavesItsTargetAlone) {
  const std::string target = temp_.file("elsewhere");
  write_file(target, "precious\n");
  fs::create_symlink(target, path_);

  EXPECT_EQ(begin_alarm_file(path_), path_ + ": Too many levels of symbolic links");
  EXPECT_EQ(AlarmAppender(path_).open_error(), path_ + ": Too many levels of symbolic links");
  EXPECT_EQ(read_file(target), "precious\n");
}

TEST_F(AlarmFileTest, MissingDirectoryIsNamedWithTheReason) {
  const std::string path = temp_.file("csv/service_alarm.csv");
  EXPECT_EQ(begin_alarm_file(path), path + ": No such file or directory");
  EXPECT_FALSE(fs::exists(temp_.file("csv")));
}

TEST_F(AlarmFileTest, AppenderAddsRowsAtTheEndAndClosesOnce) {
  ASSERT_EQ(begin_alarm_file(path_), "");
  for (int id = 1; id <= 2; ++id) {
    AlarmAppender appender(path_);
    ASSERT_EQ(appender.open_error(), "");
    EXPECT_EQ(appender.write_row({id, 0, 7, "X"}), "");
    EXPECT_TRUE(test_support::has_open_descriptor_on(path_));
    EXPECT_EQ(appender.close(), "");
    EXPECT_FALSE(test_support::has_open_descriptor_on(path_));
  }
  EXPECT_EQ(read_file(path_),
            std::string(kAlarmHeader) + "1,0,1,7,PRI_SER,IO,X\n2,0,1,7,PRI_SER,IO,X\n");
}

TEST(AlarmFileWrite, AFullDiskIsReported) {
  EXPECT_EQ(begin_alarm_file("/dev/full"), "/dev/full: No space left on device");
  AlarmAppender appender("/dev/full");
  EXPECT_EQ(appender.write_row({1, 0, 7, "X"}), "/dev/full: No space left on device");
  EXPECT_EQ(appender.close(), "");
}

}  // namespace
}  // namespace pidwarden
