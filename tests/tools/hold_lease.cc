// hold_lease FILE: takes a write lease on FILE and holds it until killed,
// ignoring the kernel's request to give it up (SIGIO), as a careless or
// hostile holder would. Every open of FILE by another process then waits
// for /proc/sys/fs/lease-break-time, unless it does not block. Prints
// "held" once the lease is taken.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hold_lease FILE\n");
    return 2;
  }
  static_cast<void>(std::signal(SIGIO, SIG_IGN));
  const int fd = ::open(argv[1], O_RDWR | O_CLOEXEC);
  if (fd < 0 || ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  std::puts("held");
  std::fflush(stdout);
  for (;;) {
    ::pause();
  }
}
