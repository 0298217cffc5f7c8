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

// The alarm file is never written in place: each version of it, the
// header and every row so far, is written whole to a new file beside it,
// flushed to the disk, given the alarm file's owner, group and mode, and
// renamed over it. A reader sees one whole version or the one before it,
// never an empty or a partial file, and a failure (a full disk, a quota,
// the file size limit, a hold) leaves the version before it whole. The new
// file's name: "." + the alarm file's name + "." + kTempNameRandom letters
// and digits, such as ".service_alarm.csv.q3ZkW0aPx9Lb".
inline constexpr std::size_t kTempNameRandom = 12;
// "." + name + "." + the random part: the longest name that leaves room.
inline constexpr std::size_t kLongestAlarmName = NAME_MAX - kTempNameRandom - 2;
// The most a version may hold: far more than a header and five rows of the
// longest a writer takes (common::helper::kSlotText each).
inline constexpr std::size_t kAlarmContentCapacity = 4096;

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
    kNotLookedAt,       // `error` of the look at what is at the name
    kNotOurs,           // `mode` and `links` of what is at the name
    kReplaced,          // another regular file is at the name than the version written last
    kTooMuch,           // the header and rows would be more than kAlarmContentCapacity
    kNotMade,           // `error` of the new file's creation
    kHeaderNotWritten,  // `error` of a write of the first version (the header alone)
    kRowNotWritten,     // `error` of a write of a later version (a row more)
    kNotFlushed,        // `error` of the new file's fdatasync
    kNotOwned,          // `error` of the new file's fchown or fchmod
    kNotClosed,         // `error` of the new file's close after writing
    kNotRenamed,        // `error` of the rename over the alarm file
  };
  What what = What::kNone;
  int error = 0;
  // Whether it failed on a version with a row (else the first, the header
  // alone): the rows after it are not written, or nothing more is.
  bool at_row = false;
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
  kBeginFile = 1,  // walk to the directory, look at the file, put the header alone in its place
  kAddRow,         // add the text as one row to the next version
  kPublish,        // put the next version in the file's place, unless nothing was added
};

// The job's memory, in the writer's block. Default-initialised in place:
// the buffers are filled as they are used, never cleared.
struct AlarmJob {
  // Set before the writer starts, read only from then on. What a pass always
  // uses first, then what only some do.
  char name[NAME_MAX + 1];  // the file's name in its directory
  std::size_t name_size = 0;
  const char* header = nullptr;  // the program's own constant
  std::size_t header_size = 0;
  std::size_t dir_path_size = 0;
  char dir_path[PATH_MAX + 1];

  // The writer's own.
  int dir = -1;
  // What the alarm file had when the pass began, for each new version: its
  // owner, group and permission bits; none when there was no file (a new
  // one then gets what a file made there gets).
  bool had_file = false;
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
  // The version put in place last, to tell it from a file someone else put
  // there since.
  bool placed = false;
  dev_t device = 0;
  ino_t inode = 0;
  // The next version: the header, and the rows added so far.
  bool added = false;  // since the version placed last
  std::size_t content_size = 0;
  char temp_name[NAME_MAX + 1];
  char content[kAlarmContentCapacity];
  // Written before the writer's progress passes the command that failed.
  WriterReport report;
};

// The job's functions, for common::helper::Job.
bool carry_out_alarm_command(void* job, int command, const char* text, std::size_t size);
void release_alarm_job(void* job);

}  // namespace pidwarden
