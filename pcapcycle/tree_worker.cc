/*
 * Forks a child that does the file work in the recorder's tree and puts each act to it as a
 * question over a socket pair, so that the parent waits for an answer only up to a deadline. pin()
 * starts the child, which speaks first, with the state of its lock, and then sends one answer for
 * each request. The public acts pack a Message, hand it to ask() and unpack the answer in the
 * order answer_request() packed it. When no answer comes, ask() gives the child up, and the looks,
 * flushes and removals that follow return their defaults unasked.
 */
#include "pcapcycle/tree_worker.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "common/child_setup.h"
#include "common/lock_file.h"
#include "common/text.h"
#include "pcapcycle/recorder_tree.h"

namespace pcapcycle {

namespace {

// What the run asks the worker, one datagram each (SOCK_SEQPACKET).
enum class Ask : std::uint8_t {
  // Counting from 1 leaves 0, the value answer_request() starts from, matching no act.
  kPin = 1,
  kCaptureDirMissing,
  kCaptureFileProblem,
  kCaptureContentProblem,
  kCapturesLeft,
  kFlushArchive,
  kRemoveArchive,
};

// The largest datagram either side sends: the pin's answer, with the
// owner's groups and login environment, is the longest.
constexpr std::size_t kLargest = 1U << 16U;

// A message: fields one after the other, each its length (4 bytes) and
// its bytes; numbers as their decimal text.
class Message {
 public:
  Message() = default;
  explicit Message(std::string bytes) : bytes_(std::move(bytes)) {}

  // The length goes lowest byte first on any machine, as get_text() reads it back: number(300)
  // becomes 03 00 00 00 and then the three characters "300".
  Message& text(std::string_view field) {
    const auto size = static_cast<std::uint32_t>(field.size());
    for (unsigned shift = 0; shift < 32; shift += 8) {
      bytes_ += static_cast<char>((size >> shift) & 0xffU);
    }
    bytes_.append(field);
    return *this;
  }
  Message& number(std::int64_t value) { return text(std::to_string(value)); }
  // Takes two fields in either case, so the reader never has to branch. An absent value is "0" and
  // an empty text, 9 bytes in all; a value that is there but empty is "1" and an empty text, and
  // stays distinct from it.
  Message& maybe(const std::optional<std::string>& field) {
    number(static_cast<std::int64_t>(field.has_value()));
    return text(field.value_or(""));
  }

  // The next field; false once none is left or the message is malformed.
  bool get_text(std::string& field) {
    constexpr std::size_t kSizeBytes = 4;
    // at_ moves only over bytes found to be there, so it never passes the end and this unsigned
    // difference cannot wrap.
    if (bytes_.size() - at_ < kSizeBytes) {
      return false;
    }
    std::size_t size = 0;
    for (std::size_t i = 0; i < kSizeBytes; ++i) {
      // Without the cast to unsigned char, a byte of 0x80 or more could be widened with its sign
      // and set all the higher bits of the size.
      size |= std::size_t{static_cast<unsigned char>(bytes_[at_ + i])} << (8 * i);
    }
    at_ += kSizeBytes;
    if (bytes_.size() - at_ < size) {
      return false;
    }
    field.assign(bytes_, at_, size);
    at_ += size;
    return true;
  }
  bool get_number(std::int64_t& value) {
    std::string field;
    if (!get_text(field) || field.empty()) {
      return false;
    }
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    // The number must fill the whole field: "12x" stops at the x and is refused, as is a value
    // beyond 64 bits.
    return error == std::errc() && end == field.data() + field.size();
  }
  // Reads both parts before touching `field`, so a malformed message leaves it as the caller set
  // it.
  bool get_maybe(std::optional<std::string>& field) {
    std::int64_t present = 0;
    std::string value;
    if (!get_number(present) || !get_text(value)) {
      return false;
    }
    field = present != 0 ? std::optional<std::string>(std::move(value)) : std::nullopt;
    return true;
  }

