#pragma once

// The path walk itself, for code that may use no heap and no errno: a
// bounded helper sharing our memory (common/bounded_helper.h) runs it, and
// so does everything else, through common/path_walk.h. It makes its system
// calls through common/kernel_calls.h and keeps its paths in fixed
// buffers. Part of the helpers' raw layer: it includes nothing else of the
// project, and calls nothing of the C library (scripts/check).

#include <linux/limits.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace common {

// What a step of a walk is: into a directory, or a symbolic link read.
enum class StepKind { kDirectory, kLink };

// Walks an absolute path from "/" one component at a time, each opened with
// O_PATH|O_NOFOLLOW by its name in the directory before (plain openat:
// a single name, not followed, needs nothing of openat2) and looked at
// before the next, so that nothing is followed unseen. A symbolic link is
// read through the descriptor of the link itself, and its target walked
// the same way (from "/" again when it is absolute). A link of the proc
// file system (/proc/<pid>/root, /proc/self/fd/3: the kernel's "magic"
// links into another process's view of the files) is never followed: the
// walk looks at the file system of every link it meets and refuses those
// of /proc itself. More than 40 links are a loop (ELOOP), as the kernel
// counts. A relative path is refused: it would be walked from wherever the
// caller happens to be.
class PathWalker {
 public:
  // How a step looks to a check: valid during the call only.
  struct StepView {
    StepKind kind;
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
  PathWalker(Check check, void* context);
  ~PathWalker();
  PathWalker(const PathWalker&) = delete;
  PathWalker& operator=(const PathWalker&) = delete;

  End walk(const char* path, std::size_t length, Target target);

  // The descriptors the walk ended with, for the caller to close.
  int take_dir();
  int take_entry();
  [[nodiscard]] int error() const;
  [[nodiscard]] const char* where() const;
  [[nodiscard]] const char* name() const;

 private:
  // A NUL-terminated path of bounded length. Not cleared beyond what is
  // used: a walk then touches a page of each buffer, not every page. (Its
  // constructors, and Rest's, are out of line, so that no build emits a
  // weak copy of them: see scripts/check.)
  struct Text {
    static constexpr std::size_t kCapacity = PATH_MAX;
    Text();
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
    Rest();
    char text[kCapacity];
    std::size_t start = kCapacity;
    bool prepend(const char* from, std::size_t length);
    // The next component, skipping empty ones and "."; false when none is left.
    bool pop(Text& name);
    [[nodiscard]] bool has_more() const;
  };

  End enter_root();
  // Notes a step unless the check refuses it.
  bool take_step(StepKind kind, const Text& path, const struct stat& info);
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
