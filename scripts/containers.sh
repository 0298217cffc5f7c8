# shellcheck shell=bash
# Throwaway containers of this machine's own system, for scripts/check-systemd
# and scripts/measure-sandbox: systemd-nspawn over an overlay of / whose
# writes go to a tmpfs, so that the host's files are never written, each
# with only a loopback network and a control group of its own. Sourced, not
# run; the caller has checked that the machine can run them.
#
# A run marks everything it makes with its name, portal-containers.PID-START.XXXXXX
# (its shell's pid and start time, and mktemp's letters): its directory
# /tmp/NAME, which holds the mounts and the list of what else it made, the
# control groups NAME-CONTAINER (or, where systemd is the init, the scopes
# NAME-CONTAINER.scope) and the machines portal-CONTAINER-XXXXXX. At exit,
# even on failure, Ctrl-C or SIGTERM, it kills every process of its
# containers and removes all of that. A run that was killed outright (kill -9)
# cannot: the next run, of either script, finds its directory, sees that its
# shell is gone, and ends what it left first, saying so in one line. Nothing
# of a run still going, or of the host, is touched.

containers_work_prefix=/tmp/portal-containers.

# containers_init DEB: the package that make_root puts into each container.
containers_init() {
  container_deb=$1
  containers_caller=${0##*/}
  work=$(mktemp -d "$containers_work_prefix$$-$(process_start $$).XXXXXX")
  chmod 0755 "$work"
  run_name=${work#/tmp/}
  run_letters=${work##*.}
  nspawn_pids=()
  trap containers_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  end_runs_left_behind
  # systemd-nspawn keeps its state under /run/systemd/nspawn, which lies on
  # the root file system when /run is no tmpfs: removed at the end, if this
  # run made it.
  local dir
  for dir in /run/systemd /run/systemd/nspawn; do
    [[ -e $dir ]] || echo "$dir" >> "$work/made"
  done
  # Where systemd is the init, each container goes into a scope of its own
  # that systemd delegates to it; elsewhere into a control group this run
  # makes below its own, in each hierarchy systemd-nspawn uses.
  cgroup_roots=()
  cgroup_parent=
  if [[ -d /run/systemd/system ]]; then
    return
  fi
  if [[ -f /sys/fs/cgroup/cgroup.controllers ]]; then
    cgroup_roots=(/sys/fs/cgroup)
    cgroup_parent=$(sed -n 's/^0:://p' /proc/self/cgroup)
  else
    cgroup_roots=(/sys/fs/cgroup/systemd)
    [[ ! -f /sys/fs/cgroup/unified/cgroup.controllers ]] || cgroup_roots+=(/sys/fs/cgroup/unified)
    # systemd-nspawn takes its path from name=systemd, for both.
    cgroup_parent=$(sed -n 's/^[0-9]*:name=systemd://p' /proc/self/cgroup)
  fi
  cgroup_parent=${cgroup_parent%/}
}

# process_start PID: when the process PID started (clock ticks since boot),
# which tells it from a later process given the same pid; empty once it is
# gone.
process_start() {
  local stat
  stat=$(cat "/proc/$1/stat" 2> /dev/null) || return 0
  # The fields after the command's name, which may hold spaces and
  # parentheses: the start time is the 22nd of the whole line.
  stat=${stat##*) }
  # shellcheck disable=SC2086 # split into the fields
  set -- $stat
  echo "${20}"
}

# end_runs_left_behind: ends what each earlier run whose shell is gone left,
# one line each.
end_runs_left_behind() {
  local dir name owner pid start
  for dir in "$containers_work_prefix"*; do
    name=${dir#/tmp/}
    # Only a directory that a run of root's made: named as this script
    # names them, root's own and writable by root alone.
    [[ $name =~ ^portal-containers\.([0-9]+)-([0-9]+)\.[A-Za-z0-9]{6}$ && -d $dir && ! -L $dir ]] || continue
    pid=${BASH_REMATCH[1]}
    start=${BASH_REMATCH[2]}
    owner=$(stat -c '%u %A' "$dir")
    [[ $owner == "0 drwxr-xr-x" || $owner == "0 drwx------" ]] || continue
    [[ $(process_start "$pid") != "$start" ]] || continue
    echo "$containers_caller: ended what an earlier run, killed before its end (pid $pid), left: $(end_run "$dir")"
  done
}

# end_run DIR: kills every process of the containers of the run whose
# directory DIR is, removes their control groups or scopes and
# systemd-nspawn's state for them, then unmounts and removes DIR; prints
# what it ended, such as "3 containers, 6 mounts".
end_run() {
  local dir=$1 line i left mounts=() cgroups=() scopes=() state=()
  local -A running=()
  # Only names this run gave.
  if [[ -f $dir/cgroups ]]; then
    while read -r line; do
      [[ $line == /sys/fs/cgroup/* && $line != *..* && ${line##*/} == "${dir#/tmp/}"-* ]] && cgroups+=("$line")
    done < "$dir/cgroups"
  fi
  if [[ -f $dir/scopes ]]; then
    while read -r line; do
      [[ $line == "${dir#/tmp/}"-*.scope ]] && scopes+=("$line")
    done < "$dir/scopes"
  fi
  [[ ! -f $dir/nspawn-state ]] || mapfile -t state < "$dir/nspawn-state"
  for line in "${scopes[@]}"; do
    ! scope_running "$line" || running[$line]=1
    systemctl kill --signal=SIGKILL "$line" 2> /dev/null || true
  done
  # Counted before any is killed: a group in one hierarchy empties as its
  # processes die, which the kill in another starts.
  for line in "${cgroups[@]}"; do
    [[ ! -d $line ]] || ! populated "$line" || running[${line##*/}]=1
  done
  for line in "${cgroups[@]}"; do
    [[ ! -d $line ]] || kill_cgroup "$line"
  done
  # SIGKILL is not refused; what can keep a process a moment is the kernel
  # finishing a system call, an unmount in the container, say.
  for ((i = 0; i < 300; i++)); do
    left=
    for line in "${scopes[@]}"; do
      ! scope_running "$line" || left=1
    done
    for line in "${cgroups[@]}"; do
      if [[ -d $line ]] && populated "$line"; then
        kill_cgroup "$line"
        left=1
      fi
    done
    [[ -n $left ]] || break
    sleep 0.1
  done
  for line in "${scopes[@]}"; do
    systemctl reset-failed "$line" 2> /dev/null || true
  done
  # Each group with what the container's systemd made below it.
  for line in "${cgroups[@]}"; do
    [[ ! -d $line ]] || find "$line" -depth -type d -exec rmdir {} + 2> /dev/null || true
  done
  # What systemd-nspawn removes on its way out, and leaves when killed.
  for line in "${state[@]}"; do
    if [[ $line =~ ^/run/systemd/nspawn/(propagate/portal-[a-z0-9]+-[A-Za-z0-9]{6}|locks/inode-[0-9]+:[0-9]+)$ ]]; then
      rm -rf "$line"
    fi
  done
  # The overlays and their tmpfs, the deepest first.
  while read -r line; do
    [[ $line != "$dir"/* ]] || mounts+=("$line")
  done < <(findmnt -rn -o TARGET | sort -r)
  for line in "${mounts[@]}"; do
    umount "$line" 2> /dev/null || umount --lazy "$line" || true
  done
  if [[ -f $dir/made ]]; then
    while read -r line; do
      rmdir "$line/propagate" "$line/locks" "$line" 2> /dev/null || true
    done < <(grep -x '/run/systemd\(/nspawn\)\?' "$dir/made" | sort -r)
  fi
  rm -rf --one-file-system "$dir"
  local stayed=()
  for line in "${cgroups[@]}" "$dir"; do
    [[ ! -e $line ]] || stayed+=("$line")
  done
  echo "${#running[@]} containers, ${#mounts[@]} mounts${stayed[*]:+; could not remove ${stayed[*]}}"
}

# scope_running UNIT: whether the scope UNIT still has processes, or is
# still being stopped.
scope_running() {
  case $(systemctl show --value -p ActiveState "$1" 2> /dev/null) in
    active | activating | deactivating | reloading) return 0 ;;
    *) return 1 ;;
  esac
}

# populated CGROUP: whether any process is in CGROUP or below it.
populated() {
  if [[ -f $1/cgroup.events ]]; then
    grep -qx 'populated 1' "$1/cgroup.events"
  else
    find "$1" -name cgroup.procs -exec cat {} + 2> /dev/null | grep -q .
  fi
}

# kill_cgroup CGROUP: SIGKILL to every process in CGROUP and below it, at
# once where the kernel can (cgroup.kill), else one by one.
kill_cgroup() {
  if [[ -f $1/cgroup.kill ]]; then
    echo 1 2> /dev/null > "$1/cgroup.kill" || true
  else
    local pid
    while read -r pid; do
      kill -KILL "$pid" 2> /dev/null || true
    done < <(find "$1" -name cgroup.procs -exec cat {} + 2> /dev/null)
  fi
}

containers_cleanup() {
  local status=$? ended pid
  # Ended once begun: a second Ctrl-C would leave what is not ended yet.
  trap '' INT TERM
  trap - EXIT
  # Without bash's word on each killed container ("Killed").
  {
    ended=$(end_run "$work")
    for pid in "${nspawn_pids[@]}"; do
      wait "$pid" || true
    done
    # What ran beside the containers (the checks' output, say) ends with them.
    for pid in $(jobs -p); do
      kill "$pid" || true
    done
  } 2> /dev/null
  [[ $ended != *"could not"* ]] || echo "$containers_caller: ${ended#*; }" >&2
  exit "$status"
}

# make_root NAME: an overlay of / at $work/NAME/root whose writes go to a
# tmpfs, with the package and the checks of scripts/check-systemd.d in
# /opt/portal-test.
make_root() {
  local dir=$work/$1
  mkdir -p "$dir/upper" "$dir/root"
  mount -t tmpfs -o mode=0755 portal-test "$dir/upper"
  mkdir "$dir/upper/data" "$dir/upper/work"
  mount -t overlay -o "lowerdir=/,upperdir=$dir/upper/data,workdir=$dir/upper/work" portal-test "$dir/root"
  mkdir -p "$dir/root/opt/portal-test"
  cp "$container_deb" scripts/check-systemd.d/* "$dir/root/opt/portal-test/"
  chmod -R a+rX "$dir/root/opt/portal-test"
}

# unpack_into NAME DEB...: the files of each Debian package DEB unpacked
# into the container NAME's overlay, as dpkg would place them (no maintainer
# script runs): for what must not be installed on the host itself, such as
# a daemon that would start there.
unpack_into() {
  local name=$1 deb
  shift
  for deb in "$@"; do
    # Debian's / has /lib, /sbin and /bin as links into /usr: kept as they are.
    dpkg-deb --fsys-tarfile "$deb" | tar -x --keep-directory-symlink -C "$work/$name/root"
  done
}

# download_debs SET PACKAGE...: Debian's packages, downloaded into
# $work/debs/SET, for unpack_into; the package lists are updated first
# should they not know one.
download_debs() {
  local dir=$work/debs/$1
  shift
  mkdir -p "$dir"
  if ! (cd "$dir" && apt-get download -q -o APT::Sandbox::User=root "$@" > /dev/null); then
    apt-get update -qq
    (cd "$dir" && apt-get download -q -o APT::Sandbox::User=root "$@" > /dev/null)
  fi
}

# boot_to_basic NAME: the container NAME, once booted, starts basic.target
# only: whatever the host has enabled (a database, a getty) stays off.
boot_to_basic() {
  ln -sf /lib/systemd/system/basic.target "$work/$1/root/etc/systemd/system/default.target"
}

# start_container NAME ARG...: runs systemd-nspawn on NAME's root with ARGs,
# in a session of its own (Ctrl-C is for this script, which ends the
# containers itself) and a control group of its own; its pid goes into
# nspawn_pids, its output into $work/NAME/console.
start_container() {
  local name=$1 machine="portal-$1-$run_letters" group=$run_name-$1 root dirs=()
  shift
  # Its lock on the root directory, named by that directory's device and inode.
  printf '%s\n' "/run/systemd/nspawn/propagate/$machine" \
    "/run/systemd/nspawn/locks/inode-$(stat -c '%d:%i' "$work/$name/root")" >> "$work/nspawn-state"
  local nspawn=(systemd-nspawn --quiet --register=no --keep-unit --link-journal=no --private-network
    --console=passive --machine="$machine" -D "$work/$name/root" "$@")
  if [[ ${#cgroup_roots[@]} -eq 0 ]]; then
    echo "$group.scope" >> "$work/scopes"
    setsid systemd-run --quiet --scope --collect -p Delegate=yes --unit="$group.scope" \
      --description="$containers_caller: the $name container" -- "${nspawn[@]}" \
      < /dev/null > "$work/$name/console" 2>&1 &
  else
    for root in "${cgroup_roots[@]}"; do
      echo "$root$cgroup_parent/$group" >> "$work/cgroups"
      mkdir "$root$cgroup_parent/$group"
      dirs+=("$root$cgroup_parent/$group")
    done
    (
      for root in "${dirs[@]}"; do
        if ! echo "$BASHPID" > "$root/cgroup.procs"; then
          echo "cannot move systemd-nspawn into its control group $root"
          exit 1
        fi
      done
      exec setsid "${nspawn[@]}"
    ) < /dev/null > "$work/$name/console" 2>&1 &
  fi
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
