#include "pcapcycle/recorder_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "common/text.h"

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

// The group of the deepest directory that `uid` owns on the way to the
// captures, else to the archives.
gid_t group_of_users_directory(uid_t uid, const common::PathWalk& captures,
                               const common::PathWalk& archives) {
  for (const common::PathWalk* walk : {&captures, &archives}) {
    const auto deepest =
        std::find_if(walk->steps.rbegin(), walk->steps.rend(), [uid](const common::WalkStep& step) {
          return step.owner == uid && step.kind == common::WalkStep::Kind::kDirectory;
        });
    if (deepest != walk->steps.rend()) {
      return deepest->group;
    }
  }
  return 0;
}

}  // namespace

std::optional<std::string> refuse_writable_by_others(const common::WalkStep&,
                                                     const common::WalkStep& to) {
  if (to.kind == common::WalkStep::Kind::kLink) {
    return std::nullopt;  // a link's own mode means nothing
  }
  // Such as /tmp: others may add names there but not rename or remove
  // root's, and a name they add is theirs, which the owners' rule refuses.
  if ((to.mode & S_ISVTX) != 0 && to.owner == 0) {
    return std::nullopt;
  }
  if ((to.mode & S_IWOTH) != 0) {
    return common::describe(to.path,
                            "a directory that others can write, where they could "
                            "plant links");
  }
  if ((to.mode & S_IWGRP) != 0) {
    return common::describe(to.path,
                            "a directory that its group can write, where others "
                            "could plant links");
  }
  return std::nullopt;
}

TreeOwner owner_of_tree(const common::PathWalk& captures, const common::PathWalk& archives) {
  if (captures.outcome == common::PathWalk::Outcome::kRefused) {
    return {captures.refusal, std::nullopt, 0};
  }
  if (archives.outcome == common::PathWalk::Outcome::kRefused) {
    return {archives.refusal, std::nullopt, 0};
  }
  std::vector<OwnerMet> owners;
  note_owners(captures, owners);
  note_owners(archives, owners);
  if (owners.size() > 1) {
    return {"two users besides root own the way to the recorder's directories: " +
                common::user_name(owners[0].uid) + " owns " + owners[0].path + ", " +
                common::user_name(owners[1].uid) + " owns " + owners[1].path,
            std::nullopt, 0};
  }
  if (pinned(captures) && pinned(archives) &&
      captures.steps.back().owner != archives.steps.back().owner) {
    return {captures.steps.back().path + " belongs to " +
                common::user_name(captures.steps.back().owner) + ", " + archives.steps.back().path +
                " to " + common::user_name(archives.steps.back().owner),
            std::nullopt, 0};
  }
  if (owners.empty()) {
    return {"", std::nullopt, 0};
  }
  const uid_t user = owners[0].uid;
  return {"", user, group_of_users_directory(user, captures, archives)};
}

std::string PinnedTree::pin(const RecorderPlan& plan) {
  archive_dir_path_ = plan.archive_dir;
  common::PathWalk captures = common::walk_directory(plan.capture_dir, refuse_writable_by_others);
  common::PathWalk archives = common::walk_directory(plan.archive_dir, refuse_writable_by_others);
  const TreeOwner found = owner_of_tree(captures, archives);
  if (!found.refusal.empty()) {
    return found.refusal;
  }
  pinned_ = true;
  captures_ = std::move(captures.dir);
  archives_ = std::move(archives.dir);
  if (found.user) {
    owner_ = common::identity_of(*found.user, found.group_without_entry);
  }
  return "";
}

const common::Identity* PinnedTree::owner() const { return owner_ ? &*owner_ : nullptr; }

bool PinnedTree::capture_dir_missing() const {
  struct stat info {};
  return pinned_ &&
         (!captures_.valid() || ::fstat(captures_.get(), &info) != 0 || info.st_nlink == 0);
}

CaptureFile PinnedTree::capture_file(std::string_view name) {
  struct stat info {};
  if (!captures_.valid() ||
      ::fstatat(captures_.get(), std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return CaptureFile::kMissing;
  }
  if (!S_ISREG(info.st_mode)) {
    return CaptureFile::kNotRegular;
  }
  return info.st_size == 0 ? CaptureFile::kEmpty : CaptureFile::kHolds;
}

// Opened without blocking and without following a link: the tree's owner may
// have put anything at the name since tar ended.
std::string PinnedTree::flush_archive(std::string_view name) {
  const std::string path = archive_dir_path_ + std::string(name);
  if (!archives_.valid()) {
    return common::describe(archive_dir_path_, "it did not exist when the run began");
  }
  const common::UniqueFd file(::openat(archives_.get(), std::string(name).c_str(),
                                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) {
    return common::describe_error(path, errno);
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return common::describe_error(path, errno);
  }
  if (!S_ISREG(info.st_mode)) {
    return common::describe(path, "not a regular file");
  }
  if (::fsync(file.get()) != 0) {
    return common::describe_error(path + ": fsync", errno);
  }
  // The directory's entry for it too, or a power cut could lose the name.
  const common::UniqueFd dir(::openat(archives_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() || ::fsync(dir.get()) != 0) {
    return common::describe_error(archive_dir_path_ + ": fsync", errno);
  }
  return "";
}

Removal PinnedTree::remove_archive(std::string_view name) {
  if (!archives_.valid()) {
    return {Removal::Outcome::kAbsent, ""};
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
