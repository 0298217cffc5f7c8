#include "pcapcycle/recorder_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "common/identity.h"
#include "common/text.h"
#include "pcapcycle/pcap_end.h"

namespace pcapcycle {

namespace {

// A non-root owner met on the way, and where first.
struct OwnerMet {
  uid_t uid;
  std::string path;
};

void note_owners(const common::PathWalk& walk, std::vector<OwnerMet>& owners) {
  for (const common::WalkStep& step : walk.steps) {
    const bool known = std::any_of(owners.begin(), owners.end(), [&step](const OwnerMet& owner) {
      return owner.uid == step.owner;
    });
    if (step.owner != 0 && !known) {
      owners.push_back({step.owner, step.path});
    }
  }
}

bool pinned(const common::PathWalk& walk) {
  return walk.outcome == common::PathWalk::Outcome::kPinned;
}

std::string two_users(const OwnerMet& first, uid_t second, const std::string& second_path) {
  return "two users besides root own the way to the recorder's directories: " +
         common::user_name(first.uid) + " owns " + first.path + ", " + common::user_name(second) +
         " owns " + second_path;
}

// The ACL of the directory at `step`, in the kernel's form, read through a
// descriptor that a walk of its own pins (through root's and that
// directory owner's steps only, to a directory of the same owner and mode),
// never by name: "" when it has none; nothing when it cannot be told.
std::optional<std::string> acl_of(const common::WalkStep& step) {
  const uid_t owner = step.owner;
  const common::PathWalk again =
      common::walk_directory(step.path,
                             [owner](const common::WalkStep& /*from*/,
                                     const common::WalkStep& to) -> std::optional<std::string> {
                               if (to.owner != 0 && to.owner != owner) {
                                 return "another user's";
                               }
                               return std::nullopt;
                             });
  struct stat info {};
  if (again.outcome != common::PathWalk::Outcome::kPinned || ::fstat(again.dir.get(), &info) != 0 ||
      info.st_uid != step.owner || (info.st_mode & 07777) != step.mode) {
    return std::nullopt;
  }
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(again.dir.get());
  std::string acl(4096, '\0');
  const ssize_t got =
      ::getxattr(by_descriptor.c_str(), "system.posix_acl_access", acl.data(), acl.size());
  if (got < 0) {
    return errno == ENODATA || errno == EOPNOTSUPP ? std::optional<std::string>("") : std::nullopt;
  }
  acl.resize(static_cast<std::size_t>(got));
  return acl;
}

}  // namespace

std::optional<std::string> writers_by_acl(std::string_view acl) {
  // The kernel's form: version 2 (4 bytes), then each entry's tag and
  // permission (2 bytes each) and id (4 bytes), little-endian.
  constexpr std::size_t kHeader = 4;
  constexpr std::size_t kEntry = 8;
  const auto number = [acl](std::size_t at, std::size_t bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
      value |= std::uint32_t{static_cast<unsigned char>(acl[at + i])} << (8 * i);
    }
    return value;
  };
  if (acl.size() < kHeader || number(0, 4) != 2 || (acl.size() - kHeader) % kEntry != 0) {
    return std::nullopt;
  }
  constexpr std::uint32_t kGroupObject = 0x04;
  constexpr std::uint32_t kUser = 0x02;
  constexpr std::uint32_t kGroup = 0x08;
  constexpr std::uint32_t kWrite = 0x02;
  std::vector<std::string> writers;
  for (std::size_t at = kHeader; at < acl.size(); at += kEntry) {
    const std::uint32_t tag = number(at, 2);
    if ((number(at + 2, 2) & kWrite) == 0) {
      continue;
    }
    const auto id = number(at + 4, 4);
    if (tag == kGroupObject) {
      writers.insert(writers.begin(), "its group");
    } else if (tag == kUser) {
      writers.push_back(common::user_name(id));
    } else if (tag == kGroup) {
      writers.push_back("the group " + common::group_name(id));
    }
  }
  std::string who;
  for (const std::string& writer : writers) {
    who += (who.empty() ? "" : " and ") + writer;
  }
  return who;
}

