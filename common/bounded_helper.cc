#include "common/bounded_helper.h"

#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "common/child_setup.h"
#include "common/kernel_calls.h"

namespace common {

namespace {

constexpr std::size_t kStackBytes = std::size_t{256} << 10U;
constexpr std::size_t kJobAlignment = 64;

std::size_t rounded_up(std::size_t bytes, std::size_t unit) {
  return (bytes + unit - 1) / unit * unit;
}

timespec monotonic_now() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

timespec after(const timespec& start, std::chrono::milliseconds wait) {
  const auto nanoseconds = std::chrono::nanoseconds(start.tv_nsec) +
                           std::chrono::duration_cast<std::chrono::nanoseconds>(wait);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(nanoseconds);
  return {start.tv_sec + static_cast<time_t>(seconds.count()),
          static_cast<long>((nanoseconds - seconds).count())};
}

bool passed(const timespec& deadline) {
  const timespec now = monotonic_now();
  return now.tv_sec > deadline.tv_sec ||
         (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// Whether the helper is there to take commands or to be waited for.
bool lives(BoundedHelper::State state) {
  switch (state) {
    case BoundedHelper::State::kWorking:
    case BoundedHelper::State::kFailed:
    case BoundedHelper::State::kBusy:
    case BoundedHelper::State::kTooLong:
      return true;
    case BoundedHelper::State::kBlocked:
    case BoundedHelper::State::kEnded:
    case BoundedHelper::State::kNotStarted:
      break;
  }
  return false;
}

}  // namespace

BoundedHelper::BoundedHelper(const Settings& settings, std::size_t job_bytes)
    : deadline_(settings.deadline) {
  if (settings.deadline_for_all_waits) {
    left_for_all_waits_ = settings.deadline;
  }
  if (settings.name.size() >= sizeof(helper::Shared::name) ||
      settings.lock_path.size() > PATH_MAX) {
    start_error_ = ENAMETOOLONG;
    return;
  }
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t job_offset = rounded_up(sizeof(helper::Shared), kJobAlignment);
  mapped_bytes_ = page + kStackBytes + rounded_up(job_offset + job_bytes, page);
  void* memory =
      ::mmap(nullptr, mapped_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    start_error_ = errno;
    return;
  }
  mapping_ = memory;
  // Below the stack, a page that faults: an overflow ends the helper, and
  // never reaches another mapping of ours.
  static_cast<void>(::mprotect(memory, page, PROT_NONE));
  char* stack_top = static_cast<char*>(memory) + page + kStackBytes;
  // Default-initialised: only what has an initialiser is written.
  shared_ = new (stack_top) helper::Shared;
  shared_->parent = ::getpid();
  shared_->close_below = descriptors_to_close();
  shared_->time_commands = !settings.deadline_for_all_waits;
  std::memcpy(shared_->name, settings.name.data(), settings.name.size());
  shared_->name[settings.name.size()] = '\0';
  std::memcpy(shared_->lock_path, settings.lock_path.data(), settings.lock_path.size());
  shared_->lock_path[settings.lock_path.size()] = '\0';
  job_memory_ = stack_top + job_offset;
}

BoundedHelper::~BoundedHelper() {
  if (!left_) {
    end();
  }
  // A block no helper ever ran on is ours to give back.
  if (!started_ && mapping_ != nullptr) {
    static_cast<void>(::munmap(mapping_, mapped_bytes_));
  }
}

void BoundedHelper::start(const helper::Job& job, int first_command) {
  if (shared_ == nullptr || started_) {
    return;
  }
  shared_->job = job;
  post_to_slot(first_command, {});
  // Blocked here, so that the helper starts with every signal blocked: a
  // handler of ours must never run on its stack, not even before its first
  // instruction. The C library's own mask calls would leave two out.
  const std::uint64_t every_signal = ~std::uint64_t{0};
  std::uint64_t ours = 0;
  kernel::set_signal_mask(&every_signal, &ours);
  char* stack_top = reinterpret_cast<char*>(shared_);
  // No exit signal: its end is seen through `progress`.
  pid_ = ::clone(helper::helper_main, stack_top, CLONE_VM | CLONE_CHILD_CLEARTID, shared_, nullptr,
                 nullptr, reinterpret_cast<pid_t*>(&shared_->progress));
  const int clone_error = errno;
  kernel::set_signal_mask(&ours, nullptr);
  if (pid_ < 0) {
    start_error_ = clone_error;
    pid_ = -1;
    shared_ = nullptr;
    job_memory_ = nullptr;
    return;
  }
  started_ = true;
  state_ = State::kWorking;
}

bool BoundedHelper::slots_full() const {
  const std::uint32_t progress = kernel::load_acquired(shared_->progress);
  return progress == 0 || posted_ - (progress - 1) >= helper::kSlots;
}

// Into the next slot, which the helper is done with.
void BoundedHelper::post_to_slot(int command, std::string_view text) {
  helper::Slot& slot = shared_->slots[posted_ % helper::kSlots];
  slot.command = command;
  slot.size = static_cast<std::uint32_t>(text.size());
  if (!text.empty()) {
    std::memcpy(slot.text, text.data(), text.size());
  }
  ++posted_;
  kernel::store_released(shared_->posted, posted_);
}

// The helper is woken only when it is waited for (wait()): each wake costs
// as much as a few system calls.
void BoundedHelper::post(int command, std::string_view text) {
  if (state_ != State::kWorking || ended_ || left_) {
    return;
  }
  if (text.size() > helper::kSlotText) {
    // What the helper did so far may have failed first.
    if (wait() == State::kWorking) {
      state_ = State::kTooLong;
      refused_size_ = text.size();
    }
    return;
  }
  if (slots_full() && wait() != State::kWorking) {
    return;
  }
  post_to_slot(command, text);
}

void BoundedHelper::wake() {
  if (lives(state_)) {
    kernel::futex_wake(shared_->posted);
  }
}

BoundedHelper::State BoundedHelper::end() {
  if (!ended_ && lives(state_)) {
    ended_ = true;
    if (!slots_full() || lives(wait())) {
      post_to_slot(helper::kEnd, {});
    }
  }
  return wait();
}

BoundedHelper::State BoundedHelper::wait() {
  if (!lives(state_)) {
    return state_;
  }
  if (!left_for_all_waits_) {
    return wait_within(deadline_);
  }
  const auto began = std::chrono::steady_clock::now();
  const State state = wait_within(*left_for_all_waits_);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  left_for_all_waits_ = std::max(std::chrono::milliseconds(0), *left_for_all_waits_ - waited);
  return state;
}

BoundedHelper::State BoundedHelper::wait_within(std::chrono::milliseconds allowed) {
  kernel::futex_wake(shared_->posted);
  const timespec waited_from = monotonic_now();
  timespec deadline = after(waited_from, allowed);
  for (;;) {
    const std::uint32_t progress = kernel::load_acquired(shared_->progress);
    if (progress == 0) {
      note_end(deadline);
      return state_;
    }
    taken_ = progress - 1;
    if (taken_ == posted_) {
      // Idle now: what it answered stays as it is.
      if (state_ == State::kWorking && shared_->answer != helper::kWorking) {
        state_ = shared_->answer == helper::kBusy ? State::kBusy : State::kFailed;
      }
      return state_;
    }
    if (kernel::futex_wait(shared_->progress, progress, &deadline) != -ETIMEDOUT) {
      continue;
    }
    if (const auto later = deadline_after(waited_from, deadline, allowed)) {
      deadline = *later;
      continue;
    }
    give_up();
    return state_;
  }
}

// At `deadline`: the helper wakes us only once it has taken every command
// posted, so the command it is on now may have begun after this wait did,
// and have its own deadline still to come. Nothing with one deadline for
// all waits, or when the command it is on is overdue.
std::optional<timespec> BoundedHelper::deadline_after(const timespec& waited_from,
                                                      const timespec& deadline,
                                                      std::chrono::milliseconds allowed) {
  const std::uint32_t progress = kernel::load_acquired(shared_->progress);
  if (progress == 0 || progress - 1 == posted_) {
    return deadline;  // ended or idle since: looked at again at once
  }
  taken_ = progress - 1;
  if (left_for_all_waits_) {
    return std::nullopt;
  }
  const std::uint64_t began = kernel::load_acquired(shared_->began);
  const timespec begun{static_cast<time_t>(began / 1'000'000'000U),
                       static_cast<long>(began % 1'000'000'000U)};
  const bool later = begun.tv_sec > waited_from.tv_sec ||
                     (begun.tv_sec == waited_from.tv_sec && begun.tv_nsec > waited_from.tv_nsec);
  const timespec own = after(later ? begun : waited_from, allowed);
  if (passed(own)) {
    return std::nullopt;
  }
  return own;
}

// Ended before it was told to: killed by a signal, say. It is reaped to
// tell how, but not waited for beyond the deadline: the kernel clears
// `progress` before the rest of its end, which can itself wait (the flush
// of a file at its close).
void BoundedHelper::note_end(const timespec& deadline) {
  for (;;) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid_, &status, __WCLONE | WNOHANG);
    if (reaped == pid_) {
      end_status_ = status;
      break;
    }
    if ((reaped < 0 && errno != EINTR) || passed(deadline)) {
      break;
    }
    const timespec a_moment{0, 1'000'000};
    ::nanosleep(&a_moment, nullptr);
  }
  state_ = State::kEnded;
  shared_ = nullptr;
  job_memory_ = nullptr;
  pid_ = -1;
}

// Left behind: killed, so that whatever the kernel lets it finish is its
// last act, and its block never looked at again.
void BoundedHelper::give_up() {
  static_cast<void>(::kill(pid_, SIGKILL));
  state_ = State::kBlocked;
  shared_ = nullptr;
  job_memory_ = nullptr;
}

}  // namespace common
