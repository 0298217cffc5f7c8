/*
 * Checks account lookups, names, the ordinary group range and the login environment. The lookups
 * run against the machine's real user database, so they rely on root's usual entry and on ids that
 * are expected to have none. The environment tests use a fixed account or one made without an
 * entry, and compare whole vectors, so order counts as well as content.
 */
#include "common/identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace common {
namespace {

TEST(AccountOf, TakesGroupsHomeAndShellFromTheUserDatabase) {
  const std::optional<Account> root = account_of(0);
  ASSERT_TRUE(root);
  const Identity& identity = root->identity;
  EXPECT_EQ(identity.uid, 0U);
  EXPECT_EQ(identity.gid, 0U);
  // The supplementary list holds the primary group too, because getgrouplist includes the gid it
  // is given.
  EXPECT_NE(std::find(identity.groups.begin(), identity.groups.end(), 0U), identity.groups.end());
  EXPECT_EQ(identity.name, "root (uid 0)");
  EXPECT_EQ(root->login, "root");
  EXPECT_EQ(root->home, "/root");
  // Root's shell differs between machines, so only its presence is checked.
  EXPECT_FALSE(root->shell.empty());
}

// No passwd entry: no identity to look up; the one made for it has the
// group it is given and no supplementary group it could be mistaken to have.
TEST(AccountOf, KnowsNoUidWithoutAnEntry) {
  // 424242 stands for a uid that no passwd entry is expected to have.
  EXPECT_FALSE(account_of(424242));
  const Account stranger = account_without_entry(424242, 4242);
  EXPECT_EQ(stranger.identity.uid, 424242U);
  EXPECT_EQ(stranger.identity.gid, 4242U);
  EXPECT_TRUE(stranger.identity.groups.empty());
  EXPECT_EQ(stranger.identity.name, "uid 424242");
  EXPECT_EQ(stranger.login, "");
  EXPECT_EQ(stranger.home, "/");
  EXPECT_EQ(stranger.shell, "/bin/sh");
  EXPECT_EQ(user_name(424242), "uid 424242");
}

TEST(GroupName, SaysTheNameWhenThereIsOne) {
  EXPECT_EQ(group_name(0), "root (gid 0)");
  EXPECT_EQ(group_name(424242), "gid 424242");
}

TEST(IsOrdinaryGroup, IsDebiansRangeForUsersGroups) {
  // 999 and 60000 lie just outside the range, and 1000 and 59999 below are its inclusive ends.
  for (const gid_t gid : {0U, 4U, 100U, 999U, 60000U, 65534U}) {
    EXPECT_FALSE(is_ordinary_group(gid)) << gid;
  }
  for (const gid_t gid : {1000U, 1236U, 59999U}) {
    EXPECT_TRUE(is_ordinary_group(gid)) << gid;
  }
}

// Each member's type spelled out: GCC 12 at -O3 takes a string inside
// bare braces for one that may be uninitialised (-Wmaybe-uninitialized).
const Account kDunak{Identity{1000, 1000, std::vector<gid_t>{1000}, "dunak (uid 1000)"}, "dunak",
                     "/home/dunak", "/usr/sbin/nologin"};

// HOME, PATH and USER are given with the caller's values to show that the account's replace them.
// LANGUAGEX differs from an accepted name by one letter, and LD_PRELOAD and TERM must be dropped.
// The locale variables come last, in the order the caller had them.
TEST(LoginEnvironment, IsTheUsersWithOurLocaleAndNothingElseOfOurs) {
  const char* const ours[] = {"HOME=/root",
                              "PATH=/opt/evil:/usr/bin",
                              "LANG=de_DE.UTF-8",
                              "USER=root",
                              "LD_PRELOAD=/tmp/x.so",
                              "LC_TIME=C.UTF-8",
                              "LANGUAGE=de",
                              "LANGUAGEX=no",
                              "TERM=xterm",
                              "LC_ALL=C",
                              nullptr};
  EXPECT_EQ(login_environment(kDunak, ours),
            (std::vector<std::string>{
                "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                "HOME=/home/dunak", "USER=dunak", "LOGNAME=dunak", "SHELL=/usr/sbin/nologin",
                "LANG=de_DE.UTF-8", "LC_TIME=C.UTF-8", "LANGUAGE=de", "LC_ALL=C"}));
}

// The caller's USER=root must not fill the gap: without a login name, neither USER nor LOGNAME is
// set.
TEST(LoginEnvironment, OfAUidWithoutAnEntryHasNoNames) {
  const char* const ours[] = {"USER=root", nullptr};
  EXPECT_EQ(
      login_environment(account_without_entry(1236, 1236), ours),
      (std::vector<std::string>{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                "HOME=/", "SHELL=/bin/sh"}));
  // A null `ours` adds nothing, which leaves the five set from the account: PATH, HOME, USER,
  // LOGNAME and SHELL.
  EXPECT_EQ(login_environment(kDunak, nullptr).size(), 5U);
}

}  // namespace
}  // namespace common
