/*
 * Opens a directory by walking its path from the root one component at a time, each looked up from
 * the descriptor of the one before. Symbolic links are followed by hand, and only where root alone
 * can write the directory that holds them. The result is a descriptor, a problem in words, or
 * neither when a component does not exist. Removal then works from that descriptor, so renaming a
 * directory on the path afterwards does not lead it elsewhere.
 */
#include "pcapcycle/trusted_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>

namespace pcapcycle {

namespace {

// As the kernel counts them before giving up with ELOOP.
constexpr int kMaxLinks = 40;

// Drops empty parts and ".", so "/a//./b/" gives "a" and "b". A ".." is kept, for the kernel to
// resolve from the directory reached.
std::deque<std::string> components(std::string_view path) {
  std::deque<std::string> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    if (slash == std::string_view::npos) {
      break;
    }
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// A root-owned directory of mode 0755 passes; /tmp, commonly 1777, does not. A failed fstat()
// counts as no.
bool root_alone_can_write(int dir_fd) {
  struct stat info {};
  return ::fstat(dir_fd, &info) == 0 && info.st_uid == 0 &&
         (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

common::UniqueFd open_root() {
  return common::UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

std::string read_link(int link_fd) {
  std::string target(PATH_MAX, '\0');
  // An O_PATH descriptor of the link itself, with an empty path: the link
  // that was looked at, not whatever the name holds by now.
  const ssize_t length = ::readlinkat(link_fd, "", target.data(), target.size());
  target.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return target;
}

TrustedDirectory refuse(const std::string& where, const std::string& reason) {
  return {common::UniqueFd(), (where.empty() ? "/" : where) + ": " + reason};
}

}  // namespace

TrustedDirectory open_trusted_directory(std::string_view path) {
  std::deque<std::string> rest = components(path);
  common::UniqueFd dir = open_root();
  std::string walked;  // the directory `dir` stands for, as walked, for messages
  int links = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    std::string here = walked;
    here += '/';
    here += name;
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so the checks below and
    // read_link() all see the same object.
    common::UniqueFd next(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      if (errno == ENOENT) {
        return {};
      }
      return refuse(here, std::strerror(errno));
    }
    struct stat info {};
    if (::fstat(next.get(), &info) != 0) {
      return refuse(here, std::strerror(errno));
    }
    if (S_ISLNK(info.st_mode)) {
      // Counted over the whole walk, so links that lead to each other end at the 41st.
      if (++links > kMaxLinks) {
        return refuse(here, std::strerror(ELOOP));
      }
      if (!root_alone_can_write(dir.get())) {
        return refuse(here, "a symbolic link in a directory that others than root can write");
      }
      const std::string target = read_link(next.get());
      if (target.empty()) {
        return refuse(here, std::strerror(errno));
      }
      std::deque<std::string> followed = components(target);
      // The target goes in front of what is left: with "c" still to walk, a link to "a/b" leaves
      // "a", "b", "c". A relative target goes on from `dir`, still the link's own directory; an
      // absolute one starts again at the root.
      rest.insert(rest.begin(), followed.begin(), followed.end());
      if (target.front() == '/') {
        dir = open_root();
        walked.clear();
      }
      continue;
    }
    if (!S_ISDIR(info.st_mode)) {
      return refuse(here, std::strerror(ENOTDIR));
    }
    dir = std::move(next);
    walked = here;
  }
  return {std::move(dir), ""};
}

// Empty for a directory that does not exist as well as for one that opened.
std::string distrust_directory(std::string_view path) {
  return open_trusted_directory(path).problem;
}

bool is_directory(std::string_view path) {
  struct stat info {};
  return ::stat(std::string(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

Removal remove_from_trusted_directory(std::string_view dir, std::string_view name) {
  const TrustedDirectory trusted = open_trusted_directory(dir);
  if (!trusted.problem.empty()) {
    return {Removal::Outcome::kFailed, trusted.problem};
  }
  // No problem and no descriptor: the directory is missing, and so is the file.
  if (!trusted.fd.valid()) {
    return {Removal::Outcome::kAbsent, ""};
  }
  // With flags 0 a directory is not removed but reported as kFailed, and a symbolic link is
  // removed itself, not its target.
  if (::unlinkat(trusted.fd.get(), std::string(name).c_str(), 0) != 0) {
    if (errno == ENOENT) {
      return {Removal::Outcome::kAbsent, ""};
    }
    return {Removal::Outcome::kFailed, std::strerror(errno)};
  }
  return {Removal::Outcome::kRemoved, ""};
}

}  // namespace pcapcycle