  [[nodiscard]] const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

// True only when the whole datagram went out. MSG_NOSIGNAL turns a peer that has gone into an
// EPIPE error; without it the SIGPIPE could end the sender.
bool send_message(int socket, const Message& message) {
  for (;;) {
    const ssize_t sent =
        ::send(socket, message.bytes().data(), message.bytes().size(), MSG_NOSIGNAL);
    if (sent >= 0 || errno != EINTR) {
      return sent == static_cast<ssize_t>(message.bytes().size());
    }
  }
}

// One datagram, or nothing once the other side has gone.
std::optional<Message> receive_message(int socket, int flags = 0) {
  // The buffer has to hold the whole datagram at once: on a SOCK_SEQPACKET socket, what does not
  // fit is discarded and not left for the next recv().
  std::string buffer(kLargest, '\0');
  for (;;) {
    const ssize_t got = ::recv(socket, buffer.data(), buffer.size(), flags);
    if (got > 0) {
      buffer.resize(static_cast<std::size_t>(got));
      return Message(std::move(buffer));
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    return std::nullopt;
  }
}

// ---- the worker's side ----

// Everything the worker got from the run but its socket, which becomes
// descriptor 3; 0, 1 and 2 are /dev/null.
void keep_only(int socket) {
  constexpr int kSocket = 3;
  // Done before /dev/null goes over 0 to 2, which would overwrite the socket had it come in on one
  // of them.
  if (socket != kSocket) {
    ::dup2(socket, kSocket);
  }
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    ::dup2(null, fd);
  }
  // The run's own end of the pair is among the descriptors closed here. Left open in the worker,
  // it would keep the connection alive after the run closed its copy, and receive_message() would
  // go on waiting.
  if (::close_range(kSocket + 1, ~0U, 0) == 0) {
    return;
  }
  // Where close_range() fails, the open descriptors are listed and closed one by one.
  std::vector<int> open;
  if (common::list_open_descriptors(open)) {
    for (const int fd : open) {
      if (fd > kSocket) {
        ::close(fd);
      }
    }
    return;
  }
  // With no list either, every number up to the limit is tried; close() on one that is not open
  // merely fails with EBADF.
  for (int fd = kSocket + 1; fd < common::descriptors_to_close(); ++fd) {
    ::close(fd);
  }
}

// read_owner() and WorkerTree::pin() take these fields in exactly this order, so a change here
// needs the same change there. Lists go as a count and then their items: the groups 4 and 27
// travel as "2", "4", "27".
Message answer_pin(PinnedTree& tree, const RecorderPlan& plan) {
  const Pin pin = tree.pin(plan);
  Message answer;
  answer.maybe(pin.refusal).maybe(pin.captures_missing).maybe(pin.archives_missing);
  const Owner* owner = tree.owner();
  answer.number(owner != nullptr ? 1 : 0);
  if (owner != nullptr) {
    const common::Identity& id = owner->identity;
    answer.number(id.uid).number(id.gid).text(id.name);
    answer.number(static_cast<std::int64_t>(id.groups.size()));
    for (const gid_t group : id.groups) {
      answer.number(group);
    }
    answer.number(static_cast<std::int64_t>(owner->environment.size()));
    for (const std::string& variable : owner->environment) {
      answer.text(variable);
    }
  }
  return answer;
}

// Each request starts with the act and a name, empty for acts that need none, so both are read
// before the act is known. Only the content check carries more: its two times follow the name.
Message answer_request(PinnedTree& tree, const RecorderPlan& plan, Message& request) {
  std::int64_t ask = 0;
  std::string name;
  request.get_number(ask);
  request.get_text(name);
  Message answer;
  switch (static_cast<Ask>(ask)) {
    case Ask::kPin:
      return answer_pin(tree, plan);
    case Ask::kCaptureDirMissing:
      return answer.number(tree.capture_dir_missing() ? 1 : 0);
    case Ask::kCaptureFileProblem:
      return answer.maybe(tree.capture_file_problem(name));
    case Ask::kCaptureContentProblem: {
      std::int64_t earliest = 0;
      std::int64_t latest = 0;
      request.get_number(earliest);
      request.get_number(latest);
      return answer.maybe(tree.capture_content_problem(name, {earliest, latest}));
    }
    case Ask::kCapturesLeft:
      return answer.number(static_cast<std::int64_t>(tree.captures_left()));
    case Ask::kFlushArchive: {
      const ArchiveCheck check = tree.flush_archive(name);
      return answer.number(static_cast<std::int64_t>(check.outcome)).text(check.detail);
    }
    case Ask::kRemoveArchive: {
      const Removal removal = tree.remove_archive(name);
      return answer.number(static_cast<std::int64_t>(removal.outcome)).text(removal.detail);
    }
  }
  return answer;
}

// The worker: says first whether it holds its lock (a worker of an earlier
// run, held in the kernel, still does), then answers until the run closes
// its end.
[[noreturn]] void serve(int socket, pid_t run, const RecorderPlan& plan) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != run) {
    ::_exit(0);  // the run ended before PR_SET_PDEATHSIG took
  }
  // Comes before the lock is taken, since a lock file opened earlier would be closed with all the
  // other descriptors above 3.
  keep_only(socket);
  constexpr int kSocket = 3;
  const common::LockFile lock = common::LockFile::try_take(std::string(plan.tree_lock_path));
  Message hello;
  hello.number(static_cast<std::int64_t>(lock.state())).text(lock.error());
  // A busy lock is reported before the worker ends, because start() needs that answer to say why
  // nothing can be done.
  if (!send_message(kSocket, hello) || lock.state() == common::LockFile::State::kBusy) {
    ::_exit(0);
  }
  // One PinnedTree lives through all the requests, so the later acts work on the same object that
  // answered the pin.
  PinnedTree tree;
  while (std::optional<Message> request = receive_message(kSocket)) {
    if (!send_message(kSocket, answer_request(tree, plan, *request))) {
      break;
    }
  }
  ::_exit(0);
}

// ---- the run's side ----

bool read_owner(Message& answer, Owner& owner) {
  std::int64_t uid = 0;
  std::int64_t gid = 0;
  std::int64_t groups = 0;
  std::int64_t variables = 0;
  // A negative count is refused here, and a count larger than the fields that follow ends its loop
  // at the first missing one. `owner` may be half filled when this returns false, so the caller
  // must drop it.
  if (!answer.get_number(uid) || !answer.get_number(gid) || !answer.get_text(owner.identity.name) ||
      !answer.get_number(groups) || groups < 0) {
    return false;
  }
  owner.identity.uid = static_cast<uid_t>(uid);
  owner.identity.gid = static_cast<gid_t>(gid);
  for (std::int64_t i = 0; i < groups; ++i) {
    std::int64_t group = 0;
    if (!answer.get_number(group)) {
      return false;
    }
    owner.identity.groups.push_back(static_cast<gid_t>(group));
  }
  if (!answer.get_number(variables) || variables < 0) {
    return false;
  }
  for (std::int64_t i = 0; i < variables; ++i) {
    std::string variable;
    if (!answer.get_text(variable)) {
      return false;
    }
    owner.environment.push_back(std::move(variable));
  }
  return true;
}

Message asking(Ask what, std::string_view name = "") {
  Message request;
  request.number(static_cast<std::int64_t>(what)).text(name);
  return request;
}

}  // namespace

