#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/stop_signals.h"
#include "common/unique_fd.h"
#include "pcapcycle/recorder.h"

namespace pcapcycle {

// The run's acts in the tree, each done by a process of the run's own, so
// that nothing the tree's owner does can hold the run itself in the kernel.
// He can keep an inode lock of a file or directory of his taken for as long
// as he likes, without any right of root's (a write() into the file from a
// page of a FUSE file of his own whose server never answers: the project's
// tests/tools/fuse_hold); an unlink, an open for writing, an fsync, a
// lookup there then waits, beyond even SIGKILL. So the walk, every look at
// a capture, the read of its end, the flush and the removal of an archive
// (PinnedTree, recorder_tree.h) are done by the worker, forked before the
// pin, and the run waits for each answer no longer than its deadline
// (RecorderPlan::tree_deadlines), taking any stop signal meanwhile.
//
// An act past its deadline is held: the worker gets SIGKILL and is left to
// end when the kernel lets it go, nothing more is done in the tree, and
// held() says what it was. The worker holds a lock of its own
// (RecorderPlan::tree_lock_path) while it lives, and nothing else of the
// run's (it closes every descriptor it got, the run's lock and a cron
// line's flock lock among them): a worker left behind keeps only its own
// lock, so that the next run finds it taken and says at once that an
// earlier act is still held, rather than leave a second worker behind.
// It dies with the run (PR_SET_PDEATHSIG); a stop meant for the run never
// ends it, since it keeps the run's blocked signals.
//
// What the worker answers is the tree's whole state the run relies on; it
// runs as root, unreachable by the owner's ptrace.
class WorkerTree : public RecorderFiles {
 public:
  WorkerTree(const RecorderPlan& plan, common::StopSignals& stops);
  // The worker is told to end and given a moment; one that does not is
  // killed and left.
  ~WorkerTree() override;
  WorkerTree(const WorkerTree&) = delete;
  WorkerTree& operator=(const WorkerTree&) = delete;

  Pin pin(const RecorderPlan& plan) override;
  [[nodiscard]] const Owner* owner() const override;
  [[nodiscard]] bool capture_dir_missing() const override;
  std::optional<std::string> capture_file_problem(std::string_view name) override;
  std::optional<std::string> capture_content_problem(std::string_view name,
                                                     CaptureTimes times) override;
  std::size_t captures_left() override;
  ArchiveCheck flush_archive(std::string_view name) override;
  Removal remove_archive(std::string_view name) override;
  [[nodiscard]] std::optional<std::string> held() const override { return held_; }

  // The worker, while it runs: a child of the run's that is no command's.
  [[nodiscard]] std::span<const pid_t> processes() const;

  struct Reply;

 private:
  bool start();
  // Sends `request` and waits for the answer within `deadline_ms`; false
  // (with held_ said) when none came, or when a stop came meanwhile.
  bool ask(const std::string& request, int deadline_ms, const std::string& act,
           std::string& answer) const;
  void leave_behind() const;

  const RecorderPlan& plan_;
  common::StopSignals& stops_;
  mutable pid_t worker_ = -1;
  mutable common::UniqueFd socket_;
  mutable std::optional<std::string> held_;
  std::optional<Owner> owner_;
  bool captures_absent_ = false;
};

}  // namespace pcapcycle