namespace {

// Who besides its owner can write a directory whose group bits allow it:
// its group; with an ACL, whose mask those bits then are, whom the ACL's
// entries let write.
std::string who_can_write(const common::WalkStep& step) {
  const std::optional<std::string> acl = acl_of(step);
  if (acl && acl->empty()) {
    return "its group can write";
  }
  const std::optional<std::string> writers = acl ? writers_by_acl(*acl) : std::nullopt;
  if (!writers) {
    return "its group (or a user or group its ACL names) can write";
  }
  if (writers->empty()) {
    return "its ACL's mask lets the users and groups it names write (though none of them now "
           "may)";
  }
  return *writers + " can write through its ACL";
}

// A directory that its group or others can write, but for a sticky one of
// root's, such as /tmp: others may add names there but not rename or remove
// root's, and a name they add is theirs, which the owners' rule refuses.
std::optional<std::string> open_to_planted_links(const common::WalkStep& step) {
  if (step.kind == common::WalkStep::Kind::kLink) {
    return std::nullopt;  // a link's own mode means nothing
  }
  if ((step.mode & S_ISVTX) != 0 && step.owner == 0) {
    return std::nullopt;
  }
  if ((step.mode & S_IWOTH) != 0) {
    return common::describe(step.path,
                            "a directory that others can write, where they could plant links");
  }
  if ((step.mode & S_IWGRP) != 0) {
    return common::describe(
        step.path, "a directory that " + who_can_write(step) + ", where others could plant links");
  }
  return std::nullopt;
}

// The walks' own rule, once more over the way to the final directory
// (which has its own, stricter one): whatever walks are handed in, nothing
// on them is open to planted links.
std::optional<std::string> open_to_planted_links(const common::PathWalk& walk) {
  const std::size_t end = pinned(walk) ? walk.steps.size() - 1 : walk.steps.size();
  for (std::size_t i = 1; i < end; ++i) {
    if (std::optional<std::string> why = open_to_planted_links(walk.steps[i])) {
      return why;
    }
  }
  return std::nullopt;
}

// Root acts in the final directories itself: each must be the tree user's,
// not root's (or anyone's) reached through one of the user's links. Said by
// the user's own step that led there, when this walk met one.
std::optional<std::string> final_directory_not_the_users(const common::PathWalk& walk,
                                                         const OwnerMet& user,
                                                         bool only_past_the_users) {
  if (!pinned(walk) || walk.steps.back().owner == user.uid) {
    return std::nullopt;
  }
  const common::WalkStep& last = walk.steps.back();
  const std::string whose =
      "a directory of " + common::user_name(last.owner) + ", not of " + common::user_name(user.uid);
  const auto users =
      std::find_if(walk.steps.rbegin(), walk.steps.rend(),
                   [&user](const common::WalkStep& step) { return step.owner == user.uid; });
  if (users != walk.steps.rend()) {
    const char* what = users->kind == common::WalkStep::Kind::kLink ? "symbolic link" : "directory";
    return common::describe(last.path,
                            whose + ", whose " + what + " " + users->path + " leads to it");
  }
  if (only_past_the_users) {
    return std::nullopt;
  }
  return common::describe(
      last.path, whose + ", who owns " + user.path + " on the way to the recorder's directories");
}

// A final directory is where the coming capture and archive names lie:
// only its owner may add names there.
std::optional<std::string> final_directory_open_to_others(const common::PathWalk& walk) {
  if (!pinned(walk)) {
    return std::nullopt;
  }
  const common::WalkStep& last = walk.steps.back();
  if ((last.mode & S_IWOTH) != 0) {
    return common::describe(last.path,
                            "a directory that others can write (sticky or not), where they "
                            "could plant files at the coming names");
  }
  if ((last.mode & S_IWGRP) != 0) {
    return common::describe(last.path, "a directory that " + who_can_write(last) +
                                           " (sticky or not), where others could plant files at "
                                           "the coming names");
  }
  return std::nullopt;
}

// The deepest directory that `uid` owns on the way to the captures, else to
// the archives.
const common::WalkStep* users_deepest_directory(uid_t uid, const common::PathWalk& captures,
                                                const common::PathWalk& archives) {
  for (const common::PathWalk* walk : {&captures, &archives}) {
    const auto deepest =
        std::find_if(walk->steps.rbegin(), walk->steps.rend(), [uid](const common::WalkStep& step) {
          return step.owner == uid && step.kind == common::WalkStep::Kind::kDirectory;
        });
    if (deepest != walk->steps.rend()) {
      return &*deepest;
    }
  }
  return nullptr;
}

std::string without_trailing_slash(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  return std::string(path);
}

// For a walk that found no directory: the first component of `path` that is
// missing, when the walk went the path's own way; else the whole path.
std::optional<std::string> first_missing(const common::PathWalk& walk, std::string_view path) {
  if (walk.outcome != common::PathWalk::Outcome::kAbsent) {
    return std::nullopt;
  }
  const std::string whole = without_trailing_slash(path);
  if (walk.steps.empty()) {
    return whole;
  }
  const std::string& reached = walk.steps.back().path;
  const std::string prefix = reached == "/" ? "/" : reached + "/";
  if (!whole.starts_with(prefix) || whole.size() == prefix.size()) {
    return whole;
  }
  const std::size_t end = whole.find('/', prefix.size());
  return whole.substr(0, end);
}

// What stands at a name in a pinned directory, opened for reading only when
// it is a regular file: looked at first without following a link, so that
// no FIFO, device or link is ever opened, then opened without blocking (a
// lease held on it) and checked to be the file looked at.
struct Looked {
  enum class Seen { kRegular, kAbsent, kOther, kError, kReplaced };
  Seen seen = Seen::kAbsent;
  common::UniqueFd fd;  // with kRegular
  struct stat info {};  // with kRegular and kOther
  int error = 0;        // with kError
};

Looked look_at(int dir, std::string_view name, bool open_it) {
  Looked looked;
  const std::string entry(name);
  if (::fstatat(dir, entry.c_str(), &looked.info, AT_SYMLINK_NOFOLLOW) != 0) {
    looked.error = errno;
    looked.seen = errno == ENOENT ? Looked::Seen::kAbsent : Looked::Seen::kError;
    return looked;
  }
  if (!S_ISREG(looked.info.st_mode)) {
    looked.seen = Looked::Seen::kOther;
    return looked;
  }
  looked.seen = Looked::Seen::kRegular;
  if (!open_it) {
    return looked;
  }
  looked.fd = common::UniqueFd(
      ::openat(dir, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  // By a link, by nothing or by another file since it was looked at.
  const bool opened_it = looked.fd.valid() && ::fstat(looked.fd.get(), &opened) == 0;
  const int error = opened_it ? 0 : errno;
  if (error == ELOOP || error == ENOENT ||
      (opened_it && (opened.st_dev != looked.info.st_dev || opened.st_ino != looked.info.st_ino))) {
    looked.seen = Looked::Seen::kReplaced;
  } else if (!opened_it) {
    looked.error = error;
    looked.seen = Looked::Seen::kError;
  } else {
    looked.info = opened;
  }
  return looked;
}

// Why a file could not be opened: a lease makes an open that may not block
// fail with EWOULDBLOCK.
std::string open_failure(int error) {
  if (error == EWOULDBLOCK) {
    return "cannot be opened without waiting: a lease is held on it";
  }
  return std::string("cannot be opened: ") + std::strerror(error);
}

std::string what_the_end_says(const PcapEnd& end) {
  switch (end.kind) {
    case PcapEnd::Kind::kWhole:
      break;
    case PcapEnd::Kind::kNoPacket:
      return "the capture file holds no packet, only its header";
    case PcapEnd::Kind::kCutInHeader:
      return "the capture file ends part-way through its header";
    case PcapEnd::Kind::kCutInRecord:
      return "the capture file ends part-way through a packet: a write failed (a full disk?), "
             "and tcpdump wrote nothing after it";
    case PcapEnd::Kind::kNotPcap:
      return "the capture file is not in pcap format";
    case PcapEnd::Kind::kUnreadable:
      return std::string("the capture file cannot be read: ") + std::strerror(end.error);
  }
  return "";
}

std::optional<std::string> first_of(std::initializer_list<std::optional<std::string>> problems) {
  const auto found =
      std::find_if(problems.begin(), problems.end(),
                   [](const std::optional<std::string>& problem) { return problem.has_value(); });
  return found != problems.end() ? *found : std::nullopt;
}

std::optional<std::string> owned_by_different_users(const common::PathWalk& captures,
                                                    const common::PathWalk& archives) {
  if (!pinned(captures) || !pinned(archives) ||
      captures.steps.back().owner == archives.steps.back().owner) {
    return std::nullopt;
  }
  return captures.steps.back().path + " belongs to " +
         common::user_name(captures.steps.back().owner) + ", " + archives.steps.back().path +
         " to " + common::user_name(archives.steps.back().owner);
}

// The final directories, where root acts itself: the tree user's (`user`,
// or root when nullptr), both of one owner, and only that owner's to write
// in. The user's own step that led to one of root's says the most, so it is
// looked for first.
std::optional<std::string> final_directories_problem(const common::PathWalk& captures,
                                                     const common::PathWalk& archives,
                                                     const OwnerMet* user) {
  const auto not_the_users = [user](const common::PathWalk& walk, bool only_past_the_users) {
    return user == nullptr ? std::nullopt
                           : final_directory_not_the_users(walk, *user, only_past_the_users);
  };
  return first_of({not_the_users(captures, true), not_the_users(archives, true),
                   owned_by_different_users(captures, archives), not_the_users(captures, false),
                   not_the_users(archives, false), final_directory_open_to_others(captures),
                   final_directory_open_to_others(archives)});
}

TreeOwner refused_tree(std::string why) {
  TreeOwner owner;
  owner.refusal = std::move(why);
  return owner;
}

Pin refused_pin(std::string why) {
  Pin pin;
  pin.refusal = std::move(why);
  return pin;
}

}  // namespace

std::optional<std::string> RecorderWalkRule::operator()(const common::WalkStep& /*from*/,
                                                        const common::WalkStep& to) {
  if (to.owner != 0) {
    if (!user_) {
      user_ = UserMet{to.owner, to.path};
    } else if (user_->uid != to.owner) {
      return two_users({user_->uid, user_->path}, to.owner, to.path);
    }
  }
  return open_to_planted_links(to);
}

common::StepRule RecorderWalkRule::as_step_rule() {
  return [this](const common::WalkStep& from, const common::WalkStep& to) {
    return (*this)(from, to);
  };
}

TreeOwner owner_of_tree(const common::PathWalk& captures, const common::PathWalk& archives) {
  for (const common::PathWalk* walk : {&captures, &archives}) {
    if (walk->outcome == common::PathWalk::Outcome::kRefused) {
      return refused_tree(walk->refusal);
    }
    if (auto why = open_to_planted_links(*walk)) {
      return refused_tree(std::move(*why));
    }
  }
  std::vector<OwnerMet> owners;
  note_owners(captures, owners);
  note_owners(archives, owners);
  if (owners.size() > 1) {
    return refused_tree(two_users(owners[0], owners[1].uid, owners[1].path));
  }
  const OwnerMet* user = owners.empty() ? nullptr : &owners[0];
  if (auto why = final_directories_problem(captures, archives, user)) {
    return refused_tree(std::move(*why));
  }
  TreeOwner found;
  if (user == nullptr) {
    return found;
  }
  found.user = user->uid;
  if (const common::WalkStep* deepest = users_deepest_directory(user->uid, captures, archives)) {
    found.group = deepest->group;
    found.group_from = deepest->path;
  }
  return found;
}

std::optional<std::string> refuse_group_without_entry(const TreeOwner& owner) {
  if (!owner.user || common::is_ordinary_group(owner.group)) {
    return std::nullopt;
  }
  return common::describe(
      owner.group_from.empty() ? "the recorder's tree" : owner.group_from,
      "its owner, " + common::user_name(*owner.user) + ", has no passwd entry, and its group, " +
          common::group_name(owner.group) +
          ", is no ordinary group (1000 to 59999) for the commands to run with");
}

Pin PinnedTree::pin(const RecorderPlan& plan) {
  capture_dir_path_ = plan.capture_dir;
  archive_dir_path_ = plan.archive_dir;
  RecorderWalkRule rule;
  common::PathWalk captures = common::walk_directory(plan.capture_dir, rule.as_step_rule());
  common::PathWalk archives = common::walk_directory(plan.archive_dir, rule.as_step_rule());
  const TreeOwner found = owner_of_tree(captures, archives);
  if (found.refusal) {
    return refused_pin(*found.refusal);
  }
  if (found.user) {
    std::optional<common::Account> account = common::account_of(*found.user);
    if (!account) {
      if (auto refusal = refuse_group_without_entry(found)) {
        return refused_pin(std::move(*refusal));
      }
      account = common::account_without_entry(*found.user, found.group);
    }
    std::vector<std::string> environment = common::login_environment(*account, environ);
    owner_ = Owner{std::move(account->identity), std::move(environment)};
  }
  pinned_ = true;
  captures_ = std::move(captures.dir);
  archives_ = std::move(archives.dir);
  return {std::nullopt, first_missing(captures, plan.capture_dir),
          first_missing(archives, plan.archive_dir)};
}

const Owner* PinnedTree::owner() const { return owner_ ? &*owner_ : nullptr; }

uid_t PinnedTree::commands_uid() const { return owner_ ? owner_->identity.uid : 0; }

std::optional<std::string> PinnedTree::not_made_by_commands(const struct stat& info,
                                                            std::string_view tool) const {
  // In a tree of root's alone, tcpdump hands its file to its own user.
  if (!owner_ && tool == "tcpdump") {
    return std::nullopt;
  }
  if (info.st_uid != commands_uid()) {
    return "a file of " + common::user_name(info.st_uid) + ", not of " +
           (owner_ ? owner_->identity.name : common::user_name(0)) + ", who ran " +
           std::string(tool);
  }
  return std::nullopt;
}

bool PinnedTree::capture_dir_missing() const {
  struct stat info {};
  return pinned_ &&
         (!captures_.valid() || ::fstat(captures_.get(), &info) != 0 || info.st_nlink == 0);
}

std::optional<std::string> PinnedTree::capture_file_problem(std::string_view name) {
  if (!captures_.valid()) {
    return "not looked at: the capture directory did not exist when the run began";
  }
  constexpr off_t kPcapHeader = 24;
  const Looked file = look_at(captures_.get(), name, false);
  switch (file.seen) {
    case Looked::Seen::kAbsent:
      return "no capture file";
    case Looked::Seen::kError:
      return std::string("the capture file cannot be looked at: ") + std::strerror(file.error);
    case Looked::Seen::kOther:
    case Looked::Seen::kReplaced:
      return common::kind_of_file(file.info.st_mode) + ", not a capture file";
    case Looked::Seen::kRegular:
      break;
  }
  if (auto whose = not_made_by_commands(file.info, "tcpdump")) {
    return whose;
  }
  if (file.info.st_size == 0) {
    return "the capture file is empty";
  }
  if (file.info.st_size < kPcapHeader) {
    return "the capture file ends part-way through its header";
  }
  if (file.info.st_size == kPcapHeader) {
    return "the capture file holds no packet, only its header";
  }
  return std::nullopt;
}

std::optional<std::string> PinnedTree::capture_content_problem(std::string_view name,
                                                               CaptureTimes times) {
  if (!captures_.valid()) {
    return std::nullopt;  // said as the capture ended
  }
  const Looked file = look_at(captures_.get(), name, true);
  switch (file.seen) {
    case Looked::Seen::kAbsent:
      return "the capture file is gone";
    case Looked::Seen::kError:
      return "the capture file " + open_failure(file.error);
    case Looked::Seen::kOther:
      return common::kind_of_file(file.info.st_mode) + ", not a capture file";
    case Looked::Seen::kReplaced:
      return "the capture file was replaced while it was looked at";
    case Looked::Seen::kRegular:
      break;
  }
  if (auto whose = not_made_by_commands(file.info, "tcpdump")) {
    return whose;  // not read: root reads no one else's file here
  }
  const std::string problem = what_the_end_says(read_pcap_end(file.fd.get(), times));
  return problem.empty() ? std::nullopt : std::optional<std::string>(problem);
}

std::size_t PinnedTree::captures_left() {
  if (!captures_.valid()) {
    return 0;
  }
  const int fd = ::openat(captures_.get(), ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (dir == nullptr) {
    if (fd >= 0) {
      ::close(fd);
    }
    return 0;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closing(dir, ::closedir);
  std::size_t left = 0;
  // What the shell's "*pcap" takes: names that end so and do not begin
  // with a dot.
  // A process of its own reads the directory (tree_worker.h), one thread.
  // cppcheck-suppress readdirCalled
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (!name.starts_with('.') && name.ends_with("pcap")) {
      ++left;
    }
  }
  return left;
}

ArchiveCheck PinnedTree::flush_archive(std::string_view name) {
  const std::string path = archive_dir_path_ + std::string(name);
  if (!archives_.valid()) {
    return {
        ArchiveCheck::Outcome::kNotTars,
        common::describe(archive_dir_path_, "not looked at: it did not exist when the run began")};
  }
  const Looked file = look_at(archives_.get(), name, true);
  switch (file.seen) {
    case Looked::Seen::kAbsent:
      return {ArchiveCheck::Outcome::kNotTars, common::describe_error(path, ENOENT)};
    case Looked::Seen::kError:
      return {ArchiveCheck::Outcome::kNotTars, common::describe(path, open_failure(file.error))};
    case Looked::Seen::kOther:
      return {ArchiveCheck::Outcome::kNotTars,
              common::describe(
                  path, common::kind_of_file(file.info.st_mode) + ", not the file tar made")};
    case Looked::Seen::kReplaced:
      return {ArchiveCheck::Outcome::kNotTars,
              common::describe(path, "replaced while it was looked at")};
    case Looked::Seen::kRegular:
      break;
  }
  // A second name for it, which the owner may give any file of his, makes
  // it no less his: flushed all the same.
  if (auto whose = not_made_by_commands(file.info, "tar")) {
    return {ArchiveCheck::Outcome::kNotTars, common::describe(path, *whose)};
  }
  if (::fsync(file.fd.get()) != 0) {
    return {ArchiveCheck::Outcome::kNotFlushed, common::describe_error(path + ": fsync", errno)};
  }
  // The directory's entry for it too, or a power cut could lose the name.
  const common::UniqueFd dir(::openat(archives_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() || ::fsync(dir.get()) != 0) {
    return {ArchiveCheck::Outcome::kNotFlushed,
            common::describe_error(archive_dir_path_ + ": fsync", errno)};
  }
  return {};
}

// The name is looked at, then removed: the tree's owner may put something
// else there in between, but the directory is the owner's own (the walk's
// rule), so the unlink can only take a name the owner could take himself; a
// file's other names stay, with it.
Removal PinnedTree::remove_archive(std::string_view name) {
  const std::string path = archive_dir_path_ + std::string(name);
  if (!archives_.valid()) {
    return {Removal::Outcome::kAbsent, ""};
  }
  const Looked file = look_at(archives_.get(), name, false);
  switch (file.seen) {
    case Looked::Seen::kAbsent:
      return {Removal::Outcome::kAbsent, ""};
    case Looked::Seen::kError:
      return {Removal::Outcome::kFailed, std::strerror(file.error)};
    case Looked::Seen::kOther:
    case Looked::Seen::kReplaced:
      return {Removal::Outcome::kLeft,
              common::describe(
                  path, common::kind_of_file(file.info.st_mode) + ", not the file tar made")};
    case Looked::Seen::kRegular:
      break;
  }
  if (auto whose = not_made_by_commands(file.info, "tar")) {
    return {Removal::Outcome::kLeft, common::describe(path, *whose)};
  }
  if (::unlinkat(archives_.get(), std::string(name).c_str(), 0) != 0) {
    if (errno == ENOENT) {
      return {Removal::Outcome::kAbsent, ""};
    }
    return {Removal::Outcome::kFailed, std::strerror(errno)};
  }
  return {Removal::Outcome::kRemoved, ""};
}

}  // namespace pcapcycle
