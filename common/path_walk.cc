#include "common/path_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>

#include "common/identity.h"
#include "common/text.h"

namespace common {

namespace {

// As the kernel counts them before giving up with ELOOP.
constexpr int kMaxLinks = 40;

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

// The path of `name` within the directory walked as `dir_path`.
std::string join(const std::string& dir_path, const std::string& name) {
  if (name == "..") {
    const auto slash = dir_path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : dir_path.substr(0, slash);
  }
  return dir_path == "/" ? "/" + name : dir_path + "/" + name;
}

std::string read_link(int link_fd) {
  std::string target(PATH_MAX, '\0');
  // An O_PATH descriptor of the link itself, with an empty path: the link
  // that was looked at, not whatever the name holds by now.
  const ssize_t length = ::readlinkat(link_fd, "", target.data(), target.size());
  target.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return target;
}

class Walk {
 public:
  explicit Walk(const StepRule& rule) : rule_(rule) {}

  PathWalk run(std::string_view path) {
    std::deque<std::string> rest = components(path);
    if (!enter_root()) {
      return std::move(result_);
    }
    int links = 0;
    while (!rest.empty()) {
      const std::string name = std::move(rest.front());
      rest.pop_front();
      const std::string here = join(dir_path_, name);
      UniqueFd next(::openat(dir_.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!next.valid()) {
        if (errno == ENOENT) {
          result_.outcome = PathWalk::Outcome::kAbsent;
          return std::move(result_);
        }
        return refused(describe_error(here, errno));
      }
      struct stat info {};
      if (::fstat(next.get(), &info) != 0) {
        return refused(describe_error(here, errno));
      }
      if (S_ISLNK(info.st_mode)) {
        if (++links > kMaxLinks) {
          return refused(describe_error(here, ELOOP));
        }
        if (!take_step(WalkStep::Kind::kLink, here, info)) {
          return std::move(result_);
        }
        const std::string target = read_link(next.get());
        if (target.empty()) {
          return refused(describe_error(here, errno));
        }
        const std::deque<std::string> followed = components(target);
        rest.insert(rest.begin(), followed.begin(), followed.end());
        if (target.front() == '/' && !enter_root()) {
          return std::move(result_);
        }
        continue;
      }
      if (!S_ISDIR(info.st_mode)) {
        return refused(describe_error(here, ENOTDIR));
      }
      if (!take_step(WalkStep::Kind::kDirectory, here, info)) {
        return std::move(result_);
      }
      dir_ = std::move(next);
      dir_path_ = here;
    }
    result_.outcome = PathWalk::Outcome::kPinned;
    result_.dir = std::move(dir_);
    return std::move(result_);
  }

 private:
  // "/" as the next step: the first one, or where an absolute link leads.
  bool enter_root() {
    dir_ = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (!dir_.valid() || ::fstat(dir_.get(), &info) != 0) {
      refuse(describe_error("/", errno));
      return false;
    }
    dir_path_ = "/";
    return take_step(WalkStep::Kind::kDirectory, "/", info);
  }

  // Notes the step, unless the rule refuses it.
  bool take_step(WalkStep::Kind kind, const std::string& path, const struct stat& info) {
    WalkStep step{kind, path, info.st_uid, info.st_gid, info.st_mode & 07777};
    if (rule_ && !result_.steps.empty()) {
      if (std::string why = rule_(result_.steps.back(), step); !why.empty()) {
        refuse(std::move(why));
        return false;
      }
    }
    result_.steps.push_back(std::move(step));
    return true;
  }

  void refuse(std::string why) {
    result_.outcome = PathWalk::Outcome::kRefused;
    result_.refusal = std::move(why);
  }

  PathWalk refused(std::string why) {
    refuse(std::move(why));
    return std::move(result_);
  }

  const StepRule& rule_;
  PathWalk result_;
  UniqueFd dir_;
  std::string dir_path_;
};

}  // namespace

PathWalk walk_directory(std::string_view path, const StepRule& rule) {
  return Walk(rule).run(path);
}

std::string refuse_step_out_of_users_own(const WalkStep& from, const WalkStep& to) {
  if (from.owner == 0 || from.owner == to.owner) {
    return "";
  }
  const char* what = from.kind == WalkStep::Kind::kLink ? "a symbolic link" : "a directory";
  return describe(from.path, std::string(what) + " of " + user_name(from.owner) + " leads into " +
                                 to.path + ", of " + user_name(to.owner));
}

}  // namespace common
