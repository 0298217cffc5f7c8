#include "common/text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace common {
namespace {

TEST(Fill, ReplacesTheFirstPlaceholderOnly) {
  EXPECT_EQ(fill("wireshark_%d.pcap", "%d", "1700000000"), "wireshark_1700000000.pcap");
  EXPECT_EQ(fill("a %s b %s", "%s", "x"), "a x b %s");
  EXPECT_EQ(fill("no placeholder", "%d", "1"), "no placeholder");
}

TEST(DescribeError, NamesWhatFailedAndTheSystemsReason) {
  EXPECT_EQ(describe_error("/var/www/x.csv", ENOENT), "/var/www/x.csv: No such file or directory");
}

}  // namespace
}  // namespace common
