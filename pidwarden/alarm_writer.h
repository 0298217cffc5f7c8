#pragma once

#include <linux/limits.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/path_walk.h"

namespace pidwarden {

// What the writer tells about the alarm file: the first thing that went
// wrong, as data, for the pass to put into words (the writer itself may not
// even look up a user's name, see below).
struct WriterReport {
  enum class What : std::int32_t {
    kNone,            // all went well so far
    kBusy,            // the writer of an earlier pass is still held: its lock is taken
    kMissing,         // `where` does not exist
    kWayFailed,       // the walk to the directory failed at `where` with `error`
    kWayNotAbsolute,  // the directory's path is not absolute
    kWayProcLink,     // the walk met a link of /proc at `where`
    kWayStepRefused,  // from `from` (its kind and owner) into `where` (`to_owner`)
    kOpenFailed,      // `error`; with `have_mode`, `mode` is what is at the name
    kNotOurs,         // `mode` and `links` of what was opened
    kRemoved,         // the file begun is no longer there
    kReplaced,        // another file is there now
    kSystem,          // `error` of fstat, ftruncate, write or close
  };
  What what = What::kNone;
  int error = 0;
  bool have_mode = false;
  mode_t mode = 0;
  nlink_t links = 0;
  common::WalkStep::Kind from_kind = common::WalkStep::Kind::kDirectory;
  uid_t from_owner = 0;
  uid_t to_owner = 0;
  // NUL-terminated where they apply; not cleared, so that only the pages
  // used are touched.
  char where[PATH_MAX + 1];
  char from[PATH_MAX + 1];
};

// The alarm file written by a process of its own, so that nothing done to
// the file can hold the pass. The web tree's user can keep the file's inode
// lock, or its directory's, taken for as long as he likes: a write() into
// his own file at the alarm name from a page of a FUSE file that his own
// server never serves, or a getdents() of the directory into such a page.
// Every truncate, write, create or uncached lookup there then waits in the
// kernel, uninterruptibly, beyond even SIGKILL. So the pass only hands its
// rows to the writer and waits for each answer no longer than a deadline.
//
// The writer is made with clone(CLONE_VM): a fork would copy the pass's
// memory, which costs several times what a whole pass does. Sharing the
// pass's memory, it runs only code that touches none of the pass's state:
// kernel calls without the C library (no errno), the path walk's fixed
// buffers (common/path_walk.h), and one block of its own, mapped for it,
// which holds its stack, what it is told and what it tells; it never uses
// the heap. The pass reads the block only after the writer has said it is
// done with a step, and gives it up for good once the writer is left
// behind, so the writer may be stopped at any point.
//
// What the writer holds: its first act is to close every descriptor it
// got from the pass (the pass's lock, a caller's flock lock, standard
// output, so that nothing of the pass's outlives it), and it opens only
// its own: the walk's, the alarm file's, and a lock file of its own
// (`lock_path`), held while it lives. A writer left behind, blocked in the
// kernel, keeps that lock, so the next pass's writer finds it taken and
// says so at once instead of waiting out its deadline and leaving a second
// one behind. It gets SIGKILL when its deadline passes and when the pass
// ends (PR_SET_PDEATHSIG); a writer the kernel holds dies the moment the
// kernel lets go, before it can do anything more. Its blocked signals are
// the pass's, so a stop signal meant for the pass never ends it.
class AlarmWriter {
 public:
  struct Settings {
    std::string dir_path;  // the alarm file's directory, as configured
    std::string name;      // the alarm file's name in it
    std::string lock_path;
    std::chrono::milliseconds deadline;
  };

  enum class State {
    kWorking,     // every step so far done, or still to do
    kFailed,      // report() says what went wrong; the file is no longer touched
    kBlocked,     // the writer did not answer within the deadline, and is left behind
    kEnded,       // the writer ended before it had done what it was told
    kNotStarted,  // no writer could be made: start_error()
  };

  // Makes the writer, which begins the file at once: it walks to the
  // directory, creates or empties the file and writes `header`.
  AlarmWriter(const Settings& settings, std::string_view header);
  // end(), unless that was done. The writer then waits, holding nothing,
  // for the pass to end: the pass's exit need not take their shared memory
  // down, the writer does.
  ~AlarmWriter();
  AlarmWriter(const AlarmWriter&) = delete;
  AlarmWriter& operator=(const AlarmWriter&) = delete;

  // Hands over a row for the writer to open the file for appending, write
  // and keep open; then, with close_row(), to close it. Nothing is waited
  // for here.
  void write_row(std::string_view text);
  void close_row();
  // Waits until the writer has done everything handed over so far, or has
  // failed, ended or missed the deadline. Returns the state after that.
  State wait();
  // Tells the writer to close everything it holds, its lock too, and waits
  // for that as wait() does. Nothing can be handed over after it.
  State end();

  [[nodiscard]] State state() const { return state_; }
  [[nodiscard]] const WriterReport& report() const;
  [[nodiscard]] int start_error() const { return start_error_; }
  // With kEnded: how, as a wait status (killed by SIGXFSZ, say).
  [[nodiscard]] int end_status() const { return end_status_; }

  struct Block;

 private:
  void post(int kind, std::string_view text);
  void give_up();

  Block* block_ = nullptr;
  pid_t writer_ = -1;
  WriterReport report_;  // the writer's, copied once it has failed
  std::chrono::milliseconds deadline_;
  std::uint32_t posted_ = 0;
  bool ended_ = false;
  State state_ = State::kWorking;
  int start_error_ = 0;
  int end_status_ = 0;
};

}  // namespace pidwarden
