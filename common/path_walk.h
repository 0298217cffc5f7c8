#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"

namespace common {

// One directory or symbolic link that a walk met.
struct WalkStep {
  enum class Kind { kDirectory, kLink };
  Kind kind = Kind::kDirectory;
  std::string path;  // as walked, links resolved: "/run/mysqld" for "/var/run/mysqld"
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;  // the permission bits
};

// Decides one step of a walk: why the step from `from` (the directory the
// walk is in, or the link it has just read) to `to` is refused, or "".
using StepRule = std::function<std::string(const WalkStep& from, const WalkStep& to)>;

// What walking a directory path found.
struct PathWalk {
  enum class Outcome {
    kPinned,   // `dir` is the directory
    kAbsent,   // a component does not exist
    kRefused,  // not a directory, a loop, an error, or a step the rule refused
  };
  Outcome outcome = Outcome::kAbsent;
  UniqueFd dir;         // with kPinned: an O_PATH descriptor of the directory
  std::string refusal;  // with kRefused: "<path>: <reason>"
  // Every directory and link met, in order, "/" first; up to where the walk
  // ended when it did not reach the directory.
  std::vector<WalkStep> steps;
};

// Walks a directory path from "/" one component at a time, each opened with
// O_PATH|O_NOFOLLOW and looked at before the next, so that nothing is
// followed unseen: a symbolic link is read through the descriptor of the
// link itself, and its target walked the same way (from "/" again when it
// is absolute). Whoever owns a directory on the way may rename or replace
// what is in it at any moment, but not the directory the returned
// descriptor stands for: act through that descriptor, never through the
// path again. `rule`, when given, is asked at every step after "/".
PathWalk walk_directory(std::string_view path, const StepRule& rule = nullptr);

// The rule of safe path walking as systemd has it: a step from a directory
// or link that a user other than root owns may only lead into what that
// same user owns. That user could otherwise swap what lies in it for a link
// into anybody's directory, root's included.
std::string refuse_step_out_of_users_own(const WalkStep& from, const WalkStep& to);

}  // namespace common
