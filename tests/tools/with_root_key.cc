// with_root_key COMMAND [ARG...]: runs COMMAND in a session keyring of its
// own that holds a key, "portal-test-secret", as a root login's does once
// pam_keyinit has made one (su -l, a root console). A process that
// possesses the keyring sees the key in /proc/keys; one of another user's
// with a keyring of its own does not.
#include <linux/keyctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: with_root_key COMMAND [ARG...]\n");
    return 2;
  }
  const char secret[] = "root's own";
  if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, "portal-test") < 0 ||
      ::syscall(SYS_add_key, "user", "portal-test-secret", secret, sizeof(secret),
                KEY_SPEC_SESSION_KEYRING) < 0) {
    std::perror("with_root_key: a session keyring with a key");
    return 1;
  }
  ::execvp(argv[1], argv + 1);
  std::perror(argv[1]);
  return 127;
}