// Keeps references only: the plan and the stop signals must outlive this object. No process exists
// until pin() is called.
WorkerTree::WorkerTree(const RecorderPlan& plan, common::StopSignals& stops)
    : plan_(plan), stops_(stops) {}

WorkerTree::~WorkerTree() {
  if (worker_ < 0) {
    return;
  }
  // Its end of the socket closed, the worker ends by itself at once; one
  // that does not within a moment is held, and left.
  socket_.close();
  // 100 tries 10 ms apart give the worker about a second to end before it is killed.
  for (int tries = 0; tries < 100; ++tries) {
    if (::waitpid(worker_, nullptr, WNOHANG) == worker_) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  leave_behind();
}

// Never waits, because even SIGKILL does not end a process held in the kernel. It is const, on
// mutable members, since the const ask() calls it. With worker_ back at -1, ask() sends nothing
// more and the destructor has nobody to wait for.
void WorkerTree::leave_behind() const {
  ::kill(worker_, SIGKILL);
  // Reaped at once if it died; else the kernel holds it, and it is left.
  ::waitpid(worker_, nullptr, WNOHANG);
  worker_ = -1;
  socket_.close();
}

// The span points at worker_ itself, which leave_behind() sets to -1. Take it anew after each act:
// one kept from before would then read -1, which kill() takes as every process it may signal.
std::span<const pid_t> WorkerTree::processes() const {
  return worker_ > 0 ? std::span<const pid_t>(&worker_, 1) : std::span<const pid_t>();
}

bool WorkerTree::start() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    held_ =
        common::describe_error("cannot start the process for the run's acts in the tree", errno);
    return false;
  }
  // Owned from here on, so both ends are closed if the fork fails.
  common::UniqueFd ours(ends[0]);
  common::UniqueFd theirs(ends[1]);
  // Read before the fork, for serve() to compare with its getppid(): a different parent means that
  // the run has already ended.
  const pid_t run = ::getpid();
  const pid_t worker = ::fork();
  if (worker < 0) {
    held_ =
        common::describe_error("cannot start the process for the run's acts in the tree", errno);
    return false;
  }
  if (worker == 0) {
    // The worker goes on with its own copy of the plan, as it stood at the fork; later changes in
    // the run do not reach it.
    serve(theirs.release(), run, plan_);
  }
  worker_ = worker;
  socket_ = std::move(ours);
  // As long as the run kept this copy open, the end of the worker would not show on socket_.
  theirs.close();
  std::string hello;
  // The empty request sends nothing and only waits for the hello, which the worker sends unasked.
  if (!ask("", plan_.tree_deadlines.walk_ms, "starting the process for the run's acts in the tree",
           hello)) {
    return false;
  }
  Message said(hello);
  std::int64_t state = 0;
  std::string error;
  said.get_number(state);
  said.get_text(error);
  switch (static_cast<common::LockFile::State>(state)) {
    case common::LockFile::State::kHeld:
      return true;
    case common::LockFile::State::kBusy:
      held_ =
          "an act of an earlier run in the recorder's tree is still held in the kernel: its "
          "process keeps " +
          std::string(plan_.tree_lock_path);
      leave_behind();
      return false;
    case common::LockFile::State::kUnavailable:
      break;
  }
  // Without its lock a worker left behind would not be found by the next
  // run; this one goes on all the same, as the run does without its own.
  return true;
}

