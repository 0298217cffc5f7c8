/*
 * Hands the alarm file's job to a bounded helper. The constructor places an AlarmJob in the
 * helper's memory, fills it in and only then starts the helper with kBeginFile; the later calls
 * just post commands or wait. Both kinds of wait pass their state through note(), which copies the
 * job's report out when that state is kFailed.
 */
#include "pidwarden/alarm_writer.h"

#include <linux/limits.h>

#include <cerrno>
#include <new>

#include "common/kernel_calls.h"

namespace pidwarden {

namespace {

common::BoundedHelper::Settings helper_settings(const AlarmWriter::Settings& settings) {
  return {"pidwarden-alarm", settings.lock_path, settings.deadline,
          /*deadline_for_all_waits=*/true};
}

}  // namespace

AlarmWriter::AlarmWriter(const Settings& settings, std::string_view header)
    : helper_(helper_settings(settings), sizeof(AlarmJob)) {
  // Keeps both strings within their buffers, the closing NUL included: a name may have 255 - 12 -
  // 2 = 241 bytes. Past either limit job_ stays null and the helper is not started.
  if (settings.dir_path.size() > PATH_MAX || settings.name.size() > kLongestAlarmName) {
    start_error_ = ENAMETOOLONG;
    return;
  }
  if (helper_.job_memory() == nullptr) {
    return;
  }
  job_ = new (helper_.job_memory()) AlarmJob;
  common::kernel::copy_text(job_->name, sizeof(job_->name), settings.name.c_str());
  job_->name_size = settings.name.size();
  common::kernel::copy_text(job_->dir_path, sizeof(job_->dir_path), settings.dir_path.c_str());
  job_->dir_path_size = settings.dir_path.size();
  job_->header = header.data();
  job_->header_size = header.size();
  helper_.start({carry_out_alarm_command, release_alarm_job, job_}, kBeginFile);
}

int AlarmWriter::start_error() const {
  // The constructor's own error goes first: with it set, the helper was never told to start.
  return start_error_ != 0 ? start_error_ : helper_.start_error();
}

AlarmWriter::State AlarmWriter::note(State state) {
  // The job's memory is read only while the writer is idle, and only once.
  if (state == State::kFailed && report_.what == WriterReport::What::kNone) {
    report_ = job_->report;
  }
  return state;
}

void AlarmWriter::add_row(std::string_view text) {
  // One the writer cannot take ends its work: the rows before it are put
  // in place first.
  if (text.size() > common::helper::kSlotText) {
    helper_.post(kPublish);
  }
  helper_.post(kAddRow, text);
}

void AlarmWriter::publish() { helper_.post(kPublish); }

AlarmWriter::State AlarmWriter::wait() { return note(helper_.wait()); }

AlarmWriter::State AlarmWriter::end() { return note(helper_.end()); }

}  // namespace pidwarden
