#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/bounded_helper_child.h"

namespace common {

// A process of our own that does a job for us step by step, each answer
// waited for no longer than a deadline, and then left behind: for acts on
// files other users own or can hold. Such a user can keep an inode's lock,
// or a directory's, taken for as long as he likes (a write() into his own
// file from a page of a FUSE file his own server never serves, or a
// getdents() into such a page), and every truncate, write, create or
// uncached lookup there then waits in the kernel, uninterruptibly, beyond
// even SIGKILL. Done by a helper, such an act holds only the helper.
//
// Why a process of its own, made with clone(CLONE_VM):
// - not a thread: a thread held in the kernel keeps the whole process from
//   ending (its exit waits for every thread), and with it every descriptor
//   of the process, its lock included, so that the next run would find the
//   lock taken for as long as the hold lasts; and a thread cannot be killed
//   alone.
// - not a fork: a fork copies the parent's page tables, which costs
//   several times what a whole pidwarden pass does; vfork would hold the
//   parent while the child lives; an exec of a helper program costs a whole
//   process start more.
// A clone that shares only memory is a process of its own (its own
// descriptors, signals and exit, killable alone) that costs little more
// than a thread: glibc's and musl's posix_spawn make their child so, for
// the same reason.
//
// Sharing our memory, it runs only the raw layer (common/bounded_helper_child.h,
// checked by scripts/check): kernel calls without the C library, no heap,
// no errno, fixed buffers, and one block of its own, mapped for it, which
// holds its stack, what it is told and what it tells. Its rules:
// - Signals: every signal is blocked around the clone, so that it starts
//   with all of them blocked and no handler of ours ever runs in it before
//   its first instruction or after; the caller's own mask is back as it
//   was when start() returns. Only SIGKILL ends it; a stop signal meant for
//   us never does.
// - Descriptors: its first act is to close every descriptor it got from us
//   (the caller's lock, a caller's flock lock, standard output), so that
//   nothing of ours outlives us in it; it opens only its job's own, and its
//   lock (`lock_path`), held while it lives. One left behind, blocked in the
//   kernel, keeps that lock, so the next one finds it taken and says so at
//   once (kBusy) instead of waiting out its deadline and leaving a second
//   one behind.
// - Deadline: each command posted gets `deadline` of its own, counted from
//   when the helper began it (or from the wait, if later), so that one
//   wait() for several commands ends once every one has been answered, or
//   once one has gone unanswered for `deadline`; with
//   deadline_for_all_waits, all the waits together end within it. A
//   command that does not get its answer in time leaves the helper behind:
//   it gets SIGKILL at once, so that whatever the kernel lets it finish is
//   its last act, and its block is never written again by us, nor read but
//   for what it wrote for the commands it had taken before (taken()),
//   where a job keeps each command's answer apart: it never touches that
//   again. It also gets SIGKILL when we end (PR_SET_PDEATHSIG), or, where
//   that prctl is refused, ends by itself once we have
//   (common/bounded_helper_child.h).
// - One per job, a few per process: a helper that has done its job waits,
//   holding nothing, until we end. It is never reaped (it has no exit
//   signal either, which would only wake whatever waits for a started
//   command), and its block is never unmapped: the block is the stack it
//   runs on until its very end, and the kernel writes into it as it ends
//   (CLONE_CHILD_CLEARTID), which for one left behind may be any time
//   later, when a mapping given back could hold something else of ours.
//   Waiting for its end instead would be the very wait the helper is there
//   to spare us, or, for one that is done, a wait the caller need not make:
//   our exit takes it along (init reaps it). So each costs a process and
//   about 300 KiB of address space, of which only the pages it uses are
//   touched, until we end; a test that makes many pays that many.
// - What it tells: its job's memory (job_memory()) is ours to read only
//   between a wait() that found it idle (kWorking, kFailed, kBusy or
//   kTooLong) and the next post().
class BoundedHelper {
 public:
  enum class State {
    kWorking,     // every command so far carried out, or still to do
    kFailed,      // the job failed a command (its memory says how); the rest are passed over
    kBusy,        // the lock is another helper's, one left behind: nothing was carried out
    kTooLong,     // a command's text did not fit a slot (refused_size()): it and
                  // every one after it were never posted
    kBlocked,     // no answer within the deadline: left behind, and killed
    kEnded,       // it ended before it was done (end_status())
    kNotStarted,  // no helper could be made: start_error()
  };

