#pragma once

#include <linux/limits.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/path_walker.h"
#include "common/unique_fd.h"

namespace common {

// One directory or symbolic link that a walk met.
struct WalkStep {
  using Kind = StepKind;
  Kind kind = Kind::kDirectory;
  std::string path;  // as walked, links resolved: "/run/mysqld" for "/var/run/mysqld"
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;  // the permission bits
};

// Decides one step of a walk: why the step from `from` (the directory the
// walk is in, or the link it has just read) to `to` is refused, or nothing.
using StepRule =
    std::function<std::optional<std::string>(const WalkStep& from, const WalkStep& to)>;

// What walking a path found.
struct PathWalk {
  enum class Outcome {
    kPinned,   // `dir` is the directory (walk_to_entry: the one holding `name`)
    kAbsent,   // a component does not exist: `missing`
    kRefused,  // not a directory, a loop, an error, a link of /proc, a
               // relative path, or a step the rule refused: `refusal`
  };
  Outcome outcome = Outcome::kAbsent;
  UniqueFd dir;  // with kPinned: an O_PATH descriptor of the directory
  // walk_to_entry with kPinned: the entry's name in `dir`, and an O_PATH,
  // O_NOFOLLOW descriptor of it, never of a symbolic link.
  std::string name;
  UniqueFd entry;
  std::string missing;  // with kAbsent: the first component that does not exist, as walked
  std::string refusal;  // with kRefused: "<path>: <reason>"
  // With kRefused: the system's reason (ENOTDIR, ELOOP, EMFILE, ...), or 0
  // when the walk itself refused (the rule, a link of /proc, a relative path).
  int error = 0;
  // Every directory and link met, in order, "/" first; up to where the walk
  // ended when it did not reach the directory.
  std::vector<WalkStep> steps;
};

// Walks an absolute directory path from "/" as common::PathWalker does
// (common/path_walker.h): one component at a time, nothing followed unseen,
// no link of /proc followed, more than 40 links a loop, a relative path
// refused. Whoever owns a directory on the way may rename or replace what
// is in it at any moment, but not the directory the returned descriptor
// stands for: act through that descriptor, never through the path again.
// `rule`, when given, is asked at every step after "/".
PathWalk walk_directory(std::string_view path, const StepRule& rule = nullptr);

// The same walk to the last component of `path`, following it too while it
// is a symbolic link: the directory that holds what the path names, its
// name there and a descriptor of it. A path that resolves to a directory
// itself ("/", a link to "/srv/") ends with that directory and the name ".".
PathWalk walk_to_entry(std::string_view path, const StepRule& rule = nullptr);

// The rule of safe path walking as systemd has it: a step from a directory
// or link that a user other than root owns may only lead into what that
// same user owns. That user could otherwise swap what lies in it for a link
// into anybody's directory, root's included.
std::optional<std::string> refuse_step_out_of_users_own(const WalkStep& from, const WalkStep& to);

// Why a link of the proc file system on the way is not followed.
inline constexpr std::string_view kProcLinkRefusal =
    "a link of the proc file system into a process's own view of the files, never followed";

}  // namespace common
