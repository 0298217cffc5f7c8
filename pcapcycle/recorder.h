#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/command.h"
#include "common/console.h"
#include "common/identity.h"
#include "common/timestamp.h"
#include "pcapcycle/pcap_end.h"

namespace pcapcycle {

// How long each of root's own acts in the tree may take before it counts as
// held in the kernel (tree_worker.h), in milliseconds. Each takes moments on
// a healthy disk: a walk of a few directories, a look at a name, a read of a
// capture's last 256 KiB, an unlink. The flush writes out what the kernel
// has not yet written of the archive, some seconds for gigabytes on a slow
// disk, so it gets minutes.
struct TreeDeadlines {
  int walk_ms;
  int look_ms;
  int flush_ms;
  int remove_ms;
};

// Everything a run touches, each written once; the command lines are made
// from it. "%d" in a name stands for a time stamp.
struct RecorderPlan {
  std::string_view capture_dir;
  std::string_view archive_dir;
  std::string_view capture_name;
  std::string_view archive_name;
  int captures;
  int capture_seconds;
  // How long a capture may go on past its hour before the run ends it:
  // timeout stops tcpdump at the hour and tcpdump writes out its last block
  // within moments, so only a capture that cannot end (timeout stopped by
  // SIGSTOP, a hung disk) is still running a minute later.
  int capture_margin_seconds;
  // Archives older than this many whole days, as find counts them, go.
  int archive_days_kept;
  // The archive may take as long as the recording it packs: past that the
  // recorder could never keep up. The removal and the prune each take a
  // dozen names or so, seconds even on a slow disk: minutes are their
  // limits. A command past its limit has its session ended, and is named.
  int archive_limit_seconds;
  int removal_limit_seconds;
  int prune_limit_seconds;
  // Held for the whole run, so that a run never removes the captures of
  // another one still recording.
  std::string_view lock_path;
  // The package's directory whose `bzip2` runs lbzip2, first on the
  // archive's PATH (archive_environment.h); where this build installs it.
  std::string_view parallel_bzip2_dir;
  // Held by the process that does root's own acts in the tree while it
  // lives (tree_worker.h): one held in the kernel keeps it, and the next
  // run finds it taken.
  std::string_view tree_lock_path;
  TreeDeadlines tree_deadlines;
};

inline constexpr RecorderPlan kRecorderPlan{
    .capture_dir = "/home/dunak/diagnos/wireshark/pcap_files/",
    .archive_dir = "/home/dunak/diagnos/wireshark/tar_files/",
    .capture_name = "wireshark_%d.pcap",
    .archive_name = "wireshark_%d.tar.gz",
    .captures = 12,
    .capture_seconds = 3600,
    .capture_margin_seconds = 60,
    .archive_days_kept = 6,
    .archive_limit_seconds = 12 * 3600,
    .removal_limit_seconds = 300,
    .prune_limit_seconds = 300,
    .lock_path = "/run/pcapcycle.lock",
    .parallel_bzip2_dir = PORTAL_PARALLEL_BZIP2_DIR,
    .tree_lock_path = "/run/pcapcycle-tree.lock",
    .tree_deadlines = {.walk_ms = 10'000,
                       .look_ms = 5'000,
                       .flush_ms = 600'000,
                       .remove_ms = 60'000},
};

// The user the commands run as, and the environment they get: the tree's
// owner, logged in as `su -` would (common::login_environment).
struct Owner {
  common::Identity identity;
  std::vector<std::string> environment;
};

// What pinning the tree found.
struct Pin {
  std::optional<std::string> refusal;  // the run may not go on, and why
  // For a directory that does not exist: the first component of its path
  // that is missing.
  std::optional<std::string> captures_missing;
  std::optional<std::string> archives_missing;
};

// What became of the archive tar reported as made.
struct ArchiveCheck {
  enum class Outcome {
    kOnDisk,      // the file tar made, flushed with its directory entry
    kNotFlushed,  // the file tar made, but fsync failed: incomplete, maybe
    kNotTars,     // something else at its name, or a file root could not open
  };
  Outcome outcome = Outcome::kOnDisk;
  std::string detail;  // "<path>: <what was found>"
};

// Removing a failed archive.
struct Removal {
  enum class Outcome { kRemoved, kAbsent, kLeft, kFailed };
  Outcome outcome;
  // kLeft: "<path>: <what is there>", kFailed: the system's reason.
  std::string detail;
};

// The run's file-system side: the recorder's tree, pinned once before the
// first capture (recorder_tree.h), and what root itself does in it, always
// through the descriptors pinned then, to files of the commands' user only.
class RecorderFiles {
 public:
  virtual ~RecorderFiles() = default;
  // Walks both directories and decides whose rights the commands run with.
  virtual Pin pin(const RecorderPlan& plan) = 0;
  // After pin: the owner of the tree, or nullptr for root.
  [[nodiscard]] virtual const Owner* owner() const = 0;
  // Whether the capture directory is known to be missing: it was not there
  // when the tree was pinned, or has gone since. Not before the pin.
  [[nodiscard]] virtual bool capture_dir_missing() const = 0;
  // What is wrong with what a capture left at its name, looked at as the
  // next one starts: "no capture file", "the capture file is empty", ...
  virtual std::optional<std::string> capture_file_problem(std::string_view name) = 0;
  // For a capture file that looked good then: why it does not end on a
  // whole record, told from its end (pcap_end.h) once the last capture has
  // ended; `times`: when its packets can have been taken.
  virtual std::optional<std::string> capture_content_problem(std::string_view name,
                                                             CaptureTimes times) = 0;
  // How many names in the capture directory the removal's "*pcap" takes.
  virtual std::size_t captures_left() = 0;
  virtual ArchiveCheck flush_archive(std::string_view name) = 0;
  // Only the file tar made: anything else at the name is left as it is.
  virtual Removal remove_archive(std::string_view name) = 0;
  // What was held in the kernel past its deadline: an act here, or an
  // earlier run's act that still is; from then on nothing more is done
  // here, and each of the above answers as if it had found nothing wrong.
  [[nodiscard]] virtual std::optional<std::string> held() const = 0;
};

// How one command is run: with whose rights (nullptr: root's, with our
// environment), with the one capability capturing needs or none, for how
// long at most, and, for the archive, with tar following the capture
// directory's link and its bzip2 on every core the recorder may use
// (archive_environment.h).
struct CommandSetup {
  const Owner* owner;
  bool capture;
  std::optional<std::chrono::milliseconds> time_limit;
  bool archive = false;
  // Done once the command has started, while it runs.
  std::function<void()> once_started = nullptr;
};

// The run's seam to the outside world.
struct RecorderWorld {
  common::Clock clock;
  // For how long each capture ran.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Runs a command line and waits for it; a command past its time limit has
  // its session ended, and the result says so.
  std::function<common::CommandResult(const std::string& line, const CommandSetup& setup)> run;
  common::Console console;
  RecorderFiles& files;
  // The first stop signal taken so far, or 0.
  std::function<int()> stop_signal;
  // Waits a moment while another run holds the lock; false once a stop
  // signal has come.
  std::function<bool()> pause;
};

// The program's own exit statuses; otherwise a command's decides.
inline constexpr int kExitCapturesFailed = 69;     // EX_UNAVAILABLE: a capture is not whole
inline constexpr int kExitArchiveNotFlushed = 74;  // EX_IOERR: the archive is not safely on disk
inline constexpr int kExitTreeHeld = 75;           // EX_TEMPFAIL: an act in the tree was held
inline constexpr int kExitTreeRefused = 78;        // EX_CONFIG: the host needs mending
inline constexpr int kExitStoppedBase = 128;       // plus the stop signal's number

// How a run went. The exit status is the first of these that applies, in
// this order; standard error has told each of them.
struct RunOutcome {
  int stop_signal = 0;                // 128 + the signal
  bool tree_refused = false;          // 78: nothing was recorded
  bool tree_held = false;             // 75: the run ended there
  std::optional<int> archive_failed;  // the archive's status, or 74 when it was not flushed
  bool captures_failed = false;       // 69
  std::optional<int> removal_failed;  // the removal's status
  int prune_status = 0;               // otherwise the prune's
  [[nodiscard]] int exit_status() const;
};

// One run: the tree pinned and its owner found, the timed captures back to
// back, the archive, the removal of the captures (only once the archive is on
// disk) and the prune of old archives, every command with the rights of the
// tree's owner. A capture is good only when it ran its hour and its file
// holds packets, whole; a failed capture, removal or prune is told and the
// run goes on. A failed archive is removed and the captures kept. A stop
// signal ends the command in progress and the run with it: nothing more
// starts and the captures stay. Returns the exit status (RunOutcome).
int run_recorder(const RecorderPlan& plan, const RecorderWorld& world);

}  // namespace pcapcycle
