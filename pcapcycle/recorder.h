#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/command.h"
#include "common/console.h"
#include "common/identity.h"
#include "common/timestamp.h"

namespace pcapcycle {

// Everything a run touches, each written once; the command lines are made
// from it. "%d" in a name stands for a time stamp.
struct RecorderPlan {
  std::string_view capture_dir;
  std::string_view archive_dir;
  std::string_view capture_name;
  std::string_view archive_name;
  int captures;
  int capture_seconds;
  // Archives older than this many whole days, as find counts them, go.
  int archive_days_kept;
  // Held for the whole run, so that a run never removes the captures of
  // another one still recording.
  std::string_view lock_path;
};

inline constexpr RecorderPlan kRecorderPlan{
    .capture_dir = "/home/dunak/diagnos/wireshark/pcap_files/",
    .archive_dir = "/home/dunak/diagnos/wireshark/tar_files/",
    .capture_name = "wireshark_%d.pcap",
    .archive_name = "wireshark_%d.tar.gz",
    .captures = 12,
    .capture_seconds = 3600,
    .archive_days_kept = 6,
    .lock_path = "/run/pcapcycle.lock",
};

// "timeout 3600 tcpdump -i any -w <capture_dir>wireshark_<ts>.pcap"
std::string capture_command(const RecorderPlan& plan, common::Timestamp ts);
// "tar -cjvf <archive_dir>wireshark_<ts>.tar.gz <capture_dir>": bzip2,
// whatever the name says, with every packed file listed on standard output.
std::string archive_command(const RecorderPlan& plan, common::Timestamp ts);
// "rm <capture_dir>*pcap"
std::string removal_command(const RecorderPlan& plan);
// "find <archive_dir> -mtime +6 -type f -delete"
std::string prune_command(const RecorderPlan& plan);
// A capture's and an archive's file name within their directories.
std::string capture_name(const RecorderPlan& plan, common::Timestamp ts);
std::string archive_name(const RecorderPlan& plan, common::Timestamp ts);

// What a capture left in the capture directory.
enum class CaptureFile { kHolds, kMissing, kEmpty, kNotRegular };

// Removing a failed archive.
struct Removal {
  enum class Outcome { kRemoved, kAbsent, kFailed };
  Outcome outcome;
  std::string detail;  // with kFailed: the system's reason
};

// The run's file-system side: the recorder's tree, pinned once before the
// first capture (recorder_tree.h), and what root itself does in it, always
// through the descriptors pinned then.
class RecorderFiles {
 public:
  virtual ~RecorderFiles() = default;
  // Walks both directories and decides whose rights the commands run with;
  // returns "" when the run may go on, else why not.
  virtual std::string pin(const RecorderPlan& plan) = 0;
  // After pin: the owner of the tree, or nullptr for root.
  [[nodiscard]] virtual const common::Identity* owner() const = 0;
  // Whether the capture directory is known to be missing: it was not there
  // when the tree was pinned, or has gone since. Not before the pin.
  [[nodiscard]] virtual bool capture_dir_missing() const = 0;
  virtual CaptureFile capture_file(std::string_view name) = 0;
  // Puts the archive and its directory entry on disk; "" or why not.
  virtual std::string flush_archive(std::string_view name) = 0;
  virtual Removal remove_archive(std::string_view name) = 0;
};

// Whose rights a command runs with: `user`'s (nullptr: root's), and for a
// capture the one capability capturing needs.
struct Rights {
  const common::Identity* user;
  bool capture;
};

// The run's seam to the outside world.
struct RecorderWorld {
  common::Clock clock;
  // For how long each capture ran.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Runs a command line and waits for it.
  std::function<common::CommandResult(const std::string& line, const Rights& rights)> run;
  common::Console console;
  RecorderFiles& files;
  // The first stop signal taken so far, or 0.
  std::function<int()> stop_signal;
  // Waits a moment while another run holds the lock; false once a stop
  // signal has come.
  std::function<bool()> pause;
};

// The program's own exit statuses; otherwise a command's decides.
inline constexpr int kExitCapturesFailed = 69;     // EX_UNAVAILABLE: a capture recorded nothing
inline constexpr int kExitArchiveNotFlushed = 74;  // EX_IOERR: the archive is not safely on disk
inline constexpr int kExitTreeRefused = 78;        // EX_CONFIG: the host needs mending
inline constexpr int kExitStoppedBase = 128;       // plus the stop signal's number

// How a run went. The exit status is the first of these that applies, in
// this order; standard error has told each of them.
struct RunOutcome {
  int stop_signal = 0;                // 128 + the signal
  bool tree_refused = false;          // 78: nothing was recorded
  std::optional<int> archive_failed;  // the archive's status, or 74 when it was not flushed
  bool captures_failed = false;       // 69
  std::optional<int> removal_failed;  // the removal's status
  int prune_status = 0;               // otherwise the prune's
  [[nodiscard]] int exit_status() const;
};

// One run: the tree pinned and its owner found, the timed captures back to
// back, the archive, the removal of the captures (only once the archive is on
// disk) and the prune of old archives, every command with the rights of the
// tree's owner. A failed archive is removed and the captures kept; a failed
// capture, removal or prune is told and the run goes on. A stop signal ends
// the command in progress and the run with it: nothing more starts and the
// captures stay. Returns the exit status (RunOutcome).
int run_recorder(const RecorderPlan& plan, const RecorderWorld& world);

}  // namespace pcapcycle
