#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bounded_helper.h"
#include "pidwarden/probe_job.h"

namespace pidwarden {

enum class ProbeResult {
  kRunning,       // the pid file opened, and names no process known to be gone
  kNoPidFile,     // there is no pid file where the path leads: down
  kStalePid,      // the pid file names a process that no longer exists: down
  kCouldNotTell,  // the pid file could not be looked at (out of descriptors, say)
};

struct Probe {
  ProbeResult result = ProbeResult::kNoPidFile;
  std::string reason;  // with kCouldNotTell: why, such as the system's reason
  // With kRunning and kStalePid, what was found, for `pidwarden --check`:
  // whether it was a regular file that was read, and the process number in
  // it (0: none, such as an empty file).
  bool regular_file = false;
  pid_t pid = 0;
};

// Whether the process `pid` is known not to exist. The real one asks the
// kernel with kill(pid, 0); tests script the answer.
using ProcessGone = std::function<bool(pid_t pid)>;
bool process_is_gone(pid_t pid);

// Judges a service by its pid file. Only "no such file" means down: nothing
// at the path, a dangling link, a loop of links or a chain of more than 40,
// a path through a regular file, or a socket, which cannot be opened. Any
// other failure to look means that the pass could not tell, and so does a
// link of the proc file system on the way (/proc/<pid>/root: a process's
// own view of the files, which may be a file system its owner serves
// itself and never answers for): such a link is never followed. Nothing
// that is opened can make the pass wait: at the name itself the file is
// opened without blocking and without following a link. A symbolic link
// is followed through directory descriptors (common/path_walk.h), and what
// it leads to is looked at without being opened (O_PATH), and opened,
// without blocking, only when it is a regular file outside the kernel's own
// file systems (proc, sysfs, tracefs and the like, whose files can block,
// consume what they hand out, or act when opened), and only while it is
// still that very file: a device, a FIFO, a directory or such a file
// behind a link counts as running, as an open pid file would, and so does
// one swapped for another meanwhile. Only a regular file's first few dozen
// bytes are read; every descriptor is close-on-exec.
Probe probe_pid_file(const std::string& path, const ProcessGone& gone);

// Judges what looking at a pid file found (pidwarden/probe_job.h).
Probe judge_finding(const PidFileFinding& finding, const ProcessGone& gone);

// How long the pass waits for one probe's answer. A look at a pid file in
// /run's tmpfs takes a few microseconds; only a hold in the kernel comes
// near this.
inline constexpr std::chrono::milliseconds kProbeDeadline{2000};

inline constexpr std::string_view kProbeStillHeld =
    "the probe of an earlier pass is still held in the kernel there (another process holds a "
    "directory on the way)";

// The pass's probes, made by a process of its own, a bounded helper
// (common/bounded_helper.h), so that no directory's lock can hold the pass:
// any user can queue for the lock of a directory he may look into (/run,
// a service account's /run/<name>) and keep every lookup of a name not in
// the kernel's cache waiting there, beyond even SIGKILL, for as long as he
// likes. The pass hands the probes to the helper and waits no longer than
// `deadline` for each answer, counted from when the helper began that
// probe: a probe that does not answer in time counts as "could not tell"
// for its service, its helper is left behind (killed, to end when the
// kernel lets it go) and the next probe gets a helper of its own. A probe
// left behind keeps its service's probe lock in the locks' directory, so
// the same service's probe in a later pass says so at once instead of
// waiting out a deadline of its own; a pass thus waits at most `deadline`
// for each service held since the pass before.
//
// Each answer would cost a round trip, the helper woken and the pass woken
// again, which costs more than the look itself: so the looks the caller
// says it is about to make (look_ahead()) are handed over together, and
// answered in one round trip, until the caller says that what was looked
// at may have changed (look_again(): a start ran).
//
// Each helper first opens the locks' directory (`lock_dir`), and makes it
// unless it is there, with mode 0700: a directory of root's alone, where no
// other user can look up, list or create a name, and so hold nothing.
// Making it is a lookup in /run, held as any other may be: once that was
// held, nothing more is looked at (every helper would wait there too), and
// every look says so at once. Where no helper can be made at all (out of
// processes or memory), the pass does the job itself, as a hold could then
// reach it.
class PidFileProbes {
 public:
  struct Settings {
    std::string lock_dir;
    std::chrono::milliseconds deadline = kProbeDeadline;
    // What a probe says when its lock is taken: one of an earlier run is
    // still held there.
    std::string_view still_held = kProbeStillHeld;
  };