bool WorkerTree::ask(const std::string& request, int deadline_ms, const std::string& act,
                     std::string& answer) const {
  // Once an act is held, held_ stays set and every later act stops here, so the first message is
  // the one that is kept.
  if (held_ || worker_ < 0) {
    return false;
  }
  if (!request.empty() && !send_message(socket_.get(), Message(request))) {
    held_ = act + ": the process doing it has gone";
    leave_behind();
    return false;
  }
  // A stop that came before the act leaves it its deadline (the incomplete
  // archive is still removed); one that comes during it ends it at once.
  const bool stopped_before = stops_.take_pending() != 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
  for (;;) {
    // Does not block: the waiting is left to the call below, which also wakes for signals and for
    // the deadline.
    if (std::optional<Message> got = receive_message(socket_.get(), MSG_DONTWAIT)) {
      answer = got->bytes();
      return true;
    }
    if (errno != EAGAIN) {
      held_ = act + ": the process doing it ended before it answered";
      leave_behind();
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      held_ = act + ": no answer within " +
              common::seconds_text(std::chrono::milliseconds(deadline_ms)) +
              ", held in the kernel (the tree's owner may keep an inode lock there, through a "
              "FUSE file system of his); its process " +
              std::to_string(worker_) + " is left to end when the kernel lets it go";
      leave_behind();
      return false;
    }
    std::array<pollfd, 1> readable{{{socket_.get(), POLLIN, 0}}};
    // Rounded up, so that 0.4 ms left waits 1 ms; rounded down it would be 0, and the loop would
    // spin until the deadline. SIGCHLD only leads to another look at the socket, where an answer
    // sent just before the worker ended can still be read.
    const int signal = stops_.take_stop_child_or_ready(
        readable, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    // held_ stays unset here, so an act cut short by a stop is not reported as held.
    if (signal != 0 && signal != SIGCHLD && !stopped_before) {
      leave_behind();  // the run ends on the stop; nothing more is asked
      return false;
    }
  }
}

Pin WorkerTree::pin(const RecorderPlan& plan) {
  Pin pin;
  // Starts the worker on the first call. The request carries no plan: the worker walks by the one
  // it was forked with, and the argument here gives only the deadline and the wording of the act.
  if (worker_ < 0 && !start()) {
    return pin;
  }
  std::string answer;
  const std::string act =
      "walking to " + std::string(plan.capture_dir) + " and " + std::string(plan.archive_dir);
  if (!ask(asking(Ask::kPin).bytes(), plan.tree_deadlines.walk_ms, act, answer)) {
    return pin;
  }
  Message said(answer);
  std::int64_t has_owner = 0;
  // Filled aside, so that owner_ never holds an owner read only in part.
  Owner found;
  if (!said.get_maybe(pin.refusal) || !said.get_maybe(pin.captures_missing) ||
      !said.get_maybe(pin.archives_missing) || !said.get_number(has_owner) ||
      (has_owner != 0 && !read_owner(said, found))) {
    held_ = act + ": its process answered what the run cannot read";
    leave_behind();
    // An empty Pin, not the one at hand, which may already hold some of the fields.
    return {};
  }
  if (has_owner != 0) {
    owner_ = std::move(found);
  }
  return pin;
}

const Owner* WorkerTree::owner() const { return owner_ ? &*owner_ : nullptr; }

// False also when no answer came, so held() has to be looked at before the directory is taken to
// be there.
bool WorkerTree::capture_dir_missing() const {
  std::string answer;
  if (!ask(asking(Ask::kCaptureDirMissing).bytes(), plan_.tree_deadlines.look_ms,
           "looking at " + std::string(plan_.capture_dir), answer)) {
    return false;
  }
  Message said(answer);
  std::int64_t missing = 0;
  return said.get_number(missing) && missing != 0;
}

// No value means either no problem or no answer; held() tells when the act was held.
std::optional<std::string> WorkerTree::capture_file_problem(std::string_view name) {
  std::string answer;
  if (!ask(asking(Ask::kCaptureFileProblem, name).bytes(), plan_.tree_deadlines.look_ms,
           "looking at " + std::string(plan_.capture_dir) + std::string(name), answer)) {
    return std::nullopt;
  }
  Message said(answer);
  std::optional<std::string> problem;
  said.get_maybe(problem);
  return problem;
}

std::optional<std::string> WorkerTree::capture_content_problem(std::string_view name,
                                                               CaptureTimes times) {
  std::string answer;
  Message request = asking(Ask::kCaptureContentProblem, name);
  // Earliest before latest, after the name: the order in which answer_request() reads them.
  request.number(times.earliest).number(times.latest);
  if (!ask(request.bytes(), plan_.tree_deadlines.look_ms,
           "reading the end of " + std::string(plan_.capture_dir) + std::string(name), answer)) {
    return std::nullopt;
  }
  Message said(answer);
  std::optional<std::string> problem;
  said.get_maybe(problem);
  return problem;
}

std::size_t WorkerTree::captures_left() {
  std::string answer;
  if (!ask(asking(Ask::kCapturesLeft).bytes(), plan_.tree_deadlines.look_ms,
           "listing " + std::string(plan_.capture_dir), answer)) {
    return 0;
  }
  Message said(answer);
  std::int64_t left = 0;
  said.get_number(left);
  // No answer, an unreadable one and a negative count all give 0, so a 0 alone does not prove the
  // directory empty.
  return left > 0 ? static_cast<std::size_t>(left) : 0;
}

ArchiveCheck WorkerTree::flush_archive(std::string_view name) {
  std::string answer;
  if (!ask(asking(Ask::kFlushArchive, name).bytes(), plan_.tree_deadlines.flush_ms,
           "putting " + std::string(plan_.archive_dir) + std::string(name) + " on disk (fsync)",
           answer)) {
    // The default outcome says nothing about the disk; held() has to be asked before it is relied
    // on.
    return {};
  }
  Message said(answer);
  std::int64_t outcome = 0;
  ArchiveCheck check;
  said.get_number(outcome);
  said.get_text(check.detail);
  // The bare number can be cast back because the worker is a fork of this same program, with the
  // same enum values.
  check.outcome = static_cast<ArchiveCheck::Outcome>(outcome);
  return check;
}

Removal WorkerTree::remove_archive(std::string_view name) {
  std::string answer;
  if (!ask(asking(Ask::kRemoveArchive, name).bytes(), plan_.tree_deadlines.remove_ms,
           "removing the incomplete archive " + std::string(plan_.archive_dir) + std::string(name),
           answer)) {
    // kAbsent here means only that no answer came; the archive may still be there.
    return {Removal::Outcome::kAbsent, ""};
  }
  Message said(answer);
  std::int64_t outcome = 0;
  Removal removal{Removal::Outcome::kAbsent, ""};
  said.get_number(outcome);
  said.get_text(removal.detail);
  removal.outcome = static_cast<Removal::Outcome>(outcome);
  return removal;
}

}  // namespace pcapcycle
