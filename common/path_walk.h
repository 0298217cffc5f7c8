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

// Walks an absolute directory path from "/" one component at a time, each
// opened with O_PATH|O_NOFOLLOW (openat2 with RESOLVE_NO_MAGICLINKS) and
// looked at before the next, so that nothing is followed unseen: a symbolic
// link is read through the descriptor of the link itself, and its target
// walked the same way (from "/" again when it is absolute). A link of the
// proc file system (/proc/<pid>/root, /proc/self/fd/3: the kernel's
// "magic" links into another process's view of the files) is never
// followed, and more than 40 links are a loop (ELOOP), as the kernel
// counts. A relative path is refused: it would be walked from wherever the
// caller happens to be. Whoever owns a directory on the way may rename or
// replace what is in it at any moment, but not the directory the returned
// descriptor stands for: act through that descriptor, never through the
// path again. `rule`, when given, is asked at every step after "/".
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

// The walk itself, for what may use no heap and no errno: it makes its
// system calls through common/kernel_calls.h and keeps its paths in fixed
// buffers (a process that shares our memory runs it: pidwarden's alarm
// writer). The functions above are it, with the steps and messages made
// into strings.
class PathWalker {
 public:
  // How a step looks to a check: valid during the call only.
  struct StepView {
    WalkStep::Kind kind;
    const char* path;
    uid_t owner;
    gid_t group;
    mode_t mode;
  };
  // Whether the step from `from` (nullptr for "/" at the start) to `to` may
  // be taken; a check that refuses keeps its own reason.
  using Check = bool (*)(void* context, const StepView* from, const StepView& to);

  enum class Target { kDirectory, kEntry };
  enum class End {
    kPinned,       // kDirectory: take_dir() is the directory
    kFound,        // kEntry: take_dir() holds name(), take_entry() is it
    kAbsent,       // where() does not exist
    kFailed,       // error() at where(): ENOTDIR, ELOOP, ENAMETOOLONG, EMFILE, ...
    kNotAbsolute,  // the path does not start with "/"
    kProcLink,     // where() is a link of the proc file system
    kRefused,      // the check refused the step to where()
  };

  // The buffers are filled as they are used, never cleared beforehand.
  // cppcheck-suppress uninitMemberVar
  PathWalker(Check check, void* context) : check_(check), context_(context) {}
  ~PathWalker();
  PathWalker(const PathWalker&) = delete;
  PathWalker& operator=(const PathWalker&) = delete;

  End walk(const char* path, std::size_t length, Target target);

  // The descriptors the walk ended with, for the caller to close.
  int take_dir();
  int take_entry();
  [[nodiscard]] int error() const { return error_; }
  [[nodiscard]] const char* where() const { return where_.text; }
  [[nodiscard]] const char* name() const { return name_.text; }

 private:
  // A NUL-terminated path of bounded length. Not cleared beyond what is
  // used: a walk then touches a page of each buffer, not every page.
  struct Text {
    static constexpr std::size_t kCapacity = PATH_MAX;
    Text() { text[0] = '\0'; }
    char text[kCapacity + 1];
    std::size_t size = 0;
    bool assign(const char* from, std::size_t length);
    bool append(char c);
    bool append(const char* from, std::size_t length);
  };
  // The components still to walk, kept at the end of the buffer so that a
  // link's target is put before them without moving them.
  struct Rest {
    static constexpr std::size_t kCapacity = std::size_t{2} * PATH_MAX;
    char text[kCapacity];
    std::size_t start = kCapacity;
    bool prepend(const char* from, std::size_t length);
    // The next component, skipping empty ones and "."; false when none is left.
    bool pop(Text& name);
    [[nodiscard]] bool has_more() const;
  };

  End enter_root();
  // Notes a step unless the check refuses it.
  bool take_step(WalkStep::Kind kind, const Text& path, const struct stat& info);
  End fail(int error, const Text& at);
  End end(End how, const Text& at);
  bool join(const Text& dir, const Text& name, Text& into) const;
  void set_dir(int fd, const Text& path);

  Check check_;
  void* context_;
  int dir_ = -1;
  int entry_ = -1;
  int error_ = 0;
  Text dir_path_;
  Text here_;
  Text name_;
  Text where_;
  Text target_;
  Rest rest_;
  bool have_previous_ = false;
  StepView previous_{};
  Text previous_path_;
};

}  // namespace common
