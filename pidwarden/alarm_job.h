#pragma once

// The alarm file's job, as the writer process carries it out
// (pidwarden/alarm_writer.h). Part of the helpers' raw layer
// (common/bounded_helper_child.h): it includes only that layer, calls
// nothing of the C library and uses no heap, since it runs in a process
// that shares the pass's memory.

#include <linux/limits.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "common/path_walker.h"

namespace pidwarden {

// What the writer tells about the alarm file: the first thing that went
// wrong, as data, for the pass to put into words (the writer itself may not
// even look up a user's name).
struct WriterReport {
  enum class What : std::int32_t {
    kNone,              // all went well so far
    kMissing,           // `where` does not exist
    kWayFailed,         // the walk to the directory failed at `where` with `error`
    kWayNotAbsolute,    // the directory's path is not absolute
    kWayProcLink,       // the walk met a link of /proc at `where`
    kWayStepRefused,    // from `from` (its kind and owner) into `where` (`to_owner`)
    kOpenFailed,        // `error`; with `have_mode`, `mode` is what is at the name
    kNotOurs,           // `mode` and `links` of what was opened
    kRemoved,           // the file begun is no longer there
    kReplaced,          // another file is there now
    kNotLookedAt,       // `error` of the fstat of what was opened
    kNotEmptied,        // `error` of the ftruncate
    kHeaderNotWritten,  // `error` of a write of the header
    kRowNotWritten,     // `error` of a write of a row
    kNotClosed,         // `error` of a close after writing
  };
  What what = What::kNone;
  int error = 0;
  bool have_mode = false;
  mode_t mode = 0;
  nlink_t links = 0;
  common::StepKind from_kind = common::StepKind::kDirectory;
  uid_t from_owner = 0;
  uid_t to_owner = 0;
  // NUL-terminated where they apply; not cleared, so that only the pages
  // used are touched.
  char where[PATH_MAX + 1];
  char from[PATH_MAX + 1];
};

// The commands of the job.
enum AlarmCommand : int {
  kBeginFile = 1,  // walk to the directory, create or empty the file, write the header
  kWriteRow,       // open the file for appending, write the text as one row, keep it open
  kCloseRow,       // close it
};

// The job's memory, in the writer's block. Default-initialised in place:
// the buffers are filled as they are used, never cleared.
struct AlarmJob {
  // Set before the writer starts, read only from then on. What a pass always
  // uses first, then what only some do.
  char name[NAME_MAX + 1];       // the file's name in its directory
  const char* header = nullptr;  // the program's own constant
  std::size_t header_size = 0;
  std::size_t dir_path_size = 0;
  char dir_path[PATH_MAX + 1];

  // The writer's own.
  int dir = -1;
  int row = -1;
  bool begun = false;
  dev_t device = 0;
  ino_t inode = 0;
  // Written before the writer's progress passes the command that failed.
  WriterReport report;
};

// The job's functions, for common::helper::Job.
bool carry_out_alarm_command(void* job, int command, const char* text, std::size_t size);
void release_alarm_job(void* job);

}  // namespace pidwarden
