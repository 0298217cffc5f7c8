#pragma once

#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace pcapcycle {

// Whether root may hand a directory path to a command that deletes files in
// it. The path is walked from "/" one component at a time, never following a
// symbolic link by accident: a link is followed only when the directory that
// holds it is owned by root and writable by nobody else (a root-made
// "/home -> /srv/home" keeps working), and its target is then walked by the
// same rule. A link anywhere else on the way, made by whoever owns that
// directory, could send root's `rm` or `find -delete` into any directory of
// the host; it is refused, and so is a component that is not a directory.
struct TrustedDirectory {
  common::UniqueFd fd;  // O_PATH descriptor of the directory, when it exists and may be trusted
  std::string problem;  // "<component>: <reason>" when it may not be trusted; fd is then invalid
};
// A path that does not exist yields neither fd nor problem: there is nothing
// on the way to follow, and the command that uses it says what is missing.
TrustedDirectory open_trusted_directory(std::string_view path);

// Just the problem, "" when there is none.
std::string distrust_directory(std::string_view path);

// Whether `path` names a directory, following links.
bool is_directory(std::string_view path);

// Removes file `name` from directory `dir` after the walk above, through the
// descriptor it yields (so that what was checked is where it is removed).
struct Removal {
  enum class Outcome { kRemoved, kAbsent, kFailed };
  Outcome outcome;
  std::string detail;  // with kFailed: the problem, or the system's reason
};
Removal remove_from_trusted_directory(std::string_view dir, std::string_view name);

}  // namespace pcapcycle
