#pragma once

// For the tests of the bounded helpers, the alarm file and the pass: a real
// holder of a file's inode lock, and a look at the helper processes, each
// wait for one bounded, so that a helper that never ends fails its test
// instead of holding the run.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// The state letter of process `pid` ('R', 'S', 'D', 'Z'), or '\0' when
// there is no such process.
inline char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? '\0' : text[paren + 2];
}

// Where in the kernel process `pid` sleeps, such as "handle_userfault".
inline std::string waits_in(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
  return {(std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()};
}

// Whether `pid` sleeps in the kernel (state D) within system call `number`
// (/proc/PID/syscall): in the call itself, not in a fault before it, as a
// forked child's first touches of its pages may be on a busy machine.
inline bool sleeps_in_call(pid_t pid, long number) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long current = -1;
  return process_state(pid) == 'D' && in >> current && current == number;
}

// Whether `child` (a child of ours, made by fork or by clone without an
// exit signal) has ended within `bound`; reaps it if so. Never waits
// longer, whatever holds the child.
inline bool reaped_within(pid_t child, std::chrono::milliseconds bound) {
  const auto give_up_at = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const pid_t reaped = ::waitpid(child, nullptr, __WALL | WNOHANG);
    if (reaped == child) {
      return true;
    }
    if (reaped < 0 && errno != EINTR) {
      return false;
    }
    if (std::chrono::steady_clock::now() >= give_up_at) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Whether process `pid`, not ours, has gone (or is a zombie) within `bound`.
inline bool gone_within(pid_t pid, std::chrono::milliseconds bound) {
  const auto give_up_at = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const char state = process_state(pid);
    if (state == '\0' || state == 'Z') {
      return true;
    }
    if (std::chrono::steady_clock::now() >= give_up_at) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A page of this process whose first touch faults into a userfaultfd that
// nobody serves, so a system call that touches it waits in the kernel for
// as long as the process lives; nullptr if one cannot be made. Each holder
// below makes one in a process of its own.
inline void* unserved_page() {
  // cppcheck-suppress invalidFunctionArg
  void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  const int faults = static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC));
  uffdio_api api{UFFD_API, 0, 0};
  uffdio_register range{
      {reinterpret_cast<unsigned long>(page), 4096}, UFFDIO_REGISTER_MODE_MISSING, 0};
  const bool set_up = page != MAP_FAILED && faults >= 0 && ::ioctl(faults, UFFDIO_API, &api) == 0 &&
                      ::ioctl(faults, UFFDIO_REGISTER, &range) == 0;
  return set_up ? page : nullptr;
}

// Every descriptor but standard input, output and error and `kept` (none
// if negative) closed.
inline void close_all_but(int kept) {
  if (kept < 0) {
    static_cast<void>(::close_range(STDERR_FILENO + 1, ~0U, 0));
    return;
  }
  if (kept > STDERR_FILENO + 1) {
    static_cast<void>(::close_range(STDERR_FILENO + 1, kept - 1, 0));
  }
  static_cast<void>(::close_range(kept + 1, ~0U, 0));
}

// fork() for a holder: the child gets SIGKILL when this process ends,
// however that ends (a failed assertion, a sanitizer's abort, a timeout's
// SIGKILL, in_child_process's kill), and holds none of its descriptors but
// standard input, output and error and `kept`. A holder left behind must
// neither stay held for good nor keep a lock the run holds (a flock(1)
// around the suite hands its descriptor down).
inline pid_t fork_holder(int kept) {
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
      ::_exit(1);
    }
    close_all_but(kept);
  }
  return child;
}

// Whether the holder said on `ready` that it is set up ('y').
inline bool holder_set_up(int ready) {
  char held = 'n';
  return ::read(ready, &held, 1) == 1 && held == 'y';
}

// Waits, within a bound only a hang reaches, until `pid` waits in the
// kernel for the fault of its unserved page.
inline void wait_until_held(pid_t pid) {
  for (int tries = 0; tries < 500 && waits_in(pid) != "handle_userfault"; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Forks a holder that runs `hold(target, ready)`: it says on `ready`
// whether it is set up, then faults on a page nobody serves. Returns once
// it waits in the kernel for that fault (the `role` of `target` is named
// if it does not); -1 if no pipe could be made.
template <typename Hold>
inline pid_t fork_faulting_holder(const std::string& role, const std::string& target, Hold hold) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return -1;
  }
  const pid_t holder = fork_holder(ready[1]);
  if (holder == 0) {
    hold(target, ready[1]);
  }
  ::close(ready[1]);
  if (!holder_set_up(ready[0])) {
    ADD_FAILURE() << "could not set up a " << role << " of " << target;
  }
  ::close(ready[0]);
  wait_until_held(holder);
  EXPECT_EQ(waits_in(holder), "handle_userfault")
      << "the " << role << " of " << target << " is not held";
  return holder;
}

// A process that holds `path`'s inode lock for as long as this object lives,
// as the web tree's user can with a FUSE file: it write()s into the file
// from a page whose fault nobody ever serves (a userfaultfd it never
// reads), so the write waits in the kernel with the lock taken, and every
// truncate or write of the file by anyone else waits behind it. Killing it
// ends its write, and lets them go. Needs root (a kernel-mode fault of a
// userfaultfd).
// It never outlives the test process and holds nothing of the test's but
// the file (fork_holder).
class HeldFile {
 public:
  explicit HeldFile(const std::string& path)
      : holder_(fork_faulting_holder("holder", path, hold)) {}
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile() { release(); }

