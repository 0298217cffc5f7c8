#!/usr/bin/env bats
# shellcheck disable=SC2016 # every script here is expanded inside the sandbox
# What both programs, as shipped, answer at the prompt before doing anything:
# an argument, and a user who is not root. Neither may touch the alarm
# file, a lock, a service or a capture then.

load helpers

setup() {
  require_sandbox
}

@test "--help and --version answer on standard output, anything else is refused with 64; nothing done" {
  run in_sandbox '
    for program in pidwarden pcapcycle; do
      for arguments in --help --version -h "--help extra" now "--check now"; do
        # shellcheck disable=SC2086 # split on purpose
        $program $arguments > /run/out 2> /run/err; status=$?
        echo "$program $arguments: status=$status out=$(wc -l < /run/out) err=$(head -1 /run/err)"
      done
      $program --version
    done
    pidwarden --help
    traces'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
pidwarden --help: status=0 out=6 err=
pidwarden --version: status=0 out=1 err=
pidwarden -h: status=64 out=0 err=pidwarden: unexpected argument '-h'
pidwarden --help extra: status=64 out=0 err=pidwarden: unexpected argument '--help'
pidwarden now: status=64 out=0 err=pidwarden: unexpected argument 'now'
pidwarden --check now: status=64 out=0 err=pidwarden: unexpected argument '--check'
pidwarden 1.0.0
pcapcycle --help: status=0 out=4 err=
pcapcycle --version: status=0 out=1 err=
pcapcycle -h: status=64 out=0 err=pcapcycle: unexpected argument '-h'
pcapcycle --help extra: status=64 out=0 err=pcapcycle: unexpected argument '--help'
pcapcycle now: status=64 out=0 err=pcapcycle: unexpected argument 'now'
pcapcycle --check now: status=64 out=0 err=pcapcycle: unexpected argument '--check'
pcapcycle 1.0.0
usage: pidwarden [--help | --version | --check]
One pass over the watched services: each found down is started, and the
alarm file is rewritten.
--check: what each service's pid file and its init system say of it, and
whether they agree; nothing is started or written.
Run as root, with no argument or --check; see pidwarden(8).
traces: none
EOF
}

# dunak himself, or any user but root: one line, exit 77, nothing looked at.
@test "run without root, each says so in one line and exits 77; nothing done" {
  run in_sandbox '
    chmod 0777 /run
    for program in pidwarden pcapcycle; do
      setpriv --reuid=dunak --regid=dunak --init-groups "$(command -v $program)" \
        > /run/out 2> /run/err
      echo "$program: status=$? out=$(wc -c < /run/out) $(cat /run/err)"
    done
    setpriv --reuid=dunak --regid=dunak --init-groups "$(command -v pidwarden)" --check \
      > /run/out 2> /run/err
    echo "pidwarden --check: status=$? out=$(wc -c < /run/out) $(cat /run/err)"
    traces'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
pidwarden: status=77 out=0 pidwarden: must run as root; nothing done
pcapcycle: status=77 out=0 pcapcycle: must run as root; nothing done
pidwarden --check: status=77 out=0 pidwarden: must run as root; nothing done
traces: none
EOF
}
