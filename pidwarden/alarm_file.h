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

// The alarm file of one pass: begun once, then opened, written and closed
// once per row, all of it by a writer process of its own
// (pidwarden/alarm_writer.h), so that nothing done to the file or its
// directory can hold the pass: all the waits for the writer together end
// within `deadline`, and after one that does not, the file is named blocked
// and left alone.
//
// The web tree's user owns the csv directory, and maybe directories above
// it, and can rename or replace anything in them at any moment. So the
// directory is reached by a walk from "/" that refuses any step out of a
// non-root user's own directories and links, and any link of /proc
// (common/path_walk.h), and the file is only ever opened relative to the
// directory descriptor that walk pinned: nothing renamed later can send
// our writes elsewhere. Only a regular file with a single link is written:
// a FIFO would hang a blocking open, a hard link would carry our rows into
// some other file. A symbolic link, a FIFO, a socket, a directory or a file
// with other links is refused and left exactly as it is: never written,
// never emptied. The rows go only into the file the pass began: one removed
// or replaced meanwhile is not made again without its header.
//
// The first failure is reported once, "<path>: <reason>"; from then on the
// file is no longer touched, so that no row lands after a missing header or
// a torn row. A write that fails (a full disk, a quota, a failing disk) is
// such a failure, named with the system's reason. Rows are handed to the
// writer as they come and written in order; confirm() waits until they are
// in the file (written, not flushed to the disk), which the pass does
// before each start, so that the portal never sees a start without its row.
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

  // Creates the file, or empties it, and writes the header. A new file gets
  // mode 0666 less the umask, as fopen gives it, unless a default ACL of
  // the directory says otherwise.
  void begin();
  // Opens the file for appending and writes the row; it stays open until
  // close_row(), so that the row is in the file and the file still open
  // while the service starts.
  void write_row(const AlarmRow& row);
  // Waits until every row so far is written, or its failure named.
  void confirm();
  void close_row();
  // Waits for everything handed over, and has the writer let go of all it
  // holds; failed() then tells the whole pass.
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
