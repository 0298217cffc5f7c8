/*
 * Turns numeric user and group ids into names, accounts and login environments. The passwd and
 * group lookups copy what they find into strings of their own, and account_of combines them with
 * the group list. Its Account, or the one made for a uid without an entry, is then all that
 * login_environment needs besides the caller's variables.
 */
#include "common/identity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <string_view>

namespace common {

namespace {

struct PasswdEntry {
  // cppcheck-suppress unusedStructMember
  std::string name;
  // cppcheck-suppress unusedStructMember
  gid_t gid;
  // cppcheck-suppress unusedStructMember
  std::string home;
  // cppcheck-suppress unusedStructMember
  std::string shell;
};

std::size_t buffer_size(int which) {
  const long size = ::sysconf(which);
  // sysconf gives -1 where the system states no size, hence the fallback.
  return size > 0 ? static_cast<std::size_t>(size) : 16384;
}

std::optional<PasswdEntry> passwd_entry(uid_t uid) {
  std::vector<char> buffer(buffer_size(_SC_GETPW_R_SIZE_MAX));
  passwd entry{};
  passwd* found = nullptr;
  // A missing entry is reported as success with `found` null, so both are tested; a failed lookup
  // gives nullopt too.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  // The entry's pointers lead into `buffer`, which ends with this function, so the texts are
  // copied into strings here.
  return PasswdEntry{entry.pw_name, entry.pw_gid, entry.pw_dir, entry.pw_shell};
}

std::optional<std::string> group_entry_name(gid_t gid) {
  std::vector<char> buffer(buffer_size(_SC_GETGR_R_SIZE_MAX));
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return std::string(entry.gr_name);
}

std::vector<gid_t> groups_of(const std::string& name, gid_t gid) {
  int count = 16;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // Tells the number needed when the vector is too short.
  while (::getgrouplist(name.c_str(), gid, groups.data(), &count) < 0) {
    // A failure that asks for no more room than there was is not about size; trying again could
    // loop for ever, so the primary group alone is returned.
    if (static_cast<std::size_t>(count) <= groups.size()) {
      return {gid};
    }
    groups.resize(static_cast<std::size_t>(count));
  }
  // On success `count` is the number filled in: a user in 3 groups shrinks the vector from 16 to
  // 3.
  groups.resize(static_cast<std::size_t>(count));
  return groups;
}

bool is_locale_variable(std::string_view variable) {
  // The equals sign keeps out longer names such as LANGUAGEX; LC_ is a bare prefix because many
  // names share it.
  return variable.starts_with("LANG=") || variable.starts_with("LANGUAGE=") ||
         variable.starts_with("LC_");
}

}  // namespace

std::string user_name(uid_t uid) {
  const std::string number = "uid " + std::to_string(uid);
  const auto entry = passwd_entry(uid);
  return entry ? entry->name + " (" + number + ")" : number;
}

std::string group_name(gid_t gid) {
  const std::string number = "gid " + std::to_string(gid);
  const auto name = group_entry_name(gid);
  return name ? *name + " (" + number + ")" : number;
}

bool is_ordinary_group(gid_t gid) {
  constexpr gid_t kFirstGid = 1000;
  constexpr gid_t kLastGid = 59999;
  return gid >= kFirstGid && gid <= kLastGid;
}

std::optional<Account> account_of(uid_t uid) {
  auto entry = passwd_entry(uid);
  if (!entry) {
    return std::nullopt;
  }
  Account account;
  account.identity = {uid, entry->gid, groups_of(entry->name, entry->gid), user_name(uid)};
  account.login = entry->name;
  // An empty field in the entry leaves the default from Account in place, here and for the shell.
  if (!entry->home.empty()) {
    account.home = entry->home;
  }
  if (!entry->shell.empty()) {
    account.shell = entry->shell;
  }
  return account;
}

Account account_without_entry(uid_t uid, gid_t group) {
  Account stranger;
  stranger.identity = {uid, group, {}, user_name(uid)};
  return stranger;
}

std::vector<std::string> login_environment(const Account& user, const char* const* ours) {
  std::vector<std::string> environment{kLoginPath, "HOME=" + user.home};
  if (!user.login.empty()) {
    environment.push_back("USER=" + user.login);
    environment.push_back("LOGNAME=" + user.login);
  }
  environment.push_back("SHELL=" + user.shell);
  // `ours` ends at a null pointer, as environ does, and may itself be null. Locale variables keep
  // their order.
  for (; ours != nullptr && *ours != nullptr; ++ours) {
    if (is_locale_variable(*ours)) {
      environment.emplace_back(*ours);
    }
  }
  return environment;
}

}  // namespace common
