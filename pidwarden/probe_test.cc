#include "pidwarden/probe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "common/unique_fd.h"

namespace pidwarden {
namespace {

struct ParseCase {
  const char* text;
  std::optional<pid_t> pid;
};

class ParsePid : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParsePid, AcceptsOnlyAPlainPositiveProcessNumber) {
  EXPECT_EQ(parse_pid(GetParam().text), GetParam().pid) << '"' << GetParam().text << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParsePid,
    ::testing::Values(ParseCase{"1234\n", 1234}, ParseCase{"  42 \t\n", 42}, ParseCase{"7", 7},
                      ParseCase{"2147483647", 2147483647}, ParseCase{"", std::nullopt},
                      ParseCase{" \n", std::nullopt}, ParseCase{"0", std::nullopt},
                      ParseCase{"000", std::nullopt}, ParseCase{"-5", std::nullopt},
                      ParseCase{"+5", std::nullopt}, ParseCase{"2147483648", std::nullopt},
                      ParseCase{"99999999999999999999999", std::nullopt},
                      ParseCase{"12 34", std::nullopt}, ParseCase{"12abc", std::nullopt},
                      ParseCase{"0x10", std::nullopt}));

// What a probe asked about the processes, and what it was told.
class ProbeTest : public ::testing::Test {
 protected:
  ProbeResult probe(const std::string& path) {
    return probe_pid_file(path, [this](pid_t pid) {
      asked_.push_back(pid);
      return pid == dead_pid_;
    });
  }

  test_support::TempDir temp_;
  std::string path_ = temp_.file("service.pid");
  pid_t dead_pid_ = 4242;
  std::vector<pid_t> asked_;
};

struct ContentCase {
  const char* name;
  std::string content;
  ProbeResult result;
  std::vector<pid_t> asked;
};

class ProbeContent : public ProbeTest, public ::testing::WithParamInterface<ContentCase> {};

TEST_P(ProbeContent, OnlyAPidOfAGoneProcessMakesAnOpenFileStale) {
  test_support::write_file(path_, GetParam().content);
  EXPECT_EQ(probe(path_), GetParam().result);
  EXPECT_EQ(asked_, GetParam().asked);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProbeContent,
    ::testing::Values(ContentCase{"live_process", "1234\n", ProbeResult::kRunning, {1234}},
                      ContentCase{"gone_process", "4242\n", ProbeResult::kStalePid, {4242}},
                      ContentCase{"gone_with_blanks", "  4242  \n", ProbeResult::kStalePid, {4242}},
                      ContentCase{"empty", "", ProbeResult::kRunning, {}},
                      ContentCase{"garbage", "mysqld\n", ProbeResult::kRunning, {}},
                      ContentCase{"zero", "0\n", ProbeResult::kRunning, {}},
                      ContentCase{"negative", "-1\n", ProbeResult::kRunning, {}},
                      ContentCase{"out_of_range", "4294967296\n", ProbeResult::kRunning, {}},
                      ContentCase{"overlong", std::string(100, '7'), ProbeResult::kRunning, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProbeTest, MissingPidFileMeansDown) { EXPECT_EQ(probe(path_), ProbeResult::kNoPidFile); }

TEST_F(ProbeTest, PathThroughARegularFileMeansDown) {
  test_support::write_file(temp_.file("run"), "");
  EXPECT_EQ(probe(temp_.file("run/service.pid")), ProbeResult::kNoPidFile);
}

TEST_F(ProbeTest, SocketThatCannotBeOpenedMeansDown) {
  const common::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(probe(path_), ProbeResult::kNoPidFile);
}

TEST_F(ProbeTest, FifoWithoutWriterOpensAtOnceAndCountsAsRunning) {
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  EXPECT_EQ(probe(path_), ProbeResult::kRunning);
  EXPECT_TRUE(asked_.empty());
}

TEST_F(ProbeTest, LeavesNoDescriptorBehind) {
  test_support::write_file(path_, "1234\n");
  probe(path_);
  EXPECT_FALSE(test_support::has_open_descriptor_on(path_));
}

TEST(ProcessIsGone, AsksTheKernel) {
  EXPECT_FALSE(process_is_gone(::getpid()));
  // pid 1 exists everywhere; as root we may signal it, otherwise EPERM: not gone.
  EXPECT_FALSE(process_is_gone(1));
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(process_is_gone(child));
}

}  // namespace
}  // namespace pidwarden
