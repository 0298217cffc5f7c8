#include "common/path_walk.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstring>

#include "common/identity.h"
#include "common/kernel_calls.h"
#include "common/text.h"

namespace common {

namespace {

// As the kernel counts them before giving up with ELOOP.
constexpr int kMaxLinks = 40;

constexpr int kComponentFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

// ---- the walk itself: fixed buffers, kernel calls, no errno ----

bool PathWalker::Text::assign(const char* from, std::size_t length) {
  size = 0;
  text[0] = '\0';
  return append(from, length);
}

bool PathWalker::Text::append(char c) { return append(&c, 1); }

bool PathWalker::Text::append(const char* from, std::size_t length) {
  if (length > kCapacity - size) {
    return false;
  }
  std::memcpy(text + size, from, length);
  size += length;
  text[size] = '\0';
  return true;
}

bool PathWalker::Rest::prepend(const char* from, std::size_t length) {
  if (length + 1 > start) {
    return false;
  }
  start -= length + 1;
  std::memcpy(text + start, from, length);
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
  if (how != End::kPinned && how != End::kFound) {
    set_dir(-1, where_);
  }
  return how;
}

bool PathWalker::take_step(WalkStep::Kind kind, const Text& path, const struct stat& info) {
  const StepView step{kind, path.text, info.st_uid, info.st_gid, info.st_mode & 07777};
  if (check_ != nullptr && !check_(context_, have_previous_ ? &previous_ : nullptr, step)) {
    return false;
  }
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
  set_dir(fd, root);
  struct stat info {};
  if (const int failed = kernel::fstat(fd, &info); failed < 0) {
    return fail(-failed, root);
  }
  if (!take_step(WalkStep::Kind::kDirectory, root, info)) {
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
      if (looked == 0 && where.f_type == PROC_SUPER_MAGIC) {
        return end(End::kProcLink, here_);
      }
      if (++links > kMaxLinks) {
        return fail(ELOOP, here_);
      }
      if (!take_step(WalkStep::Kind::kLink, here_, info)) {
        return end(End::kRefused, here_);
      }
      if (got <= 0) {
        return fail(got < 0 ? static_cast<int>(-got) : ENOENT, here_);
      }
      const auto size = static_cast<std::size_t>(got);
      if (size >= Text::kCapacity || !rest_.prepend(target_.text, size)) {
        return fail(ENAMETOOLONG, here_);
      }
      if (target_.text[0] == '/') {
        if (const End entered = enter_root(); entered != End::kPinned) {
          return entered;
        }
      }
      continue;
    }
    if (last && target == Target::kEntry) {
      entry_ = next;
      return end(End::kFound, here_);
    }
    if (!S_ISDIR(info.st_mode)) {
      kernel::close(next);
      return fail(ENOTDIR, here_);
    }
    if (!take_step(WalkStep::Kind::kDirectory, here_, info)) {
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
  const int self = kernel::open_at(dir_, ".", kComponentFlags);
  if (self < 0) {
    return fail(-self, dir_path_);
  }
  entry_ = self;
  return end(End::kFound, dir_path_);
}

// ---- the same walk, with steps and messages as strings ----

namespace {

struct Collect {
  const StepRule* rule;
  PathWalk* result;
};

WalkStep to_step(const PathWalker::StepView& view) {
  return {view.kind, view.path, view.owner, view.group, view.mode};
}

bool collect_step(void* context, const PathWalker::StepView* from, const PathWalker::StepView& to) {
  auto& collect = *static_cast<Collect*>(context);
  WalkStep step = to_step(to);
  if (from != nullptr && collect.rule != nullptr && *collect.rule) {
    if (std::optional<std::string> why = (*collect.rule)(to_step(*from), step)) {
      collect.result->refusal = std::move(*why);
      return false;
    }
  }
  collect.result->steps.push_back(std::move(step));
  return true;
}

PathWalk run_walk(std::string_view path, const StepRule& rule, PathWalker::Target target) {
  PathWalk result;
  Collect collect{&rule, &result};
  PathWalker walker(collect_step, &collect);
  const std::string whole(path);
  switch (walker.walk(whole.c_str(), whole.size(), target)) {
    case PathWalker::End::kPinned:
      result.outcome = PathWalk::Outcome::kPinned;
      result.dir = UniqueFd(walker.take_dir());
      return result;
    case PathWalker::End::kFound:
      result.outcome = PathWalk::Outcome::kPinned;
      result.dir = UniqueFd(walker.take_dir());
      result.entry = UniqueFd(walker.take_entry());
      result.name = walker.name();
      return result;
    case PathWalker::End::kAbsent:
      result.outcome = PathWalk::Outcome::kAbsent;
      result.missing = walker.where();
      return result;
    case PathWalker::End::kFailed:
      result.error = walker.error();
      result.refusal = describe_error(walker.where(), walker.error());
      break;
    case PathWalker::End::kNotAbsolute:
      result.refusal = describe(whole, "not an absolute path");
      break;
    case PathWalker::End::kProcLink:
      result.refusal = describe(walker.where(),
                                "a link of the proc file system into a process's own view of "
                                "the files, never followed");
      break;
    case PathWalker::End::kRefused:
      break;  // the rule said why
  }
  result.outcome = PathWalk::Outcome::kRefused;
  return result;
}

}  // namespace

PathWalk walk_directory(std::string_view path, const StepRule& rule) {
  return run_walk(path, rule, PathWalker::Target::kDirectory);
}

PathWalk walk_to_entry(std::string_view path, const StepRule& rule) {
  return run_walk(path, rule, PathWalker::Target::kEntry);
}

std::optional<std::string> refuse_step_out_of_users_own(const WalkStep& from, const WalkStep& to) {
  if (from.owner == 0 || from.owner == to.owner) {
    return std::nullopt;
  }
  const char* what = from.kind == WalkStep::Kind::kLink ? "a symbolic link" : "a directory";
  return describe(from.path, std::string(what) + " of " + user_name(from.owner) + " leads into " +
                                 to.path + ", of " + user_name(to.owner));
}

}  // namespace common
