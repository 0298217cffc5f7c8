#include "common/text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <optional>

namespace common {
namespace {

TEST(Fill, ReplacesTheFirstPlaceholderOnly) {
  EXPECT_EQ(fill("wireshark_%d.pcap", "%d", "1700000000"), "wireshark_1700000000.pcap");
  EXPECT_EQ(fill("a %s b %s", "%s", "x"), "a x b %s");
  EXPECT_EQ(fill("no placeholder", "%d", "1"), "no placeholder");
}

TEST(DescribeError, NamesWhatFailedAndTheSystemsReason) {
  EXPECT_EQ(describe_error("/var/www/x.csv", ENOENT), "/var/www/x.csv: No such file or directory");
  EXPECT_EQ(describe("service mysql start", "exit status 1"), "service mysql start: exit status 1");
}

TEST(KindOfFile, NamesEveryKindAModeCanSay) {
  EXPECT_EQ(kind_of_file(S_IFREG | 0644), "a regular file");
  EXPECT_EQ(kind_of_file(S_IFDIR | 0755), "a directory");
  EXPECT_EQ(kind_of_file(S_IFLNK | 0777), "a symbolic link");
  EXPECT_EQ(kind_of_file(S_IFIFO | 0600), "a FIFO");
  EXPECT_EQ(kind_of_file(S_IFSOCK | 0755), "a socket");
  EXPECT_EQ(kind_of_file(S_IFCHR | 0666), "a character device");
  EXPECT_EQ(kind_of_file(S_IFBLK | 0660), "a block device");
  EXPECT_EQ(kind_of_file(0644), "an unknown kind of file");
}

TEST(SignalName, GivesTheAbbreviationOrTheNumber) {
  EXPECT_EQ(signal_name(SIGTERM), "SIGTERM");
  EXPECT_EQ(signal_name(SIGKILL), "SIGKILL");
  EXPECT_EQ(signal_name(SIGRTMIN + 3), "SIGRTMIN+3");
  EXPECT_EQ(signal_name(99), "signal 99");
}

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
                      ParseCase{"0x10", std::nullopt}, ParseCase{"self", std::nullopt}));

}  // namespace
}  // namespace common
