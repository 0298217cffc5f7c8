#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/bounded_helper.h"
#include "pidwarden/alarm_job.h"

namespace pidwarden {

// The alarm file written by a process of its own, a bounded helper
// (common/bounded_helper.h, which says all of its rules), so that nothing
// done to the file can hold the pass: the web tree's user can keep the
// file's inode lock, or its directory's, taken for as long as he likes,
// and every act on them then waits in the kernel, beyond even SIGKILL. The
// pass only hands its rows to the writer and waits for each answer no
// longer than a deadline, all those waits of a pass together; the writer
// carries them out (pidwarden/alarm_job.h).
//
// Why a process made with clone(CLONE_VM), and neither a thread nor a fork:
// a thread held in the kernel would keep the pass from ending (a process
// ends only once every thread of it has) and, with it, the pass's lock, so
// that every later pass would exit 75 for as long as the hold lasts; a fork
// copies the pass's page tables, which costs several times a whole pass.
// The writer is a process of its own, killable alone, that shares only the
// pass's memory, and runs only the raw layer for it (no C library, no heap,
// every signal blocked from its start).
//
// Its lifetime: one writer per pass, and so per process. It closes
// everything it got from the pass first, and holds its own lock
// (`lock_path`) while it lives: one left behind, held in the kernel, keeps
// it, and the next pass's writer says so at once. Its block (stack, what it
// is told and tells) is never unmapped, since the writer runs on it to its
// very end and the kernel writes into it as it ends, which for one left
// behind may be at any time later. It is never reaped: one that is done
// waits, holding nothing, for the pass's end (PR_SET_PDEATHSIG), and a wait
// for one left behind is the very wait it spares the pass; init reaps it
// once the pass has exited.
class AlarmWriter {
 public:
  using State = common::BoundedHelper::State;

  struct Settings {
    std::string dir_path;  // the alarm file's directory, as configured
    std::string name;      // the alarm file's name in it
    std::string lock_path;
    std::chrono::milliseconds deadline;
  };

  // Makes the writer, which begins the file at once: it walks to the
  // directory, looks at what is at the name and puts a file of `header`
  // alone in its place; `header` must outlive the writer (the program's
  // own constant).
  AlarmWriter(const Settings& settings, std::string_view header);

  // Hands over a row, to be added to the next version of the file; then,
  // with publish(), that version for the writer to put in the file's
  // place. Nothing is waited for here. A row longer than the writer takes
  // is not written: kTooLong.
  void add_row(std::string_view text);
  void publish();
  // Waits until the writer has done everything handed over so far, or has
  // failed, ended or missed the deadline. Returns the state after that.
  State wait();
  // Tells the writer to close everything it holds, its lock too, and waits
  // for that as wait() does. Nothing can be handed over after it.
  State end();

  [[nodiscard]] State state() const { return helper_.state(); }
  // With kNotStarted: why.
  [[nodiscard]] int start_error() const;
  // With kFailed: what went wrong.
  [[nodiscard]] const WriterReport& report() const { return report_; }
  [[nodiscard]] const common::BoundedHelper& helper() const { return helper_; }

 private:
  State note(State state);

  common::BoundedHelper helper_;
  AlarmJob* job_ = nullptr;
  int start_error_ = 0;
  WriterReport report_;  // the writer's, copied once it has failed
};

}  // namespace pidwarden