  // The holder's process, until released.
  [[nodiscard]] pid_t pid() const { return holder_; }

  void release() {
    if (holder_ > 0) {
      ::kill(holder_, SIGKILL);
      EXPECT_TRUE(reaped_within(holder_, std::chrono::seconds(10))) << "the holder did not end";
      holder_ = -1;
    }
  }

 private:
  [[noreturn]] static void hold(const std::string& path, int ready) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    void* page = unserved_page();
    const bool set_up = fd >= 0 && page != nullptr;
    const char held = set_up ? 'y' : 'n';
    if (::write(ready, &held, 1) != 1 || !set_up) {
      ::_exit(1);
    }
    [[maybe_unused]] const ssize_t written = ::write(fd, page, 100);
    ::_exit(0);
  }

  pid_t holder_ = -1;
};

// A process that holds the lock of directory `dir` for as long as this
// object lives, as any user who may look into it can: it lists the
// directory (getdents64) into a page whose fault nobody ever serves, which
// keeps the directory's lock taken for reading, and a second process then
// queues for the lock to create a name there (`dir`/held, made beforehand,
// so that the create finds it and makes nothing). From then on every lookup
// there of a name not in the kernel's cache waits behind the queued one,
// beyond even SIGKILL. Killing the first lets everything go. Needs root (a
// kernel-mode fault of a userfaultfd). Neither process outlives the test
// process or holds anything of its (fork_holder).
class HeldDirectory {
 public:
  explicit HeldDirectory(const std::string& dir) {
    { std::ofstream made(dir + "/held"); }
    lister_ = fork_faulting_holder("lister", dir, list_into_unserved_page);
    if (lister_ < 0) {
      return;
    }
    creator_ = fork_holder(-1);
    if (creator_ == 0) {
      [[maybe_unused]] const int fd =
          ::open((dir + "/held").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ::_exit(0);
    }
    for (int tries = 0; tries < 500 && !sleeps_in_call(creator_, SYS_openat); ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(sleeps_in_call(creator_, SYS_openat)) << "nothing queues for the lock of " << dir;
  }
  HeldDirectory(const HeldDirectory&) = delete;
  HeldDirectory& operator=(const HeldDirectory&) = delete;
  ~HeldDirectory() { release(); }

  void release() {
    for (pid_t* child : {&lister_, &creator_}) {
      if (*child > 0) {
        ::kill(*child, SIGKILL);
        EXPECT_TRUE(reaped_within(*child, std::chrono::seconds(10))) << "a holder did not end";
        *child = -1;
      }
    }
  }

 private:
  [[noreturn]] static void list_into_unserved_page(const std::string& dir, int ready) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    void* page = unserved_page();
    const bool set_up = fd >= 0 && page != nullptr;
    const char held = set_up ? 'y' : 'n';
    if (::write(ready, &held, 1) != 1 || !set_up) {
      ::_exit(1);
    }
    [[maybe_unused]] const long listed = ::syscall(SYS_getdents64, fd, page, 4096);
    ::_exit(0);
  }

  pid_t lister_ = -1;
  pid_t creator_ = -1;
};

// The helper processes this process has made that still live, by their
// name ("pidwarden-probe"), with us as their parent.
inline std::vector<pid_t> helpers_named(const std::string& wanted) {
  std::vector<pid_t> writers;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream status(entry.path() / "status");
    std::string line;
    bool ours_by_name = false;
    pid_t parent = -1;
    while (std::getline(status, line)) {
      if (line == "Name:\t" + wanted) {
        ours_by_name = true;
      } else if (line.rfind("PPid:\t", 0) == 0) {
        parent = std::stoi(line.substr(6));
      }
    }
    if (ours_by_name && parent == ::getpid() && process_state(std::stoi(name)) != 'Z') {
      writers.push_back(std::stoi(name));
    }
  }
  return writers;
}

// The alarm file's writer processes this process has made and that still
// live. A writer that is done waits, holding nothing, until its pass ends.
inline std::vector<pid_t> alarm_writers() { return helpers_named("pidwarden-alarm"); }

// The writers made since `before` was taken.
inline std::vector<pid_t> alarm_writers_since(const std::vector<pid_t>& before) {
  std::vector<pid_t> made;
  for (const pid_t writer : alarm_writers()) {
    if (std::find(before.begin(), before.end(), writer) == before.end()) {
      made.push_back(writer);
    }
  }
  return made;
}

// What process `pid` has open, by the paths /proc shows.
inline std::set<std::string> open_files_of(pid_t pid) {
  std::set<std::string> files;
  std::error_code ignored;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    files.insert(std::filesystem::read_symlink(entry.path(), ignored).string());
  }
  return files;
}

// Whether any process has `path` open.
inline bool anyone_has_open(const std::string& path) {
  return std::ranges::any_of(std::filesystem::directory_iterator("/proc"),
                             [&path](const auto& entry) {
                               const std::string name = entry.path().filename();
                               return name.find_first_not_of("0123456789") == std::string::npos &&
                                      open_files_of(std::stoi(name)).count(path) > 0;
                             });
}

}  // namespace test_support
