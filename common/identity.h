#pragma once

#include <sys/types.h>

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

// `uid` as the user database knows it: its primary group and every group it
// belongs to. A uid without a passwd entry gets `group_without_entry` and no
// supplementary groups.
Identity identity_of(uid_t uid, gid_t group_without_entry);

// "dunak (uid 1000)", or "uid 1000" for a uid without a passwd entry.
std::string user_name(uid_t uid);

}  // namespace common
