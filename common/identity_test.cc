#include "common/identity.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace common {
namespace {

TEST(IdentityOf, TakesGroupsFromTheUserDatabase) {
  const Identity root = identity_of(0, 4242);
  EXPECT_EQ(root.uid, 0U);
  EXPECT_EQ(root.gid, 0U);
  EXPECT_NE(std::find(root.groups.begin(), root.groups.end(), 0U), root.groups.end());
  EXPECT_EQ(root.name, "root (uid 0)");
}

// No passwd entry: the directory's group, and no supplementary group that
// the uid could be mistaken to have.
TEST(IdentityOf, GivesAUidWithoutAnEntryTheGroupItIsGiven) {
  const Identity stranger = identity_of(424242, 4242);
  EXPECT_EQ(stranger.gid, 4242U);
  EXPECT_TRUE(stranger.groups.empty());
  EXPECT_EQ(stranger.name, "uid 424242");
  EXPECT_EQ(user_name(424242), "uid 424242");
}

}  // namespace
}  // namespace common
