# shellcheck shell=bash
# Throwaway containers of this machine's own system, for scripts/check-systemd
# and scripts/measure-sandbox: systemd-nspawn over an overlay of / whose
# writes go to a tmpfs, so that the host's files are never written, each
# with only a loopback network. Sourced, not run; the caller has checked
# that the machine can run them. containers_init makes the temporary
# directory and the trap that takes everything down again at exit, even on
# failure or Ctrl-C: the containers, their mounts, the directory.

# containers_init DEB: the package that make_root puts into each container.
containers_init() {
  container_deb=$1
  work=$(mktemp -d /tmp/portal-containers.XXXXXX)
  chmod 0755 "$work"
  # systemd-nspawn keeps its state under /run/systemd/nspawn, which lies on
  # the root file system when /run is no tmpfs: removed after, if this run
  # made it.
  if [[ -e /run/systemd/nspawn ]]; then nspawn_state_was_there=1; else nspawn_state_was_there=; fi
  nspawn_pids=()
  mounts=()
  # What systemd-nspawn keeps for each container while it runs, and leaves
  # behind when it has to be killed.
  nspawn_leftovers=()
  trap containers_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

containers_cleanup() {
  local status=$? pid mount i path
  trap - EXIT INT TERM
  # SIGTERM asks a container to shut down; what has not ended 20 seconds
  # later is killed, and what its systemd-nspawn would have removed on its
  # way out is removed here.
  for pid in "${nspawn_pids[@]}"; do
    kill -TERM "$pid" 2> /dev/null || true
  done
  for ((i = 0; i < 100; i++)); do
    for pid in "${nspawn_pids[@]}"; do
      if kill -0 "$pid" 2> /dev/null; then
        sleep 0.2
        continue 2
      fi
    done
    break
  done
  for pid in "${nspawn_pids[@]}"; do
    kill -KILL "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
  done
  for path in "${nspawn_leftovers[@]}"; do
    rm -rf "$path"
  done
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    mount=${mounts[i]}
    umount "$mount" 2> /dev/null || umount --lazy "$mount" || true
  done
  rm -rf "$work"
  if [[ -z $nspawn_state_was_there ]]; then
    rmdir /run/systemd/nspawn/propagate /run/systemd/nspawn/locks /run/systemd/nspawn 2> /dev/null || true
  fi
  exit "$status"
}

# make_root NAME: an overlay of / at $work/NAME/root whose writes go to a
# tmpfs, with the package and the checks of scripts/check-systemd.d in
# /opt/portal-test.
make_root() {
  local dir=$work/$1
  mkdir -p "$dir/upper" "$dir/root"
  mount -t tmpfs -o mode=0755 portal-test "$dir/upper"
  mounts+=("$dir/upper")
  mkdir "$dir/upper/data" "$dir/upper/work"
  mount -t overlay -o "lowerdir=/,upperdir=$dir/upper/data,workdir=$dir/upper/work" portal-test "$dir/root"
  mounts+=("$dir/root")
  mkdir -p "$dir/root/opt/portal-test"
  cp "$container_deb" scripts/check-systemd.d/* "$dir/root/opt/portal-test/"
  chmod -R a+rX "$dir/root/opt/portal-test"
}

# boot_to_basic NAME: the container NAME, once booted, starts basic.target
# only: whatever the host has enabled (a database, a getty) stays off.
boot_to_basic() {
  ln -sf /lib/systemd/system/basic.target "$work/$1/root/etc/systemd/system/default.target"
}

# start_container NAME ARG...: runs systemd-nspawn on NAME's root with ARGs;
# its pid goes into nspawn_pids, its output into $work/NAME/console.
start_container() {
  local name=$1 machine="portal-$1-$$"
  shift
  # Its lock on the root directory, named by that directory's device and inode.
  nspawn_leftovers+=("/run/systemd/nspawn/propagate/$machine"
    "/run/systemd/nspawn/locks/inode-$(stat -c '%d:%i' "$work/$name/root")")
  systemd-nspawn --quiet --register=no --keep-unit --link-journal=no --private-network \
    --console=passive --machine="$machine" -D "$work/$name/root" "$@" \
    < /dev/null > "$work/$name/console" 2>&1 &
  nspawn_pids+=($!)
}

# init_pid NSPAWN_PID: the pid, on the host, of the container's first
# process (systemd, or nspawn's stub init), empty while there is none.
init_pid() {
  pgrep -P "$1" | head -n 1
}

# inside PID COMMAND...: runs COMMAND in every namespace of the container
# whose first process is PID, with a clean environment.
inside() {
  local pid=$1
  shift
  nsenter --target "$pid" --all \
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    SYSTEMD_PAGER= SYSTEMD_COLORS=0 "$@"
}

# last_words NAME: the last line the container NAME printed, for a failure.
last_words() {
  local line
  line=$(grep -v '^[[:space:]]*$' "$work/$1/console" | tail -n 1)
  echo "${line:-nothing}"
}

# wait_booted NAME NSPAWN_PID SECONDS: waits until systemd in the container
# NAME says its boot is over; then booted_init is its first process and
# booted_state "running" or "degraded". Otherwise returns 1 with the reason
# in boot_failure.
wait_booted() {
  local name=$1 nspawn_pid=$2 deadline=$((SECONDS + $3))
  booted_init=''
  booted_state=''
  # shellcheck disable=SC2034 # read by the caller
  boot_failure=''
  while [[ $booted_state != running && $booted_state != degraded ]]; do
    if ! kill -0 "$nspawn_pid" 2> /dev/null; then
      # shellcheck disable=SC2034
      boot_failure="systemd-nspawn ended before its container finished booting (its last line: $(last_words "$name"))"
      return 1
    fi
    if [[ $SECONDS -ge $deadline ]]; then
      # shellcheck disable=SC2034
      boot_failure="the container had not finished booting after $3 s (state: ${booted_state:-unknown}; its last line: $(last_words "$name"))"
      return 1
    fi
    sleep 0.2
    booted_init=$(init_pid "$nspawn_pid")
    [[ -n $booted_init ]] || continue
    booted_state=$(inside "$booted_init" systemctl is-system-running 2> /dev/null) || true
  done
}
