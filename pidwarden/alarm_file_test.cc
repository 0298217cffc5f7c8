#include "pidwarden/alarm_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "call_supervisor.h"
#include "common/lock_file.h"
#include "common/unique_fd.h"
#include "test_support.h"
#include "writer_test_support.h"

namespace pidwarden {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

ino_t inode_of(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(FormatRow, WritesTheSevenFieldsWithTheConstantsBetween) {
  EXPECT_EQ(format_row({4, 1, 1700000000, "GRAFANA_RESTART"}),
            "4,1,1,1700000000,PRI_SER,IO,GRAFANA_RESTART\n");
  EXPECT_EQ(format_row({1, 0, -5, "CORVANE_RESTART"}), "1,0,1,-5,PRI_SER,IO,CORVANE_RESTART\n");
  EXPECT_EQ(format_row({5, 0, 2147483648, "MYSQL_RESTART"}),
            "5,0,1,2147483648,PRI_SER,IO,MYSQL_RESTART\n");
}

class AlarmFileTest : public ::testing::Test {
 protected:
  AlarmFile::Settings settings() const { return {path_, writer_lock_, deadline_}; }
  std::unique_ptr<AlarmFile> alarm() {
    return std::make_unique<AlarmFile>(
        settings(), [this](const std::string& error) { reports_.push_back(error); });
  }

  // A pass's worth of use: header, then two rows, each put in place as
  // before a start: three versions of the file.
  void write_pass(AlarmFile& file) {
    file.begin();
    for (int id = 1; id <= 2; ++id) {
      file.write_row({id, 0, 7, "X"});
      file.confirm();
    }
    file.finish();
  }

  // The next pass, once nothing holds the file: nothing to report, and the
  // file its header and both rows.
  void expect_a_clean_next_pass() {
    reports_.clear();
    auto next = alarm();
    write_pass(*next);
    EXPECT_EQ(reports_, std::vector<std::string>{});
    EXPECT_EQ(read_file(path_),
              std::string(kAlarmHeader) + "1,0,1,7,PRI_SER,IO,X\n2,0,1,7,PRI_SER,IO,X\n");
  }

  // Whether `path` is one of the writer's new files: "." + the alarm
  // file's name + "." + twelve letters and digits, in its directory.
  [[nodiscard]] bool is_new_version(const std::string& path) const {
    const std::string prefix = temp_.file(".service_alarm.csv.");
    return path.size() == prefix.size() + 12 && path.rfind(prefix, 0) == 0;
  }

  // The new files of the writer's still in the directory: what a pass left.
  [[nodiscard]] std::set<std::string> new_files_left() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp_.path())) {
      if (entry.path().filename().string().rfind(".service_alarm.csv.", 0) == 0) {
        names.insert(entry.path().filename());
      }
    }
    return names;
  }

  test_support::TempDir temp_;
  std::string path_ = temp_.file("service_alarm.csv");
  std::string writer_lock_ = temp_.file("alarm-writer.lock");
  std::chrono::milliseconds deadline_ = std::chrono::seconds(5);
  std::vector<std::string> reports_;
};

TEST_F(AlarmFileTest, APassReplacesWhatWasThereWithTheHeaderAndItsRows) {
  write_file(path_, "old content that is much longer than the header\n1,2,3\n");
  auto file = alarm();
  write_pass(*file);
  EXPECT_EQ(read_file(path_),
            std::string(kAlarmHeader) + "1,0,1,7,PRI_SER,IO,X\n2,0,1,7,PRI_SER,IO,X\n");
  EXPECT_FALSE(file->failed());
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(new_files_left(), std::set<std::string>{});
}

// Rows are handed over without waiting; confirm() waits until they are in
// the file, which the pass does before a start. The file is never written
// in place: each version is a new file, and nothing is kept open.
TEST_F(AlarmFileTest, ARowIsInTheFileOnceConfirmedAndNothingIsKeptOpen) {
  auto file = alarm();
  file->begin();
  file->confirm();
  const ino_t header_alone = fs::exists(path_) ? inode_of(path_) : 0;
  EXPECT_EQ(read_file(path_), kAlarmHeader);
  file->write_row({4, 1, 7, "GRAFANA_RESTART"});
  file->confirm();
  EXPECT_EQ(read_file(path_), std::string(kAlarmHeader) + "4,1,1,7,PRI_SER,IO,GRAFANA_RESTART\n");
  EXPECT_NE(inode_of(path_), header_alone) << "written in place";
  EXPECT_FALSE(test_support::anyone_has_open(path_));
  EXPECT_EQ(new_files_left(), std::set<std::string>{});
  file->finish();
}