  struct Settings {
    std::string_view name;       // as /proc/<pid>/comm shows it: 15 bytes at most
    std::string_view lock_path;  // empty: no lock
    std::chrono::milliseconds deadline;
    // When set, all the waits together, not each, end within `deadline`:
    // a helper slowed at every step cannot stretch its user's time by as
    // many deadlines as it has steps.
    bool deadline_for_all_waits = false;
  };

  // Maps the helper's block, with room for `job_bytes` of its job's own
  // memory, which the caller sets up before start().
  BoundedHelper(const Settings& settings, std::size_t job_bytes);
  // end(), unless that was done, or the helper was left (leave()).
  ~BoundedHelper();
  BoundedHelper(const BoundedHelper&) = delete;
  BoundedHelper& operator=(const BoundedHelper&) = delete;

  // The job's memory in the block, aligned for any type; nullptr when no
  // block could be mapped.
  [[nodiscard]] void* job_memory() const { return job_memory_; }

  // Makes the helper, every signal blocked around the clone, with
  // `first_command` already posted: it starts on it at once, without
  // waiting to be woken.
  void start(const helper::Job& job, int first_command);
  // Hands over a command; nothing is waited for, unless all the slots are
  // taken by commands not yet carried out. Only while kWorking.
  void post(int command, std::string_view text = {});
  // Wakes the helper for what is posted, without waiting for it: for a
  // caller with work of its own to do meanwhile, who then wait()s.
  void wake();
  // Waits until the helper has taken every command posted so far, or has
  // ended or missed the deadline (what is left of it, with
  // deadline_for_all_waits). Returns the state after that.
  State wait();
  // Tells the helper to let go of everything it holds, its lock too, and
  // waits for that as wait() does. Nothing can be posted after it.
  State end();
  // Leaves the helper as it is, to end with us, with no end() and so no
  // wait for it: for a job that holds nothing anyone needs before we end
  // (no lock, no file another may wait for). Nothing can be posted after it.
  void leave() { left_ = true; }

  [[nodiscard]] State state() const { return state_; }
  [[nodiscard]] int start_error() const { return start_error_; }
  // With kEnded: how, as a wait status (killed by SIGSEGV, say), when it
  // could be told within the deadline.
  [[nodiscard]] std::optional<int> end_status() const { return end_status_; }
  // How many of the commands posted so far, the first one included, the
  // helper had taken when the last wait() ended: with kBlocked, those before
  // the one it was held on.
  [[nodiscard]] std::uint32_t taken() const { return taken_; }
  // With kTooLong: the size of the text refused.
  [[nodiscard]] std::size_t refused_size() const { return refused_size_; }
  // Its process, while there is one to look at (tests); -1 otherwise.
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  [[nodiscard]] bool slots_full() const;
  void post_to_slot(int command, std::string_view text);
  void note_end(const timespec& deadline);
  void give_up();

  State wait_within(std::chrono::milliseconds allowed);
  std::optional<timespec> deadline_after(const timespec& waited_from, const timespec& deadline,
                                         std::chrono::milliseconds allowed);

  std::chrono::milliseconds deadline_;
  // With deadline_for_all_waits: what is left of the deadline.
  std::optional<std::chrono::milliseconds> left_for_all_waits_;
  void* mapping_ = nullptr;
  std::size_t mapped_bytes_ = 0;
  helper::Shared* shared_ = nullptr;
  void* job_memory_ = nullptr;
  pid_t pid_ = -1;
  bool started_ = false;
  std::uint32_t posted_ = 0;
  std::uint32_t taken_ = 0;
  bool ended_ = false;
  bool left_ = false;
  State state_ = State::kNotStarted;
  int start_error_ = 0;
  std::optional<int> end_status_;
  std::size_t refused_size_ = 0;
};

}  // namespace common
