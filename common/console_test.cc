/*
 * Checks with sinks that append to strings that the program's name and the newline are added to
 * error messages, while console lines pass through unchanged, down to the space before the
 * newline.
 */
#include "common/console.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace common {
namespace {

TEST(Console, PutsTheProgramsNameBeforeEachMessageOnly) {
  std::string out;
  std::string err;
  const Console console(
      "pcapcycle",
      [&out](std::string_view text) {
        out += text;
        return true;
      },
      [&err](std::string_view text) {
        err += text;
        return true;
      });
  EXPECT_TRUE(console.out("a console line \n"));
  console.error("waiting for the running recorder to finish");
  EXPECT_EQ(out, "a console line \n");
  EXPECT_EQ(err, "pcapcycle: waiting for the running recorder to finish\n");
}

}  // namespace
}  // namespace common