// Whatever the kernel or a container's profile answers to the newer calls
// (openat2, close_range, clone3: the call itself, ENOSYS or EPERM), the
// file is the same, made with the mode fopen gives it, and the writer gets
// none of our descriptors, a lock least of all: a writer the kernel holds
// for ever must hold nothing the pass or its caller needs. While it works
// it has its own lock file and the directory open, and the alarm file
// while a row is open; once told to end, nothing.
class UnderEveryKernelAnswer : public AlarmFileTest,
                               public ::testing::WithParamInterface<test_support::KernelAnswer> {};

TEST_P(UnderEveryKernelAnswer, TheFileIsTheSameAndTheWriterHoldsOnlyItsOwn) {
  const test_support::KernelAnswer& answer = GetParam();
  EXPECT_TRUE(test_support::in_child_process([this, &answer] {
    if (!test_support::answer_so(answer)) {
      return false;
    }
    ::umask(027);
    auto pass_lock =
        std::make_unique<common::LockFile>(common::LockFile::try_take(temp_.file("pass.lock")));
    EXPECT_EQ(pass_lock->state(), common::LockFile::State::kHeld);
    common::UniqueFd left_by_caller(
        ::open(temp_.file("pass.lock").c_str(), O_RDONLY));  // no O_CLOEXEC
    const std::vector<pid_t> before = test_support::alarm_writers();
    auto file = alarm();
    file->begin();
    file->write_row({1, 0, 7, "X"});
    file->confirm();
    const std::vector<pid_t> writers = test_support::alarm_writers_since(before);
    EXPECT_EQ(writers.size(), 1U);
    const pid_t writer = writers.empty() ? -1 : writers[0];
    EXPECT_EQ(test_support::open_files_of(writer),
              (std::set<std::string>{writer_lock_, temp_.path().string()}));
    // The pass lets its lock go while the writer still lives: free at once.
    pass_lock.reset();
    left_by_caller.close();
    EXPECT_EQ(common::LockFile::try_take(temp_.file("pass.lock")).state(),
              common::LockFile::State::kHeld);
    file->write_row({2, 0, 7, "X"});
    file->finish();
    EXPECT_EQ(test_support::open_files_of(writer), std::set<std::string>{});
    EXPECT_EQ(common::LockFile::try_take(writer_lock_).state(), common::LockFile::State::kHeld);
    EXPECT_EQ(read_file(path_),
              std::string(kAlarmHeader) + "1,0,1,7,PRI_SER,IO,X\n2,0,1,7,PRI_SER,IO,X\n");
    EXPECT_EQ(fs::status(path_).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(reports_, std::vector<std::string>{});
    return !::testing::Test::HasFailure();
  }));
}

INSTANTIATE_TEST_SUITE_P(Table, UnderEveryKernelAnswer,
                         ::testing::ValuesIn(test_support::every_answer_to_the_newer_calls()),
                         [](const auto& info) { return info.param.name; });

// With a default ACL on the directory the umask does not count: the ACL
// says what a new file gets (here group write too, under a umask of 077).
TEST_F(AlarmFileTest, NewFileGetsWhatADefaultAclOfTheDirectorySays) {
  // The extended attribute's form (linux/posix_acl_xattr.h): version 2, then
  // tag, permissions and id for each of user::rw-, group::rw-, other::r--.
  const std::uint32_t acl[] = {2,   1U | (6U << 16U),  ~0U, 4U | (6U << 16U),
                               ~0U, 32U | (4U << 16U), ~0U};
  if (::setxattr(temp_.path().c_str(), "system.posix_acl_default", acl, sizeof(acl), 0) != 0) {
    GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
  }
  const mode_t old_mask = ::umask(077);
  auto file = alarm();
  file->begin();
  file->finish();
  ::umask(old_mask);
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                 fs::perms::group_read | fs::perms::group_write |
                                                 fs::perms::others_read);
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
  auto file = alarm();
  write_pass(*file);

  EXPECT_TRUE(file->failed());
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

// An operator told "service_alarm.csv: No such file or directory" may make
// the file; what is missing is the directory, or one above it.
TEST_F(AlarmFileTest, AMissingDirectoryIsNamedAndNotMade) {
  path_ = temp_.file("csv/service_alarm.csv");
  auto file = alarm();
  write_pass(*file);
  EXPECT_EQ(reports_, std::vector<std::string>{temp_.file("csv") +
                                               ": No such file or directory (the alarm file's "
                                               "directory, which is never made)"});
  EXPECT_FALSE(fs::exists(temp_.file("csv")));

  reports_.clear();
  path_ = temp_.file("gridFeed/csv/service_alarm.csv");
  auto deeper = alarm();
  write_pass(*deeper);
  EXPECT_EQ(reports_, std::vector<std::string>{temp_.file("gridFeed") +
                                               ": No such file or directory (on the way to the "
                                               "alarm file's directory, which is never made)"});
}

// Without a directory to walk from "/", nothing is written anywhere: not in
// "/", not where the program happens to run.
TEST_F(AlarmFileTest, ARelativePathIsRefused) {
  for (const char* relative : {"service_alarm.csv", "csv/service_alarm.csv"}) {
    reports_.clear();
    path_ = relative;
    auto file = alarm();
    write_pass(*file);
    EXPECT_EQ(reports_, std::vector<std::string>{std::string(relative) + ": not an absolute path"});
  }
  EXPECT_FALSE(fs::exists("/service_alarm.csv"));
}

// After the first failure the file is not touched again: a row must never
// land in a file whose header was not written.
TEST_F(AlarmFileTest, AfterTheFirstFailureTheFileIsLeftAlone) {
  path_ = temp_.file("csv/service_alarm.csv");
  auto file = alarm();
  file->begin();  // no csv directory yet
  file->confirm();
  fs::create_directory(temp_.file("csv"));
  file->write_row({1, 0, 7, "X"});
  file->finish();
  EXPECT_EQ(reports_.size(), 1U);
  EXPECT_FALSE(fs::exists(path_));
}

// The web tree's user cleaning up while a start runs. Every version is
// whole, so one removed is made again, header and all; another file put
// there meanwhile is someone else's, and is left as it is, as what was at
// the name when the pass began would have been.
struct MidPassCase {
  const char* name;
  void (*meddle)(const std::string& path);
  const char* reason;        // nullptr: nothing to say
  const char* left_at_path;  // what the path holds afterwards; nullptr: not a regular file
};

class ChangedDuringThePass : public AlarmFileTest,
                             public ::testing::WithParamInterface<MidPassCase> {};

TEST_P(ChangedDuringThePass, IsMadeAgainWholeOrLeftAsItIs) {
  auto file = alarm();
  file->begin();
  file->write_row({1, 0, 7, "X"});
  file->confirm();
  GetParam().meddle(path_);
  for (int id = 2; id <= 5; ++id) {
    file->write_row({id, 0, 7, "X"});
    file->confirm();
  }
  file->finish();
  if (GetParam().reason == nullptr) {
    EXPECT_FALSE(file->failed());
    EXPECT_EQ(reports_, std::vector<std::string>{});
  } else {
    EXPECT_TRUE(file->failed());
    EXPECT_EQ(reports_, std::vector<std::string>{path_ + ": " + GetParam().reason});
  }
  if (GetParam().left_at_path == nullptr) {
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(path_)));
  } else {
    EXPECT_EQ(read_file(path_), GetParam().left_at_path);
  }
  EXPECT_EQ(new_files_left(), std::set<std::string>{});
}