  // A look at a pid file's path, under a probe lock of that name in the
  // locks' directory.
  struct Look {
    std::string path;
    std::string lock_name;
  };

  explicit PidFileProbes(Settings settings);
  ~PidFileProbes();
  PidFileProbes(const PidFileProbes&) = delete;
  PidFileProbes& operator=(const PidFileProbes&) = delete;

  // Makes the locks' directory unless it is there: nothing when it is ready
  // and ours alone, else "<dir>: <reason>".
  std::optional<std::string> ready_lock_dir();
  // The looks the caller is about to ask probe() for, in this order, each
  // judged with `gone`. They are handed to the helper at once (kMaxLooks at
  // most a round trip), without a wait, so that the caller's own work goes
  // on meanwhile; the first probe() of one of them waits for their answers,
  // and the probe()s of the others are answered with what was found.
  void look_ahead(std::vector<Look> looks, ProcessGone gone);
  // What was looked at ahead may have changed (a service was started): the
  // next probe() of a look ahead looks again, unless it went unanswered
  // (held): that one stays as it was said.
  void look_again();
  // Probes `path`, taking the probe lock `lock_name` in the locks'
  // directory while it does.
  Probe probe(const std::string& path, std::string_view lock_name, const ProcessGone& gone);
  // Whether a directory is at `path`, looked at as a pid file is, under the
  // lock `lock_name`; nothing when that could not be told in time.
  std::optional<bool> is_directory(const std::string& path, std::string_view lock_name);

 private:
  enum class Answer { kAnswered, kHeld, kEnded, kDirectoryHeld };
  // How a round trip ended: the looks answered, the first ones, and what
  // became of the next.
  struct Round {
    std::size_t answered = 0;
    Answer end = Answer::kAnswered;
  };
  using TakeFinding = std::function<void(std::size_t index, const PidFileFinding& finding)>;

  // Starts a helper, on its locks' directory; false where none could be
  // made, and the job is done here from then on.
  bool start_helper();
  // Whether the locks' directory is ready, as far as the kernel's cache
  // tells without waiting.
  [[nodiscard]] bool ready_in_cache() const;
  // Readies the locks' directory, in a helper of its own, made for it, or
  // in the one there is.
  Answer ready();
  // Looks at each of `looks` (kMaxLooks at most) in one round trip, handing
  // each finding to `take` as long as they come: begin_round() hands them
  // over, end_round() waits for them. A round begun is ended before another
  // begins.
  Round look_at(std::span<const Look> looks, const TakeFinding& take);
  void begin_round(std::span<const Look> looks);
  Round end_round(const TakeFinding& take);
  // The looks ahead from `first` on, as many as a round takes, up to one
  // answered already; end_ahead() takes what they found.
  void begin_ahead(std::size_t first);
  void end_ahead();
  void set_up(ProbeJob& job) const;
  [[nodiscard]] Probe judged(const PidFileFinding& finding, const ProcessGone& gone) const;
  [[nodiscard]] Probe unanswered(Answer answer) const;
  [[nodiscard]] std::string held_directory() const;

  Settings settings_;
  std::unique_ptr<common::BoundedHelper> helper_;
  ProbeJob* job_ = nullptr;  // in the helper's block
  // Where no helper can be made, the job is done here.
  std::unique_ptr<ProbeJob> here_;
  // Set once readying the locks' directory was held.
  bool directory_held_ = false;
  // A round begun and not ended: how many looks, and how many commands
  // the helper takes before them.
  struct Begun {
    std::size_t looks = 0;
    std::uint32_t before = 0;
  };
  std::optional<Begun> begun_;
  std::vector<Look> ahead_;
  ProcessGone gone_;
  // The looks ahead in the round begun: from which, and how many.
  std::optional<std::pair<std::size_t, std::size_t>> ahead_round_;
  std::vector<std::optional<Probe>> answers_;  // for ahead_: nothing until looked at
  std::vector<bool> unanswered_;               // for ahead_: held, or its probe ended
  std::size_t next_ = 0;                       // the first of ahead_ not asked for yet
};

}  // namespace pidwarden
