#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/identity.h"
#include "common/path_walk.h"
#include "common/unique_fd.h"
#include "pcapcycle/recorder.h"

namespace pcapcycle {

// Whose rights a run's commands get, from what the walks to the two
// directories met. The home's owner owns the tree below the home and can
// put a link anywhere in it at any moment; a command that root runs there by
// name could be sent anywhere. So:
// - only root on the way: the commands run as root;
// - root and one other user: they run as that user, who can then reach
//   through a link only what that user could reach anyway;
// - anything else is refused: a second user besides root on the way, the
//   two directories owned by different users, or a directory on the way that
//   its group or others can write, where they could plant links (the walks
//   themselves refuse that one, by refuse_writable_by_others below; a sticky
//   directory of root's such as /tmp is no such directory).
struct TreeOwner {
  std::string refusal;            // "" when the run may go on
  std::optional<uid_t> user;      // nullopt: root
  gid_t group_without_entry = 0;  // for a uid without a passwd entry: its directory's group
};
TreeOwner owner_of_tree(const common::PathWalk& captures, const common::PathWalk& archives);

// The rule the recorder's walks take each step by.
std::optional<std::string> refuse_writable_by_others(const common::WalkStep& from,
                                                     const common::WalkStep& to);

// The real tree: walked once before the first capture; from then on root
// itself acts there only through the descriptors pinned by those walks.
class PinnedTree : public RecorderFiles {
 public:
  std::string pin(const RecorderPlan& plan) override;
  [[nodiscard]] const common::Identity* owner() const override;
  [[nodiscard]] bool capture_dir_missing() const override;
  CaptureFile capture_file(std::string_view name) override;
  std::string flush_archive(std::string_view name) override;
  Removal remove_archive(std::string_view name) override;

 private:
  bool pinned_ = false;
  std::string archive_dir_path_;
  common::UniqueFd captures_;  // O_PATH; not valid when absent at the start
  common::UniqueFd archives_;
  std::optional<common::Identity> owner_;
};

}  // namespace pcapcycle
