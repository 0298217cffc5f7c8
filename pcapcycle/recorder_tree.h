#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/path_walk.h"
#include "common/unique_fd.h"
#include "pcapcycle/recorder.h"

namespace pcapcycle {

// Whose rights a run's commands get, from what the walks to the two
// directories met. The home's owner owns the tree below the home and can
// put a link anywhere in it at any moment; a command that root runs there by
// name could be sent anywhere. So the commands run as the one user besides
// root who owns anything on the way (as root when nobody does), and can then
// reach through a link only what that user could reach anyway. What root
// does there itself goes through the final directories, pinned by the walks:
// those decide. So the way may pass through root's directories and the
// user's own, in any order (the user's link to a directory of his on another
// disk leads through root's "/"), and these are refused:
// - a second user besides root on the way (the walks refuse it first, by
//   RecorderWalkRule);
// - a final directory that is not the user's (root's reached through the
//   user's link, say), the two owned by different users, or one that anyone
//   but its owner can write, sticky or not, where others could plant files
//   at the coming names;
// - a directory on the way that its group or others can write, where they
//   could plant links (a sticky directory of root's such as /tmp is no such
//   directory).
struct TreeOwner {
  std::optional<std::string> refusal;  // the run may not go on, and why
  std::optional<uid_t> user;           // nullopt: root
  // The group of the user's deepest directory, and that directory: what a
  // uid without a passwd entry would run with.
  gid_t group = 0;
  std::string group_from;
};
TreeOwner owner_of_tree(const common::PathWalk& captures, const common::PathWalk& archives);

// The rule the recorder's walks take each step by: one object for both
// walks, in turn, since it notes the first user besides root met on the way
// and refuses a step into a directory or link of any other. It refuses too a
// step into a directory that its group or others can write, but for a
// sticky one of root's.
class RecorderWalkRule {
 public:
  std::optional<std::string> operator()(const common::WalkStep& from, const common::WalkStep& to);
  // For common::walk_directory: this object, not a copy of it.
  common::StepRule as_step_rule();

 private:
  struct UserMet {
    uid_t uid;
    std::string path;
  };
  std::optional<UserMet> user_;
};

// A tree owner without a passwd entry would run with its directory's group:
// never root's, a system group or nogroup, which others share. Why not, or
// nothing.
std::optional<std::string> refuse_group_without_entry(const TreeOwner& owner);

// Whom an ACL, in the kernel's form (the system.posix_acl_access
// attribute), lets write besides the file's owner: "its group", users and
// "the group ..." joined by "and"; "" for no one; nothing when it is not an
// ACL the kernel writes.
std::optional<std::string> writers_by_acl(std::string_view acl);

// The real tree: walked once before the first capture; from then on root
// itself acts there only through the descriptors pinned by those walks, and
// opens there only regular files of the commands' user, without blocking.
// Any of it may wait in the kernel for as long as the tree's owner likes
// (an inode lock he holds): the run keeps it in a process of its own
// (tree_worker.h).
class PinnedTree : public RecorderFiles {
 public:
  Pin pin(const RecorderPlan& plan) override;
  [[nodiscard]] const Owner* owner() const override;
  [[nodiscard]] bool capture_dir_missing() const override;
  std::optional<std::string> capture_file_problem(std::string_view name) override;
  std::optional<std::string> capture_content_problem(std::string_view name,
                                                     CaptureTimes times) override;
  std::size_t captures_left() override;
  ArchiveCheck flush_archive(std::string_view name) override;
  Removal remove_archive(std::string_view name) override;
  // Nothing holds this process that it could tell: tree_worker.h runs this
  // tree in a process of its own, and tells.
  [[nodiscard]] std::optional<std::string> held() const override { return std::nullopt; }

 private:
  // The uid the commands run as, whose files tar and tcpdump make.
  [[nodiscard]] uid_t commands_uid() const;
  // Why a regular file at a name is not one the commands made, or nothing.
  [[nodiscard]] std::optional<std::string> not_made_by_commands(const struct stat& info,
                                                                std::string_view tool) const;

  bool pinned_ = false;
  std::string capture_dir_path_;
  std::string archive_dir_path_;
  common::UniqueFd captures_;  // O_PATH; not valid when absent at the start
  common::UniqueFd archives_;
  std::optional<Owner> owner_;
};

}  // namespace pcapcycle
