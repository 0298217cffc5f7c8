/*
 * Runs the pass's side of the alarm file: it turns rows into text, hands them to an AlarmWriter
 * and puts what went wrong into words for the report callback. The calls go begin(), then
 * write_row() and confirm() as often as needed, then finish(). After begin(), confirm() and
 * finish(), check() maps the writer's state to a message, with reason() wording what the writer
 * itself reported. All of them share failed_, which once set stops further rows, waits and
 * messages.
 */
#include "pidwarden/alarm_file.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "common/bounded_helper_child.h"
#include "common/path_walk.h"
#include "common/text.h"

namespace pidwarden {

namespace {

// Why a file of this mode and count of links is not ours to write; nothing
// when it is.
std::optional<std::string> why_not_ours(mode_t mode, nlink_t links) {
  // The kind is tested before the links: a directory usually has more than one link, and would
  // otherwise be called a file with 2 hard links.
  if (!S_ISREG(mode)) {
    return common::kind_of_file(mode) + ", not a regular file; left as it is";
  }
  if (links != 1) {
    return "a file with " + std::to_string(links) + " hard links, not one; left as it is";
  }
  return std::nullopt;
}

// " (killed by SIGSEGV)", or nothing when it could not be told.
std::string how_it_ended(std::optional<int> wait_status) {
  if (!wait_status) {
    return "";
  }
  // WTERMSIG means something only for a process ended by a signal, so this is asked first; any
  // other status is read as an exit, and 0 is shown too, since ending early is the failure here.
  if (WIFSIGNALED(*wait_status)) {
    return " (killed by " + common::signal_name(WTERMSIG(*wait_status)) + ")";
  }
  return " (exit status " + std::to_string(WEXITSTATUS(*wait_status)) + ")";
}

// A step of a new version that failed: the version before it stays.
std::string failed_to(std::string_view act, const WriterReport& report) {
  // With ENOSPC at a row this gives "cannot write a row: No space left on device; the rows after
  // it are not written".
  return std::string(act) + ": " + std::strerror(report.error) + "; " +
         (report.at_row ? "the rows after it are not written"
                        : "nothing more is written this pass");
}

}  // namespace

std::string format_row(const AlarmRow& row) {
  std::string text = std::to_string(row.id);
  text += ',';
  text += std::to_string(row.value);
  text += ",1,";
  text += std::to_string(row.ts);
  text += ",PRI_SER,IO,";
  // Goes in unquoted, so a channel must hold no comma or line break for the row to keep its seven
  // fields.
  text += row.channel;
  text += '\n';
  return text;
}

// Only splits the path; the file and its directory are not touched before begin().
// "/web/csv/service_alarm.csv" gives "/web/csv/" and "service_alarm.csv". The slash stays on the
// directory, as check() compares against it in that form.
AlarmFile::AlarmFile(Settings settings, Report report)
    : settings_(std::move(settings)), report_(std::move(report)) {
  const auto slash = settings_.path.rfind('/');
  // Without a slash there is no directory: its walk refuses the empty path.
  dir_path_ = slash == std::string::npos ? "" : settings_.path.substr(0, slash + 1);
  name_ = slash == std::string::npos ? settings_.path : settings_.path.substr(slash + 1);
}

AlarmFile::~AlarmFile() = default;

void AlarmFile::fail(const std::string& reason) {
  if (failed_) {
    return;
  }
  // Set before the callback runs, so that a callback asking failed() gets true.
  failed_ = true;
  report_(common::describe(settings_.path, reason));
}

std::string AlarmFile::reason(const WriterReport& report) const {
  using What = WriterReport::What;
  switch (report.what) {
    case What::kNone:
    case What::kMissing:  // named as the directory, by check()
      break;
    case What::kWayFailed:
      return "on the way: " + common::describe_error(report.where, report.error);
    case What::kWayNotAbsolute:
      return "not an absolute path";
    case What::kWayProcLink:
      return "on the way: " + common::describe(report.where, common::kProcLinkRefusal);
    case What::kWayStepRefused: {
      // The report holds the parts of both steps, which are put together again here so that
      // common/path_walk.h can word the refusal, such as a link of uid 33 leading into a directory
      // of root's.
      const common::WalkStep from{report.from_kind, report.from, report.from_owner, 0, 0};
      const common::WalkStep to{common::WalkStep::Kind::kDirectory, report.where, report.to_owner,
                                0, 0};
      return "on the way: " + common::refuse_step_out_of_users_own(from, to).value_or("");
    }
    case What::kNotLookedAt:
      return std::strerror(report.error);
    case What::kNotOurs:
      // Asks again with the mode and link count the writer saw, so no second look at the file is
      // needed, which could find something else there by now.
      return why_not_ours(report.mode, report.links).value_or("not ours");
    case What::kReplaced:
      return "replaced during the pass; the rows after it are not written";
    case What::kTooMuch:
      // The header counts too. With its 35 bytes, a limit of 4096 and a 200-letter channel, rows 1
      // to 9 take 220 bytes each and rows 10 to 18 take 221, 4004 in all; row 19 would make 4225.
      return "a row that brings it past the " + std::to_string(kAlarmContentCapacity) +
             " bytes its writer holds; it and the rows after it are not written";
    case What::kNotMade:
      return failed_to("cannot make the new file that replaces it", report);
    case What::kHeaderNotWritten:
      return failed_to("cannot write its header", report);
    case What::kRowNotWritten:
      return failed_to("cannot write a row", report);
    case What::kNotFlushed:
      return failed_to("cannot flush its new version to the disk", report);
    case What::kNotOwned:
      return failed_to("cannot give its new version the file's owner, group and mode", report);
    case What::kNotClosed:
      return failed_to("cannot close its new version after writing", report);
    case What::kNotRenamed:
      return failed_to("cannot put its new version in its place", report);
  }
  return "";
}

// kWorking is the one state that is no failure; every other one sets failed_ and reports.
void AlarmFile::check(AlarmWriter::State state) {
  if (failed_) {
    return;
  }
  switch (state) {
    case AlarmWriter::State::kWorking:
      return;
    case AlarmWriter::State::kFailed:
      if (const WriterReport& report = writer_->report();
          report.what == WriterReport::What::kMissing) {
        // The directory is named, as what the operator has to make.
        failed_ = true;
        // With dir_path_ "/web/csv/", a missing "/web/csv" is the directory itself, and a missing
        // "/web" is on the way to it. fail() is not used here because it would put the alarm
        // file's path in front.
        const bool is_the_directory = std::string(report.where) + "/" == dir_path_;
        report_(common::describe_error(report.where, ENOENT) +
                (is_the_directory ? " (the alarm file's directory, which is never made)"
                                  : " (on the way to the alarm file's directory, which is never "
                                    "made)"));
      } else {
        fail(reason(report));
      }
      return;
    case AlarmWriter::State::kBusy:
      fail(
          "the writer of an earlier pass is still held in the kernel on it; not written this "
          "pass");
      return;
    case AlarmWriter::State::kTooLong:
      // The size is that of the whole row, line end included: id 2, value 0, ts 7 and a channel of
      // 250 letters make 270 bytes, over a limit of 240.
      fail("a row of " + std::to_string(writer_->helper().refused_size()) +
           " bytes, more than its writer takes (" + std::to_string(common::helper::kSlotText) +
           "); it and the rows after it are not written");
      return;
    case AlarmWriter::State::kBlocked:
      fail("held in the kernel for " + common::seconds_text(settings_.deadline) +
           " (another process may hold the file or its directory); its writer is left to end "
           "when the kernel lets it go, and nothing more is written this pass");
      return;
    case AlarmWriter::State::kEnded:
      fail("its writer ended before it was done" + how_it_ended(writer_->helper().end_status()) +
           "; nothing more is written this pass");
      return;
    case AlarmWriter::State::kNotStarted:
      fail("cannot start its writer: " + std::string(std::strerror(writer_->start_error())) +
           "; not written this pass");
      return;
  }
}

void AlarmFile::begin() {
  // A second begin() changes nothing, even after a failure: one object serves one pass.
  if (writer_ != nullptr) {
    return;
  }
  writer_ = std::make_unique<AlarmWriter>(
      AlarmWriter::Settings{dir_path_, name_, settings_.writer_lock_path, settings_.deadline},
      kAlarmHeader);
  check(writer_->state());
}

// Does not look at the writer's state: a row it refuses is named by the next confirm() or
// finish(). A row given before begin() is dropped without a word.
void AlarmFile::write_row(const AlarmRow& row) {
  if (!failed_ && writer_ != nullptr) {
    writer_->add_row(format_row(row));
  }
}

void AlarmFile::confirm() {
  // After a failure this returns at once, so a blocked writer costs the pass one deadline and not
  // one for each row.
  if (!failed_ && writer_ != nullptr) {
    writer_->publish();
    check(writer_->wait());
  }
}

void AlarmFile::finish() {
  if (writer_ != nullptr) {
    // Publishes the rows added since the last confirm() before the writer is told to end.
    if (!failed_) {
      writer_->publish();
    }
    // Done after a failure as well, since the writer may still hold its lock and the directory;
    // its state is then not reported a second time.
    const AlarmWriter::State state = writer_->end();
    if (!failed_) {
      check(state);
    }
  }
}

}  // namespace pidwarden
