#include "common/command_output.h"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

struct OutputCase {
  const char* name;
  const char* line;
  std::size_t limit;
  const char* text;
  bool cut;
  const char* ended;
};

class RunForOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(RunForOutput, KeepsStandardOutputAloneAndSaysHowTheCommandEnded) {
  const OutputCase& c = GetParam();
  const CapturedOutput captured = run_for_output(c.line, {}, c.limit);
  EXPECT_EQ(captured.text, c.text);
  EXPECT_EQ(captured.cut, c.cut);
  EXPECT_EQ(captured.result.describe(), c.ended);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunForOutput,
    ::testing::Values(
        OutputCase{"lines", "printf 'a=1\\n\\nb=2\\n'", 64, "a=1\n\nb=2\n", false, "exit status 0"},
        OutputCase{"nothing", "true", 64, "", false, "exit status 0"},
        OutputCase{"standard_error_not_kept", "echo out; echo err >&2; exit 3", 64, "out\n", false,
                   "exit status 3"},
        OutputCase{"at_the_limit", "printf 1234", 4, "1234", false, "exit status 0"},
        OutputCase{"past_the_limit", "printf 12345", 4, "1234", true, "exit status 0"},
        OutputCase{"killed", "echo before; kill -KILL $$", 64, "before\n", false,
                   "killed by SIGKILL"}),
    [](const auto& info) { return std::string(info.param.name); });

// A pipe holds 64 KiB; a command that printed more while nobody read would
// wait for ever. The file in memory takes it all, and the limit keeps what
// is read back small.
TEST(RunForOutput, TakesMoreThanAPipeHoldsWithoutWaiting) {
  const CapturedOutput captured = run_for_output("head -c 1000000 /dev/zero", {}, 100);
  EXPECT_TRUE(captured.result.succeeded());
  EXPECT_EQ(captured.text, std::string(100, '\0'));
  EXPECT_TRUE(captured.cut);
}

}  // namespace
}  // namespace common
