#include "pcapcycle/archive_environment.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace pcapcycle {
namespace {

using Environment = std::vector<std::string>;

const char* const kDir = "/usr/libexec/portal-maintenance/parallel-bzip2";

struct EnvironmentCase {
  const char* name;
  Environment given;
  std::optional<int> cores;
  Environment expected;
};

void PrintTo(const EnvironmentCase& c, std::ostream* out) { *out << c.name; }

class ParallelBzip2Environment : public ::testing::TestWithParam<EnvironmentCase> {};

TEST_P(ParallelBzip2Environment, PutsTheDirectoryFirstAndTheCoresInLbzip2sOptions) {
  EXPECT_EQ(with_parallel_bzip2(GetParam().given, kDir, GetParam().cores), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParallelBzip2Environment,
    ::testing::Values(
        EnvironmentCase{
            "the_owners_login_environment",
            {"PATH=/usr/local/bin:/usr/bin", "HOME=/home/dunak", "LANG=C.UTF-8"},
            4,
            {"PATH=/usr/libexec/portal-maintenance/parallel-bzip2:/usr/local/bin:/usr/bin",
             "HOME=/home/dunak", "LANG=C.UTF-8", "LBZIP2=-n 4"}},
        // A caller's own options for lbzip2 would decide its threads.
        EnvironmentCase{
            "roots_own_with_lbzip2_options_of_the_callers",
            {"LBZIP2=-n 1 -v", "PATH=/bin", "LBZIP2=-9"},
            15,
            {"PATH=/usr/libexec/portal-maintenance/parallel-bzip2:/bin", "LBZIP2=-n 15"}},
        // The shell would search its default path: the same as the login one.
        EnvironmentCase{"no_path_at_all",
                        {"HOME=/root"},
                        2,
                        {"HOME=/root",
                         "PATH=/usr/libexec/portal-maintenance/parallel-bzip2:/usr/local/sbin:/usr/"
                         "local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                         "LBZIP2=-n 2"}},
        EnvironmentCase{"an_empty_path",
                        {"PATH="},
                        1,
                        {"PATH=/usr/libexec/portal-maintenance/parallel-bzip2", "LBZIP2=-n 1"}},
        // lbzip2 then counts the cores online itself.
        EnvironmentCase{"cores_unknown",
                        {"PATH=/usr/bin"},
                        std::nullopt,
                        {"PATH=/usr/libexec/portal-maintenance/parallel-bzip2:/usr/bin"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A caller's own options for tar would change the archive: they go.
TEST(TarFollowingLinks, ReplacesAnyTarOptions) {
  EXPECT_EQ(with_tar_following_links({"PATH=/usr/bin", "TAR_OPTIONS=--exclude=*.pcap"}),
            (Environment{"PATH=/usr/bin", "TAR_OPTIONS=--dereference"}));
}

// The affinity, not the machine: a child bound to one core counts one.
TEST(UsableCores, CountsTheCoresOfTheAffinity) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(all), &all), 0);
  EXPECT_EQ(usable_cores(), CPU_COUNT(&all));
  EXPECT_TRUE(test_support::in_child_process([&all] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    return ::sched_setaffinity(0, sizeof(one), &one) == 0 && usable_cores() == 1;
  }));
}

// Whatever clone3 answers but EPERM, the C library makes its threads (on
// ENOSYS with clone); on EPERM none can be made, and lbzip2 must not run.
struct ThreadCase {
  const char* name;
  int clone3_error;  // 0: allowed
  bool can_start;
};

void PrintTo(const ThreadCase& c, std::ostream* out) { *out << c.name; }

class ThreadsUnderClone3 : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(ThreadsUnderClone3, CanStartUnlessClone3IsRefusedWithEperm) {
  const ThreadCase& c = GetParam();
  EXPECT_TRUE(test_support::in_child_process([&c] {
    return (c.clone3_error == 0 || test_support::refuse_system_call(SYS_clone3, c.clone3_error)) &&
           threads_can_start() == c.can_start;
  }));
}

INSTANTIATE_TEST_SUITE_P(Table, ThreadsUnderClone3,
                         ::testing::Values(ThreadCase{"allowed", 0, true},
                                           ThreadCase{"enosys", ENOSYS, true},
                                           ThreadCase{"eperm", EPERM, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pcapcycle
