#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace common {

// Whose rights a command runs with: all of it looked up before the command
// is started, since nothing between fork and exec may ask the user database.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // the supplementary groups
  std::string name;           // for messages: "dunak (uid 1000)"
};

// A user as the user database knows it: the rights, and what a login sets.
struct Account {
  Identity identity;
  // From the passwd entry; without one: no login name, "/" and "/bin/sh".
  std::string login;  // "dunak"
  std::string home = "/";
  std::string shell = "/bin/sh";
};

// `uid` as the user database knows it: its primary group, every group it
// belongs to, its home and shell; nothing without a passwd entry.
std::optional<Account> account_of(uid_t uid);

// A uid without a passwd entry: `group` and no supplementary group.
Account account_without_entry(uid_t uid, gid_t group);

// "dunak (uid 1000)", or "uid 1000" for a uid without a passwd entry.
std::string user_name(uid_t uid);

// "dunak (gid 1000)", or "gid 1000" for a gid without a group entry.
std::string group_name(gid_t gid);

// Whether `gid` lies in Debian's range of ordinary groups (adduser's
// FIRST_GID to LAST_GID, 1000 to 59999): not root's, no system group, not
// the nogroup that daemons share.
bool is_ordinary_group(gid_t gid);

// The PATH a user's commands get, whatever ours is: systemd's default for
// services, and the cron file's.
inline constexpr const char* kLoginPath =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The environment `su -` and `runuser -l` give `user`: the fixed PATH above,
// HOME, USER, LOGNAME and SHELL of the user (USER and LOGNAME only with a
// passwd entry), and of `ours` (NAME=value strings, as environ holds them)
// the locale alone: LANG, LANGUAGE and every LC_*. Nothing else of ours.
std::vector<std::string> login_environment(const Account& user, const char* const* ours);

}  // namespace common
