/*
 * Walks an absolute path from "/" one component at a time, opening each relative to the descriptor
 * of the directory before it, so that the kernel follows no link by itself. rest_ holds the
 * components still to come; a link's target is put in front of them and the loop goes on.
 * Directories and links on the way pass through take_step, where the caller's check may stop the
 * walk, and results leave through end or fail, which keep the directory only on success. Texts
 * live in fixed buffers, so too long a path ends with ENAMETOOLONG.
 */
#include "common/path_walker.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>

#include "common/kernel_calls.h"

namespace common {

namespace {

// As the kernel counts them before giving up with ELOOP.
constexpr int kMaxLinks = 40;

// On a link, O_PATH with O_NOFOLLOW opens the link itself instead of failing, and a FIFO or device
// is not really opened, so nothing blocks.
constexpr int kComponentFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

PathWalker::PathWalker(Check check, void* context) : check_(check), context_(context) {}

PathWalker::Text::Text() { text[0] = '\0'; }

PathWalker::Rest::Rest() = default;

int PathWalker::error() const { return error_; }
const char* PathWalker::where() const { return where_.text; }
const char* PathWalker::name() const { return name_.text; }

bool PathWalker::Text::assign(const char* from, std::size_t length) {
  size = 0;
  text[0] = '\0';
  return append(from, length);
}

bool PathWalker::Text::append(char c) { return append(&c, 1); }

bool PathWalker::Text::append(const char* from, std::size_t length) {
  // size is at most kCapacity, so the subtraction cannot wrap.
  if (length > kCapacity - size) {
    return false;
  }
  __builtin_memcpy(text + size, from, length);
  size += length;
  text[size] = '\0';
  return true;
}

bool PathWalker::Rest::prepend(const char* from, std::size_t length) {
  // The text fills the buffer from its end. With "c/" left, prepending "x/y" gives "x/y/c/"; the
  // added slash, the extra byte here, keeps the two apart.
  if (length + 1 > start) {
    return false;
  }
  start -= length + 1;
  __builtin_memcpy(text + start, from, length);
  text[start + length] = '/';
  return true;
}

bool PathWalker::Rest::pop(Text& name) {
  while (start < kCapacity) {
    std::size_t end = start;
    while (end < kCapacity && text[end] != '/') {
      ++end;
    }
    const std::size_t length = end - start;
    const char* component = text + start;
    start = end < kCapacity ? end + 1 : end;
    if (length == 0 || (length == 1 && component[0] == '.')) {
      continue;
    }
    // A component longer than a name can be fails at its open: kept whole
    // up to the buffer's size.
    return name.assign(component, length) || name.assign(component, Text::kCapacity);
  }
  return false;
}

// Skips what pop would skip: after "d", a rest of "/./" is nothing more, so "d" is the last
// component; ".." does count.
bool PathWalker::Rest::has_more() const {
  for (std::size_t at = start; at < kCapacity;) {
    std::size_t end = at;
    while (end < kCapacity && text[end] != '/') {
      ++end;
    }
    const std::size_t length = end - at;
    if (length > 1 || (length == 1 && text[at] != '.')) {
      return true;
    }
    at = end + 1;
  }
  return false;
}

PathWalker::~PathWalker() {
  if (dir_ >= 0) {
    kernel::close(dir_);
  }
  if (entry_ >= 0) {
    kernel::close(entry_);
  }
}

int PathWalker::take_dir() {
  const int fd = dir_;
  dir_ = -1;
  return fd;
}

int PathWalker::take_entry() {
  const int fd = entry_;
  entry_ = -1;
  return fd;
}

void PathWalker::set_dir(int fd, const Text& path) {
  if (dir_ >= 0) {
    kernel::close(dir_);
  }
  dir_ = fd;
  dir_path_ = path;
}

// The path of `name` within the directory walked as `dir`; ".." is its
// parent as walked.
bool PathWalker::join(const Text& dir, const Text& name, Text& into) const {
  if (name.size == 2 && name.text[0] == '.' && name.text[1] == '.') {
    std::size_t slash = dir.size;
    while (slash > 0 && dir.text[slash - 1] != '/') {
      --slash;
    }
    // "/a/b" -> "/a", "/a" -> "/", "/" -> "/"
    const std::size_t length = slash > 1 ? slash - 1 : 1;
    return into.assign(dir.text, length);
  }
  const bool at_root = dir.size == 1;
  return into.assign(dir.text, dir.size) && (at_root || into.append('/')) &&
         into.append(name.text, name.size);
}

PathWalker::End PathWalker::fail(int error, const Text& at) {
  error_ = error;
  return end(End::kFailed, at);
}

PathWalker::End PathWalker::end(End how, const Text& at) {
  where_ = at;
  // Closes the directory on any end but success, so callers of end need not.
  if (how != End::kPinned && how != End::kFound) {
    set_dir(-1, where_);
  }
  return how;
}

bool PathWalker::take_step(StepKind kind, const Text& path, const struct stat& info) {
  const StepView step{kind, path.text, info.st_uid, info.st_gid, info.st_mode & 07777};
  if (check_ != nullptr && !check_(context_, have_previous_ ? &previous_ : nullptr, step)) {
    return false;
  }
  // `path` is a buffer that the walk reuses, so the previous step needs a copy of its own to point
  // at.
  previous_path_ = path;
  previous_ = step;
  previous_.path = previous_path_.text;
  have_previous_ = true;
  return true;
}

// "/" as the next step: the first one, or where an absolute link leads.
PathWalker::End PathWalker::enter_root() {
  Text root;
  root.assign("/", 1);
  const int fd = kernel::open_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return fail(-fd, root);
  }
  // Handed to dir_ before the checks below, so that end closes it if one fails.
  set_dir(fd, root);
  struct stat info {};
  if (const int failed = kernel::fstat(fd, &info); failed < 0) {
    return fail(-failed, root);
  }
  if (!take_step(StepKind::kDirectory, root, info)) {
    return end(End::kRefused, root);
  }
  return End::kPinned;
}

PathWalker::End PathWalker::walk(const char* path, std::size_t length, Target target) {
  Text whole;
  if (!whole.assign(path, length)) {
    whole.assign(path, Text::kCapacity);
    return fail(ENAMETOOLONG, whole);
  }
  if (length == 0 || path[0] != '/') {
    return end(End::kNotAbsolute, whole);
  }
  rest_.start = Rest::kCapacity;
  rest_.prepend(path, length);
  if (const End entered = enter_root(); entered != End::kPinned) {
    return entered;
  }
  int links = 0;
  while (rest_.pop(name_)) {
    const bool last = !rest_.has_more();
    if (!join(dir_path_, name_, here_)) {
      return fail(ENAMETOOLONG, dir_path_);
    }
    const int next = kernel::open_at(dir_, name_.text, kComponentFlags);
    if (next == -ENOENT) {
      return end(End::kAbsent, here_);
    }
    if (next < 0) {
      return fail(-next, here_);
    }
    struct stat info {};
    if (const int failed = kernel::fstat(next, &info); failed < 0) {
      kernel::close(next);
      return fail(-failed, here_);
    }
    if (S_ISLNK(info.st_mode)) {
      struct statfs where {};
      const int looked = kernel::fstatfs(next, &where);
      const long got = looked < 0 ? looked : kernel::read_link(next, target_.text, Text::kCapacity);
      kernel::close(next);
      // Comes before the count, the rule and any use of the target, so a link of /proc ends the
      // walk whoever owns it.
      if (looked == 0 && where.f_type == PROC_SUPER_MAGIC) {
        return end(End::kProcLink, here_);
      }
      // The 40th link still passes, the 41st fails.
      if (++links > kMaxLinks) {
        return fail(ELOOP, here_);
      }
      // Asked before the result of read_link is looked at, so a refusal by the rule goes first.
      if (!take_step(StepKind::kLink, here_, info)) {
        return end(End::kRefused, here_);
      }
      if (got <= 0) {
        return fail(got < 0 ? static_cast<int>(-got) : ENOENT, here_);
      }
      const auto size = static_cast<std::size_t>(got);
      // A target that fills the buffer may have been cut short, so it counts as too long.
      if (size >= Text::kCapacity || !rest_.prepend(target_.text, size)) {
        return fail(ENAMETOOLONG, here_);
      }
      // An absolute target starts again at "/", itself a step from the link; a relative one goes
      // on from dir_, which is still the link's directory.
      if (target_.text[0] == '/') {
        if (const End entered = enter_root(); entered != End::kPinned) {
          return entered;
        }
      }
      continue;
    }
    // The check is not asked about the entry: it has seen the directories and links up to it.
    // name_ and dir_ stay as they are for the caller to take.
    if (last && target == Target::kEntry) {
      entry_ = next;
      return end(End::kFound, here_);
    }
    if (!S_ISDIR(info.st_mode)) {
      kernel::close(next);
      return fail(ENOTDIR, here_);
    }
    if (!take_step(StepKind::kDirectory, here_, info)) {
      kernel::close(next);
      return end(End::kRefused, here_);
    }
    set_dir(next, here_);
  }
  if (target == Target::kDirectory) {
    return end(End::kPinned, dir_path_);
  }
  // The path names a directory itself: the entry is "." in it.
  name_.assign(".", 1);
  // A second descriptor rather than dir_ again, as each is closed or taken on its own.
  const int self = kernel::open_at(dir_, ".", kComponentFlags);
  if (self < 0) {
    return fail(-self, dir_path_);
  }
  entry_ = self;
  return end(End::kFound, dir_path_);
}

}  // namespace common
