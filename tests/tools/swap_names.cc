// swap_names A B: exchanges the names A and B (renameat2 RENAME_EXCHANGE),
// over and over until killed, as the owner of their directory can to race a
// program that checks a path and then uses it. Prints "swapping" once the
// first exchange has been made.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: swap_names A B\n");
    return 2;
  }
  for (bool first = true;; first = false) {
    if (::syscall(SYS_renameat2, AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) != 0) {
      std::perror("renameat2");
      return 1;
    }
    if (first) {
      std::puts("swapping");
      std::fflush(stdout);
    }
  }
}
