/*
 * Pins the exact text the helpers of common/text.h give, and which strings parse_pid accepts.
 * Plain tests compare single calls with literals; parse_pid and printable run from tables, where
 * each row becomes a test of its own and reaches the body through GetParam().
 */
#include "common/text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>

namespace common {
namespace {

TEST(Fill, ReplacesTheFirstPlaceholderOnly) {
  EXPECT_EQ(fill("wireshark_%d.pcap", "%d", "1700000000"), "wireshark_1700000000.pcap");
  EXPECT_EQ(fill("a %s b %s", "%s", "x"), "a x b %s");
  // A pattern without the placeholder comes back unchanged and the value is dropped.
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
  // Permission bits alone leave the file type bits zero, which match none of the kinds.
  EXPECT_EQ(kind_of_file(0644), "an unknown kind of file");
}

// To the tenth, the hundredths dropped, no ".0" for whole seconds.
TEST(SecondsText, GivesALimitToTheTenth) {
  using std::chrono::milliseconds;
  EXPECT_EQ(seconds_text(milliseconds(5000)), "5 s");
  EXPECT_EQ(seconds_text(milliseconds(300)), "0.3 s");
  // 2550 ms holds 25 whole tenths, hence 2.5; rounding would give 2.6.
  EXPECT_EQ(seconds_text(milliseconds(2550)), "2.5 s");
  EXPECT_EQ(seconds_text(milliseconds(40)), "0 s");
}

TEST(SignalName, GivesTheAbbreviationOrTheNumber) {
  EXPECT_EQ(signal_name(SIGTERM), "SIGTERM");
  EXPECT_EQ(signal_name(SIGKILL), "SIGKILL");
  // The C library settles SIGRTMIN at run time, so real-time signals are named by their distance
  // from it.
  EXPECT_EQ(signal_name(SIGRTMIN + 3), "SIGRTMIN+3");
  EXPECT_EQ(signal_name(99), "signal 99");
}

struct ParseCase {
  const char* text;
  // Empty for text that must be refused.
  std::optional<pid_t> pid;
};

class ParsePid : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParsePid, AcceptsOnlyAPlainPositiveProcessNumber) {
  // The quotes make a row of white space visible when it fails.
  EXPECT_EQ(parse_pid(GetParam().text), GetParam().pid) << '"' << GetParam().text << '"';
}

// The largest pid_t passes; one more, or a number too long for 64 bits, must be refused and not
// wrapped. White space may surround the digits but not split them.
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

struct PrintableCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  // A std::string, since the row with a NUL would end early as a C string.
  std::string text;
  std::string shown;
};

class Printable : public ::testing::TestWithParam<PrintableCase> {};

TEST_P(Printable, KeepsANameOnItsLineAndReadableBack) {
  EXPECT_EQ(printable(GetParam().text), GetParam().shown);
}

// Literals are split after some bytes because a hex escape takes every hex digit that follows:
// "\x85b" would be read as one escape.
INSTANTIATE_TEST_SUITE_P(
    Table, Printable,
    ::testing::Values(
        PrintableCase{"plain", "/home/dunak/diagnos: a directory",
                      "/home/dunak/diagnos: a directory"},
        PrintableCase{"a_new_line", "/x\npcapcycle: forged", "/x\\x0apcapcycle: forged"},
        PrintableCase{"a_return_a_tab_an_escape", "a\rb\tc\x1b[2J", "a\\x0db\\x09c\\x1b[2J"},
        PrintableCase{"delete", "a\x7f", "a\\x7f"},
        PrintableCase{"the_backslash_itself", "a\\x0a", "a\\\\x0a"},
        PrintableCase{"unicode_line_breaks",
                      "a\xc2\x85"
                      "b\xe2\x80\xa8"
                      "c\xe2\x80\xa9",
                      "a\\u0085b\\u2028c\\u2029"},
        PrintableCase{"other_unicode_stays",
                      "Donn\xc3\xa9"
                      "es \xe2\x80\x94",
                      "Donn\xc3\xa9"
                      "es \xe2\x80\x94"},
        PrintableCase{"a_nul", std::string("a\0b", 3), "a\\x00b"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace common
