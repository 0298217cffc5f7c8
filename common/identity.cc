#include "common/identity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>

namespace common {

namespace {

struct PasswdEntry {
  // cppcheck-suppress unusedStructMember
  std::string name;
  // cppcheck-suppress unusedStructMember
  gid_t gid;
};

std::optional<PasswdEntry> passwd_entry(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return PasswdEntry{entry.pw_name, entry.pw_gid};
}

std::vector<gid_t> groups_of(const std::string& name, gid_t gid) {
  int count = 16;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // Tells the number needed when the vector is too short.
  while (::getgrouplist(name.c_str(), gid, groups.data(), &count) < 0) {
    if (static_cast<std::size_t>(count) <= groups.size()) {
      return {gid};
    }
    groups.resize(static_cast<std::size_t>(count));
  }
  groups.resize(static_cast<std::size_t>(count));
  return groups;
}

}  // namespace

std::string user_name(uid_t uid) {
  const std::string number = "uid " + std::to_string(uid);
  const auto entry = passwd_entry(uid);
  return entry ? entry->name + " (" + number + ")" : number;
}

Identity identity_of(uid_t uid, gid_t group_without_entry) {
  const auto entry = passwd_entry(uid);
  if (!entry) {
    return {uid, group_without_entry, {}, user_name(uid)};
  }
  return {uid, entry->gid, groups_of(entry->name, entry->gid), user_name(uid)};
}

}  // namespace common
