#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/timestamp.h"
#include "pidwarden/alarm_writer.h"

namespace pidwarden {

inline constexpr std::string_view kAlarmHeader = "#id,value,fmt,ts,blockname,dev,chn\n";

// How long the pass waits for the alarm file's writer, all its waits of a
// pass together, before it names the file blocked and leaves the writer
// behind: a writer slowed at every row cannot stretch the pass by a
// deadline per row.
inline constexpr std::chrono::milliseconds kAlarmDeadline{5000};

// One alarm row: `value` is 1 for a service found down whose start was
// tried, 0 for every other.
struct AlarmRow {
  int id;
  int value;
  common::Timestamp ts;
  std::string_view channel;
};

// "id,value,1,ts,PRI_SER,IO,channel\n"
std::string format_row(const AlarmRow& row);

// The alarm file of one pass: begun once, then a new version of it put in
// its place whenever the pass waits for it, all of it by a writer process
// of its own (pidwarden/alarm_writer.h), so that nothing done to the file
// or its directory can hold the pass: all the waits for the writer
// together end within `deadline`, and after one that does not, the file is
// named blocked and left alone.
//
// The web tree's user owns the csv directory, and maybe directories above
// it, and can rename, replace or link anything in them at any moment. So
// the directory is reached by a walk from "/" that refuses any step out of
// a non-root user's own directories and links, and any link of /proc
// (common/path_walk.h), and every act on the file is done relative to the
// directory descriptor that walk pinned: nothing renamed later can send
// our writes or renames elsewhere. The file is never written in place:
// each version, the header and every row so far, is written whole to a
// new file in that directory, flushed, given the file's owner, group and
// mode, and renamed over it (pidwarden/alarm_job.h), so that a reader sees
// a whole version, never an empty or a partial file, and a failed write
// leaves the version before it as it was. What is at the name when the
// pass begins is replaced only when it is a regular file with a single
// link: a symbolic link, a FIFO, a socket, a directory or a file with
// other links is refused and left exactly as it is. A file someone else
// puts there during the pass is left as it is too; one removed is made
// again, whole.
//
// The first failure is reported once, "<path>: <reason>"; from then on the
// file is no longer touched. A write that fails (a full disk, a quota, a
// failing disk) is such a failure, named with the system's reason. Rows are
// handed to the writer as they come; confirm() has it put them in place
// and waits until they are, which the pass does before each start, so that
// the portal never sees a start without its row.
class AlarmFile {
 public:
  using Report = std::function<void(const std::string& error)>;
  struct Settings {
    std::string path;
    std::string writer_lock_path;
    std::chrono::milliseconds deadline = kAlarmDeadline;
  };

  AlarmFile(Settings settings, Report report);
  ~AlarmFile();
  AlarmFile(const AlarmFile&) = delete;
  AlarmFile& operator=(const AlarmFile&) = delete;

  // Puts the header alone in the file's place. A file made where there was
  // none gets mode 0666 less the umask, as fopen gives it, unless a default
  // ACL of the directory says otherwise; a new version of an existing file
  // gets its owner, group and permission bits.
  void begin();
  // Hands the row to the writer, for the next version of the file.
  void write_row(const AlarmRow& row);
  // Has every row so far put in the file's place, and waits until it is,
  // or its failure named.
  void confirm();
  // The same, then has the writer let go of all it holds; failed() then
  // tells the whole pass.
  void finish();
  [[nodiscard]] bool failed() const { return failed_; }

 private:
  // Looks at the writer's state after a wait, and names its failure once.
  void check(AlarmWriter::State state);
  [[nodiscard]] std::string reason(const WriterReport& report) const;
  void fail(const std::string& reason);

  Settings settings_;
  std::string dir_path_;
  std::string name_;
  Report report_;
  std::unique_ptr<AlarmWriter> writer_;
  bool failed_ = false;
};

}  // namespace pidwarden