constexpr const char* kFiveRows =
    "#id,value,fmt,ts,blockname,dev,chn\n1,0,1,7,PRI_SER,IO,X\n2,0,1,7,PRI_SER,IO,X\n"
    "3,0,1,7,PRI_SER,IO,X\n4,0,1,7,PRI_SER,IO,X\n5,0,1,7,PRI_SER,IO,X\n";

INSTANTIATE_TEST_SUITE_P(
    Table, ChangedDuringThePass,
    ::testing::Values(MidPassCase{"removed", [](const std::string& path) { fs::remove(path); },
                                  nullptr, kFiveRows},
                      MidPassCase{"replaced",
                                  [](const std::string& path) {
                                    write_file(path + ".new", "the portal's own\n");
                                    fs::rename(path + ".new", path);
                                  },
                                  "replaced during the pass; the rows after it are not written",
                                  "the portal's own\n"},
                      // Our own version, linked elsewhere too: still ours.
                      MidPassCase{"linked",
                                  [](const std::string& path) {
                                    fs::create_hard_link(path, path + ".bak");
                                  },
                                  nullptr, kFiveRows},
                      MidPassCase{"a_fifo_put_there",
                                  [](const std::string& path) {
                                    fs::remove(path);
                                    ::mkfifo(path.c_str(), 0666);
                                  },
                                  "a FIFO, not a regular file; left as it is", nullptr},
                      MidPassCase{"a_directory_put_there",
                                  [](const std::string& path) {
                                    fs::remove(path);
                                    fs::create_directory(path);
                                  },
                                  "a directory, not a regular file; left as it is", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A full disk, a quota, a failing disk, the file size limit: any step of
// a new version that fails (its write, its flush, its owner and mode, its
// close, which on a network file system tells of writes that failed, or
// the rename) is named, the new file is removed, the version before it
// stays whole, and nothing is written after it.
struct FailedWriteCase {
  const char* name;
  long call;    // SYS_write, SYS_fdatasync, SYS_fchown, SYS_fchmod, SYS_close or SYS_renameat2
  int nth;      // of those calls on the writer's new files (renameat2: any), from 1
  long answer;  // -errno, or what the call returns without being made
  const char* reason;
  const char* left;  // what the file holds afterwards
};

void PrintTo(const FailedWriteCase& c, std::ostream* out) { *out << c.name; }

class AFailedWrite : public AlarmFileTest, public ::testing::WithParamInterface<FailedWriteCase> {};

TEST_P(AFailedWrite, IsNamedTheVersionBeforeStaysAndNothingIsLeft) {
  const FailedWriteCase& c = GetParam();
  write_file(path_, "the last pass's rows\n");
  // A new version is given away only when the file was another user's.
  if (c.call == SYS_fchown) {
    SKIP_UNLESS_ROOT("for a file of another user's");
    ASSERT_EQ(::chown(path_.c_str(), 33, 33), 0);
  }
  EXPECT_TRUE(test_support::in_child_process([this, &c] {
    int calls = 0;
    const bool supervised = test_support::supervise_system_call(
        c.call, [this, &c, &calls](const test_support::SupervisedCall& call) {
          const bool on_a_new_version =
              c.call == SYS_renameat2 ||
              is_new_version(test_support::path_of_descriptor(call.pid, call.args[0]));
          return on_a_new_version && ++calls == c.nth ? std::optional<long>(c.answer)
                                                      : std::nullopt;
        });
    auto file = alarm();
    write_pass(*file);
    EXPECT_TRUE(file->failed());
    EXPECT_EQ(reports_, std::vector<std::string>{path_ + ": " + c.reason});
    EXPECT_EQ(read_file(path_), c.left);
    EXPECT_EQ(new_files_left(), std::set<std::string>{});
    return supervised && !::testing::Test::HasFailure();
  }));
}

constexpr const char* kLastPass = "the last pass's rows\n";
constexpr const char* kHeaderOnly = "#id,value,fmt,ts,blockname,dev,chn\n";
constexpr const char* kOneRow = "#id,value,fmt,ts,blockname,dev,chn\n1,0,1,7,PRI_SER,IO,X\n";

INSTANTIATE_TEST_SUITE_P(
    Table, AFailedWrite,
    ::testing::Values(
        FailedWriteCase{"header_ENOSPC", SYS_write, 1, -ENOSPC,
                        "cannot write its header: No space left on device; nothing more is "
                        "written this pass",
                        kLastPass},
        FailedWriteCase{"header_EDQUOT", SYS_write, 1, -EDQUOT,
                        "cannot write its header: Disk quota exceeded; nothing more is written "
                        "this pass",
                        kLastPass},
        FailedWriteCase{"header_EFBIG", SYS_write, 1, -EFBIG,
                        "cannot write its header: File too large; nothing more is written "
                        "this pass",
                        kLastPass},
        FailedWriteCase{"row_ENOSPC", SYS_write, 2, -ENOSPC,
                        "cannot write a row: No space left on device; the rows after it are not "
                        "written",
                        kHeaderOnly},
        FailedWriteCase{"row_EDQUOT", SYS_write, 3, -EDQUOT,
                        "cannot write a row: Disk quota exceeded; the rows after it are not "
                        "written",
                        kOneRow},
        FailedWriteCase{"row_EIO", SYS_write, 2, -EIO,
                        "cannot write a row: Input/output error; the rows after it are not "
                        "written",
                        kHeaderOnly},
        // A write that takes nothing (as a broken FUSE server may answer)
        // is not made again for ever.
        FailedWriteCase{"row_taking_nothing", SYS_write, 2, 0,
                        "cannot write a row: Input/output error; the rows after it are not "
                        "written",
                        kHeaderOnly},
        FailedWriteCase{"flush_of_the_header_EIO", SYS_fdatasync, 1, -EIO,
                        "cannot flush its new version to the disk: Input/output error; nothing "
                        "more is written this pass",
                        kLastPass},
        FailedWriteCase{"flush_of_a_row_ENOSPC", SYS_fdatasync, 3, -ENOSPC,
                        "cannot flush its new version to the disk: No space left on device; the "
                        "rows after it are not written",
                        kOneRow},
        FailedWriteCase{"owner_EDQUOT", SYS_fchown, 2, -EDQUOT,
                        "cannot give its new version the file's owner, group and mode: Disk "
                        "quota exceeded; the rows after it are not written",
                        kHeaderOnly},
        FailedWriteCase{"mode_EPERM", SYS_fchmod, 1, -EPERM,
                        "cannot give its new version the file's owner, group and mode: "
                        "Operation not permitted; nothing more is written this pass",
                        kLastPass},
        FailedWriteCase{"close_after_the_header_EIO", SYS_close, 1, -EIO,
                        "cannot close its new version after writing: Input/output error; "
                        "nothing more is written this pass",
                        kLastPass},
        FailedWriteCase{"close_after_a_row_EDQUOT", SYS_close, 2, -EDQUOT,
                        "cannot close its new version after writing: Disk quota exceeded; the "
                        "rows after it are not written",
                        kHeaderOnly},
        FailedWriteCase{"rename_of_a_row_EIO", SYS_renameat2, 3, -EIO,
                        "cannot put its new version in its place: Input/output error; the rows "
                        "after it are not written",
                        kOneRow}),
    [](const auto& info) { return std::string(info.param.name); });

// A row the writer cannot take whole (a channel far longer than any of the
// table's) is never cut to fit: named, it and the rows after it not written.
TEST_F(AlarmFileTest, ARowLongerThanTheWriterTakesIsNamedNotCut) {
  const std::string channel(250, 'C');
  auto file = alarm();
  file->begin();
  file->write_row({1, 0, 7, "X"});
  file->write_row({2, 0, 7, channel});
  file->write_row({3, 0, 7, "X"});
  file->finish();
  EXPECT_TRUE(file->failed());
  const std::size_t size = format_row({2, 0, 7, channel}).size();
  EXPECT_EQ(reports_, std::vector<std::string>{
                          path_ + ": a row of " + std::to_string(size) +
                          " bytes, more than its writer takes (240); it and the rows after it "
                          "are not written"});
  EXPECT_EQ(read_file(path_), kOneRow);
}

// A writer that something else ends (an operator's kill -9): named with
// how it ended, and nothing more is written.
TEST_F(AlarmFileTest, AWriterKilledMidPassIsNamedWithHowItEnded) {
  const std::vector<pid_t> before = test_support::alarm_writers();
  auto file = alarm();
  file->begin();
  file->confirm();
  const std::vector<pid_t> writers = test_support::alarm_writers_since(before);
  ASSERT_EQ(writers.size(), 1U);
  ASSERT_EQ(::kill(writers[0], SIGKILL), 0);
  file->write_row({1, 0, 7, "X"});
  file->confirm();
  file->finish();
  EXPECT_EQ(reports_, std::vector<std::string>{
                          path_ + ": its writer ended before it was done (killed by SIGKILL); "
                                  "nothing more is written this pass"});
  EXPECT_EQ(read_file(path_), kHeaderOnly);
}

// The csv directory renamed and a link to somewhere else put in its place:
// the rows still go where the header went, through the directory pinned at
// the start, and nothing is written through the link.
TEST_F(AlarmFileTest, RowsGoToTheDirectoryPinnedAtTheStart) {
  fs::create_directory(temp_.file("csv"));
  fs::create_directory(temp_.file("elsewhere"));
  path_ = temp_.file("csv/service_alarm.csv");
  auto file = alarm();
  file->begin();
  file->confirm();
  fs::rename(temp_.file("csv"), temp_.file("csv.old"));
  fs::create_symlink(temp_.file("elsewhere"), temp_.file("csv"));
  file->write_row({1, 0, 7, "X"});
  file->finish();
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
  auto file = alarm();
  write_pass(*file);
  ASSERT_EQ(reports_.size(), 1U);
  EXPECT_EQ(reports_[0].rfind(path_ + ": on the way: " + temp_.file("gridFeed/csv"), 0), 0U)
      << reports_[0];
  EXPECT_TRUE(fs::is_empty(temp_.file("root-only")));
}

// The web tree's user owns gridFeed/ and makes csv a link to a directory of
// his own: a relative link is followed, an absolute one is not (it starts
// again at "/", which is root's), as systemd's own walks refuse it.
TEST_F(AlarmFileTest, TheWebUsersRelativeLinkIsFollowedAndHisAbsoluteOneRefused) {
  SKIP_UNLESS_ROOT("to hand the tree to the web user");
  constexpr uid_t kWebUser = 33;
  fs::create_directories(temp_.file("gridFeed/csv-real"));
  for (const char* owned : {"gridFeed", "gridFeed/csv-real"}) {
    ASSERT_EQ(::chown(temp_.file(owned).c_str(), kWebUser, kWebUser), 0);
  }
  path_ = temp_.file("gridFeed/csv/service_alarm.csv");
  fs::create_symlink("csv-real", temp_.file("gridFeed/csv"));
  ASSERT_EQ(::lchown(temp_.file("gridFeed/csv").c_str(), kWebUser, kWebUser), 0);
  auto relative = alarm();
  write_pass(*relative);
  EXPECT_EQ(reports_, std::vector<std::string>{});
  EXPECT_EQ(read_file(temp_.file("gridFeed/csv-real/service_alarm.csv")).substr(0, 4), "#id,");

  fs::remove(temp_.file("gridFeed/csv"));
  fs::create_symlink(temp_.file("gridFeed/csv-real"), temp_.file("gridFeed/csv"));
  ASSERT_EQ(::lchown(temp_.file("gridFeed/csv").c_str(), kWebUser, kWebUser), 0);
  auto absolute = alarm();
  write_pass(*absolute);
  EXPECT_EQ(reports_, std::vector<std::string>{
                          path_ + ": on the way: " + temp_.file("gridFeed/csv") +
                          ": a symbolic link of www-data (uid 33) leads into /, of root (uid 0)"});
}

// The way to the directory through /proc/<pid>/root is never taken: it is
// how an account's own file system gets under root's feet. The link must
// be root's: anyone else's into / is refused a step before /proc.
TEST_F(AlarmFileTest, AWayThroughALinkOfProcIsRefused) {
  SKIP_UNLESS_ROOT("for a link of root's that leads into /proc");
  fs::create_directory(temp_.file("csv"));
  fs::create_symlink("/proc/" + std::to_string(::getpid()) + "/root" + temp_.file("csv"),
                     temp_.file("by_proc"));
  path_ = temp_.file("by_proc/service_alarm.csv");
  auto file = alarm();
  write_pass(*file);
  EXPECT_EQ(reports_, std::vector<std::string>{
                          path_ + ": on the way: /proc/" + std::to_string(::getpid()) +
                          "/root: a link of the proc file system into a process's own view "
                          "of the files, never followed"});
  EXPECT_TRUE(fs::is_empty(temp_.file("csv")));
}

// A real holder of the file's inode lock: the writer's rename over it waits
// in the kernel. The pass hears so within the deadline, once, and never
// waits again; the writer is killed and left behind, and nothing is
// written after what the kernel still had in hand: the rename of a whole
// version it was waiting for, where the kernel does not let a killed
// waiter go (Linux 6.1 does not). Either way the file is whole, and the
// next pass leaves no new file of the writer's behind.
TEST_F(AlarmFileTest, AFileHeldInTheKernelIsNamedBlockedWithinTheDeadline) {
  SKIP_UNLESS_ROOT("for the holder's userfaultfd");
  const std::vector<pid_t> before = test_support::alarm_writers();
  write_file(path_, "the web user's own\n");
  test_support::HeldFile held(path_);
  deadline_ = std::chrono::milliseconds(300);
  auto file = alarm();
  const auto start = std::chrono::steady_clock::now();
  file->begin();
  // Found by the name it gives itself first thing, which on a loaded
  // machine may take it a moment.
  std::vector<pid_t> writers = test_support::alarm_writers_since(before);
  for (int tries = 0; tries < 50 && writers.empty(); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    writers = test_support::alarm_writers_since(before);
  }
  for (int id = 1; id <= 5; ++id) {
    file->write_row({id, 0, 7, "X"});
    file->confirm();
  }
  file->finish();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(3)) << "one deadline, not one a row";
  EXPECT_TRUE(file->failed());
  EXPECT_EQ(reports_, std::vector<std::string>{
                          path_ + ": held in the kernel for 0.3 s (another process may hold the "
                                  "file or its directory); its writer is left to end when the "
                                  "kernel lets it go, and nothing more is written this pass"});
  ASSERT_EQ(writers.size(), 1U);
  file.reset();  // the pass ends; its writer is dead or still held

  held.release();
  EXPECT_TRUE(test_support::reaped_within(writers[0], std::chrono::seconds(10)));
  EXPECT_TRUE(read_file(path_) == kAlarmHeader || read_file(path_) == "the web user's own\n")
      << read_file(path_);
  expect_a_clean_next_pass();
  EXPECT_EQ(new_files_left(), std::set<std::string>{});
}

// The holder a test makes never outlives the test's process, however that
// ends (here without its destructor, as at an abort or a kill), and holds
// nothing of the process's but the file: one left behind would hold the
// file, and a lock around the test run (flock(1) hands its descriptor
// down), for good.
TEST_F(AlarmFileTest, AFileHolderEndsWithItsTestAndHoldsNothingElseOfIts) {
  SKIP_UNLESS_ROOT("for the holder's userfaultfd");
  write_file(path_, "");
  const std::string run_lock = temp_.file("run.lock");
  int told[2];
  ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
  const pid_t maker = ::fork();
  if (maker == 0) {
    ::close(told[0]);
    // Not close-on-exec, as flock(1) leaves it.
    [[maybe_unused]] const int inherited = ::open(run_lock.c_str(), O_CREAT | O_RDWR, 0600);
    auto* held = new test_support::HeldFile(path_);  // never released
    const pid_t holder = held->pid();
    const char holds_lock = test_support::open_files_of(holder).count(run_lock) > 0 ? 'y' : 'n';
    const bool sent = ::write(told[1], &holder, sizeof(holder)) == sizeof(holder) &&
                      ::write(told[1], &holds_lock, 1) == 1;
    ::_exit(sent ? 0 : 1);
  }
  ::close(told[1]);
  pid_t holder = -1;
  char holds_lock = '?';
  const bool told_all = ::read(told[0], &holder, sizeof(holder)) == sizeof(holder) &&
                        ::read(told[0], &holds_lock, 1) == 1;
  ::close(told[0]);
  EXPECT_TRUE(test_support::reaped_within(maker, std::chrono::seconds(60)));
  ASSERT_TRUE(told_all);
  ASSERT_GT(holder, 0);
  EXPECT_EQ(holds_lock, 'n') << "the holder keeps its maker's descriptors";
  const bool gone = test_support::gone_within(holder, std::chrono::seconds(10));
  EXPECT_TRUE(gone) << "the holder outlives its maker";
  if (!gone) {
    ::kill(holder, SIGKILL);
  }
}

// While a writer left behind still holds its lock, the next pass's writer
// says so at once: no second deadline waited out, no second writer left.
TEST_F(AlarmFileTest, WhileAnEarlierWriterIsHeldTheFileIsNotTouched) {
  write_file(path_, "the web user's own\n");
  const common::LockFile earlier = common::LockFile::try_take(writer_lock_);
  ASSERT_EQ(earlier.state(), common::LockFile::State::kHeld);
  auto file = alarm();
  const auto start = std::chrono::steady_clock::now();
  write_pass(*file);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(reports_,
            std::vector<std::string>{path_ + ": the writer of an earlier pass is still held in "
                                             "the kernel on it; not written this pass"});
  EXPECT_EQ(read_file(path_), "the web user's own\n");
}

// However many passes meet the held file, at most one writer is left
// behind: one the kernel keeps holds its lock, and the passes after it say
// so without a writer of their own waiting in the kernel. Once the holder
// lets go, the next pass writes the file as ever.
TEST_F(AlarmFileTest, PassesMeetingAHeldFileLeaveOneWriterBehindAtMost) {
  SKIP_UNLESS_ROOT("for the holder's userfaultfd");
  const std::vector<pid_t> before = test_support::alarm_writers();
  write_file(path_, "the web user's own\n");
  test_support::HeldFile held(path_);
  deadline_ = std::chrono::milliseconds(200);
  for (int pass = 1; pass <= 3; ++pass) {
    auto file = alarm();
    write_pass(*file);
  }
  ASSERT_EQ(reports_.size(), 3U);
  const std::vector<pid_t> writers = test_support::alarm_writers_since(before);
  const auto held_in_kernel = std::count_if(writers.begin(), writers.end(), [](pid_t writer) {
    return test_support::process_state(writer) == 'D';
  });
  EXPECT_LE(held_in_kernel, 1);
  if (held_in_kernel == 1) {
    const std::string busy = path_ +
                             ": the writer of an earlier pass is still held in the "
                             "kernel on it; not written this pass";
    EXPECT_EQ(reports_[1], busy);
    EXPECT_EQ(reports_[2], busy);
  }

  held.release();
  for (int tries = 0; tries < 500; ++tries) {
    const std::vector<pid_t> now = test_support::alarm_writers_since(before);
    if (std::none_of(now.begin(), now.end(),
                     [](pid_t writer) { return test_support::process_state(writer) == 'D'; })) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  expect_a_clean_next_pass();
}

// What a reader sees during passes: the portal reads the file whenever it
// likes, and must never find it empty, partial or missing. A reader opens
// and reads the file by its name over and over while passes run, each
// version put in place as before a start; every read must be one whole
// version of some pass: the header and whole rows, in order. The reader
// runs until the passes are done, however long that takes.
TEST_F(AlarmFileTest, AReaderDuringPassesSeesOnlyWholeVersions) {
  constexpr int kPasses = 200;
  std::set<std::string> whole;
  for (int pass = 0; pass <= kPasses; ++pass) {
    std::string version(kAlarmHeader);
    whole.insert(version);
    for (int id = 1; id <= 5; ++id) {
      version += format_row({id, 0, pass, "CHANNEL_RESTART"});
      whole.insert(version);
    }
  }
  {
    auto first = alarm();
    first->begin();
    first->finish();
  }
  std::atomic<bool> passes_done{false};
  std::vector<std::string> torn;
  long reads = 0;
  std::thread reader([&] {
    while (!passes_done.load()) {
      std::string text;
      const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        char buffer[4096];
        for (ssize_t got = 0; (got = ::read(fd, buffer, sizeof(buffer))) > 0;) {
          text.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fd);
      }
      ++reads;
      if ((fd < 0 || whole.count(text) == 0) && torn.size() < 10) {
        torn.push_back(fd < 0 ? "cannot open: " + std::string(std::strerror(errno)) : text);
      }
    }
  });
  for (int pass = 1; pass <= kPasses; ++pass) {
    auto file = alarm();
    file->begin();
    for (int id = 1; id <= 5; ++id) {
      file->write_row({id, 0, pass, "CHANNEL_RESTART"});
      file->confirm();
    }
    file->finish();
  }
  passes_done = true;
  reader.join();
  EXPECT_EQ(torn, std::vector<std::string>{}) << "in " << reads << " reads";
  EXPECT_GT(reads, 0);
  EXPECT_EQ(reports_, std::vector<std::string>{});
  EXPECT_EQ(new_files_left(), std::set<std::string>{});
}

// A new version takes the owner, group and permission bits of the file it
// replaces, whatever the umask, so that the portal reads it as before; but
// never a set-user-ID, set-group-ID or sticky bit.
TEST_F(AlarmFileTest, ANewVersionHasTheOwnerGroupAndModeOfTheFileItReplaces) {
  SKIP_UNLESS_ROOT("to give the file to the web user");
  constexpr uid_t kWebUser = 33;
  struct Case {
    mode_t before;
    mode_t after;
  };
  for (const Case c : {Case{0640, 0640}, Case{0604, 0604}, Case{06755, 0755}}) {
    write_file(path_, "the last pass's rows\n");
    ASSERT_EQ(::chown(path_.c_str(), kWebUser, kWebUser), 0);
    ASSERT_EQ(::chmod(path_.c_str(), c.before), 0);
    const mode_t old_mask = ::umask(077);
    auto file = alarm();
    write_pass(*file);
    ::umask(old_mask);
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kWebUser);
    EXPECT_EQ(info.st_gid, kWebUser);
    EXPECT_EQ(info.st_mode & 07777, c.after) << std::oct << c.before;
    EXPECT_EQ(read_file(path_).rfind(kAlarmHeader, 0), 0U);
  }
  EXPECT_EQ(reports_, std::vector<std::string>{});
}

// A writer killed between making its new file and the rename leaves that
// file behind; the next pass removes every regular file by a name of that
// form, and nothing else: not another name, not what is not a regular file.
TEST_F(AlarmFileTest, NewFilesLeftByAKilledWriterAreRemovedByTheNextPass) {
  const std::vector<std::string> leftovers = {".service_alarm.csv.q3ZkW0aPx9Lb",
                                              ".service_alarm.csv.000000000000"};
  const std::vector<std::string> others = {
      ".service_alarm.csv.q3ZkW0aPx9L", ".service_alarm.csv.q3ZkW0aPx9Lb.old",
      ".service_alarm.csv.q3ZkW0aPx-Lb", "service_alarm.csv.bak", ".other.csv.q3ZkW0aPx9Lb"};
  for (const std::string& name : leftovers) {
    write_file(temp_.file(name), "#id,value,fmt,ts,blockname,dev,chn\n1,0,1,7,PRI_SER,IO,X\n");
  }
  for (const std::string& name : others) {
    write_file(temp_.file(name), "the web user's own\n");
  }
  fs::create_directory(temp_.file(".service_alarm.csv.D1rectory000"));
  ::mkfifo(temp_.file(".service_alarm.csv.F1f0000000000").c_str(), 0666);
  auto file = alarm();
  write_pass(*file);
  EXPECT_EQ(reports_, std::vector<std::string>{});
  for (const std::string& name : leftovers) {
    EXPECT_FALSE(fs::exists(temp_.file(name))) << name;
  }
  for (const std::string& name : others) {
    EXPECT_EQ(read_file(temp_.file(name)), "the web user's own\n") << name;
  }
  EXPECT_TRUE(fs::is_directory(temp_.file(".service_alarm.csv.D1rectory000")));
  EXPECT_TRUE(fs::is_fifo(temp_.file(".service_alarm.csv.F1f0000000000")));
}

// More rows than a version may hold: the rows before the one that does not
// fit are in place, it and the rows after it are not written, and it is
// said once.
TEST_F(AlarmFileTest, RowsBeyondWhatAVersionHoldsAreNamedAndTheRowsBeforeThemKept) {
  const std::string channel(200, 'C');
  auto file = alarm();
  file->begin();
  std::string expected(kAlarmHeader);
  for (int id = 1; id <= 30; ++id) {
    const std::string row = format_row({id, 0, 7, channel});
    if (expected.size() + row.size() <= kAlarmContentCapacity) {
      expected += row;
    }
    file->write_row({id, 0, 7, channel});
  }
  file->finish();
  EXPECT_EQ(reports_,
            std::vector<std::string>{path_ + ": a row that brings it past the 4096 bytes its "
                                             "writer holds; it and the rows after it are not "
                                             "written"});
  EXPECT_EQ(read_file(path_), expected);
}

}  // namespace
}  // namespace pidwarden
