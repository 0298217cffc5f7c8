/*
 * Runs the marks on real files in a temporary directory, with a clock that stands at 5000 ms and a
 * settle of 60000 ms, so a mark holds from 5001 to 65000. Each marks() call builds a new object,
 * so what one writes reaches the next through the file alone.
 */
#include "pidwarden/start_marks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "test_support.h"

namespace pidwarden {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test_support::read_file;
using test_support::write_file;

class StartMarksTest : public ::testing::Test {
 protected:
  // The clock reads now_ through the captured fixture at each call, so the returned object must
  // not outlive the test.
  StartMarks marks() {
    return {temp_.path(), [this] { return now_; }, milliseconds(60000)};
  }
  [[nodiscard]] std::string mark_path() const {
    return temp_.file(start_mark_name(kWatchedServices[2]));
  }

  test_support::TempDir temp_;
  milliseconds now_{5000};
};

TEST_F(StartMarksTest, AMarkIsTheTimeUntilWhichTheServiceCountsAsStartingRootsAlone) {
  EXPECT_EQ(marks().mark(kWatchedServices[2]), std::nullopt);
  // 5000 + 60000, the furthest a mark may lie ahead and still count.
  EXPECT_EQ(read_file(mark_path()), "65000\n");
  struct stat st {};
  ASSERT_EQ(::stat(mark_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  EXPECT_TRUE(marks().starting(kWatchedServices[2]));
  EXPECT_FALSE(marks().starting(kWatchedServices[1]));
}

// What is not a mark this pass could have made counts as none, and goes.
struct NoMarkCase {
  const char* name;
  const char* content;
};

class StartMarksNoMark : public StartMarksTest, public ::testing::WithParamInterface<NoMarkCase> {};

TEST_P(StartMarksNoMark, CountsAsNoneAndIsRemoved) {
  write_file(mark_path(), GetParam().content);
  EXPECT_FALSE(marks().starting(kWatchedServices[2]));
  // starting() itself does the removing, so this check has to follow the call.
  EXPECT_FALSE(fs::exists(mark_path()));
}

// "5000" equals the clock and "65001" is one past the furthest mark, so these two pin both bounds.
// "6000 and more" begins with a number in range and is turned down only for what follows it.
INSTANTIATE_TEST_SUITE_P(Table, StartMarksNoMark,
                         ::testing::Values(NoMarkCase{"run_out", "5000\n"},
                                           NoMarkCase{"of_an_earlier_boot", "65001\n"},
                                           NoMarkCase{"empty", ""},
                                           NoMarkCase{"not_a_number", "soon\n"},
                                           NoMarkCase{"more_than_a_number", "6000 and more\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartMarksTest, AMarkThatCannotBeMadeSaysWhereAndWhy) {
  // Opening with O_CREAT makes a file but not its directory, so the absent "missing" gives ENOENT.
  const StartMarks nowhere(
      temp_.file("missing"), [this] { return now_; }, milliseconds(60000));
  EXPECT_EQ(nowhere.mark(kWatchedServices[0]),
            temp_.file("missing") + "/start-1.mark: No such file or directory");
}

}  // namespace
}  // namespace pidwarden
