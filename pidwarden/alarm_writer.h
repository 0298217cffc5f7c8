#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/bounded_helper.h"
#include "pidwarden/alarm_job.h"

namespace pidwarden {

// The alarm file written by a process of its own, a bounded helper
// (common/bounded_helper.h, which says why it is a process made with
// clone(CLONE_VM), and its rules), so that nothing done to the file can
// hold the pass: the web tree's user can keep the file's inode lock, or its
// directory's, taken for as long as he likes, and every act on them then
// waits in the kernel. The pass only hands its rows to the writer and waits
// for each answer no longer than a deadline; the writer carries them out
// (pidwarden/alarm_job.h) and, left behind, keeps its lock (`lock_path`)
// so that the next pass's writer says so at once.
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
  // directory, creates or empties the file and writes `header`, which must
  // outlive the writer (the program's own constant).
  AlarmWriter(const Settings& settings, std::string_view header);

  // Hands over a row for the writer to open the file for appending, write
  // and keep open; then, with close_row(), to close it. Nothing is waited
  // for here. A row longer than the writer takes is not written: kTooLong.
  void write_row(std::string_view text);
  void close_row();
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
