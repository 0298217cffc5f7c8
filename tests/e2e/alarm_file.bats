#!/usr/bin/env bats
# shellcheck disable=SC2016 # every script here is expanded inside the sandbox
# What the portal sees of the alarm file, as the web tree's user reads it:
# during passes, on a full disk, while he holds it or its directory and
# after he lets go, and while he swaps other things in at its name. Each
# case compares the whole of what its script printed; time stamps are
# shown as T.

load helpers

setup() {
  require_sandbox
}

# read_checker: defines whole_version, true when $1 is a whole version of
# the file: the header, then rows 1, 2, ... in order, each whole, as many
# as a pass had written (none to five); whole_now, whether the file is one
# now; and read_loop, which reads the file
# as the web user would, by its name, over and over with the shell's own
# builtins, until /run/passes-done exists, then prints how many reads were
# not whole versions, found no file, or could not be opened.
read_checker='
  channels=(CORVANE_RESTART CORVANEFAST_RESTART INFLUXDB_RESTART GRAFANA_RESTART MYSQL_RESTART)
  rows=""
  for id in 5 4 3 2 1; do rows="($id,[01],1,[0-9]+,PRI_SER,IO,${channels[id-1]}"$'"'\n'"'"$rows)?"; done
  whole="^#id,value,fmt,ts,blockname,dev,chn"$'"'\n'"'"$rows\$"
  whole_version() { [[ $1 =~ $whole ]]; }
  whole_now() { local content; IFS= read -r -d "" content < "$alarm"; whole_version "$content"; }
  read_loop() {
    local reads=0 torn=0 missing=0 content example=""
    while [ ! -e /run/passes-done ]; do
      reads=$((reads + 1))
      if ! { exec 3< "$alarm"; } 2> /dev/null; then
        missing=$((missing + 1)); continue
      fi
      IFS= read -r -d "" -u 3 content; exec 3<&-
      if ! whole_version "$content"; then
        torn=$((torn + 1)); example=${example:-$content}
      fi
    done
    echo "reads: $([ "$reads" -gt 0 ] && echo some || echo none), not whole: $torn, not there: $missing"
    [ -z "$example" ] || printf "such as: [%s]\n" "$example"
  }'

# The web user reads the file in a tight loop while 300 passes run, each
# with a start (so that each writes the header alone, the rows before the
# start, then all five): every read is a whole version, never an empty,
# partial or missing file, and never one he may not read. The loop runs
# until the passes are done, however long they take.
@test "a reader in a tight loop over 300 passes sees only whole versions: a header and whole rows" {
  run in_sandbox "$read_checker"'
    all_up
    pidwarden
    as_web="setpriv --reuid=www-data --regid=www-data --clear-groups"
    export alarm whole; export -f whole_version read_loop
    $as_web bash -c read_loop > /run/seen &
    reader=$!
    for pass in $(seq 300); do
      rm -f "${pid_files[2]}"; pidwarden > /dev/null 2>> /run/err || echo "pass $pass: $?"
    done
    touch /run/passes-done; wait "$reader"
    cat /run/seen /run/err; stamps < "$alarm"
    ls -A "$(dirname "$alarm")"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
reads: some, not whole: 0, not there: 0
#id,value,fmt,ts,blockname,dev,chn
1,0,1,T,PRI_SER,IO,CORVANE_RESTART
2,0,1,T,PRI_SER,IO,CORVANEFAST_RESTART
3,1,1,T,PRI_SER,IO,INFLUXDB_RESTART
4,0,1,T,PRI_SER,IO,GRAFANA_RESTART
5,0,1,T,PRI_SER,IO,MYSQL_RESTART
service_alarm.csv
EOF
}

# A csv directory on a small file system that fills up: the new version
# cannot be written, the failure is named, the file keeps the last whole
# version and nothing of the new one is left; once there is room again,
# the next pass writes it as ever.
@test "a full disk: the failure named, the last whole version kept, no new file left; then written again" {
  run in_sandbox "$read_checker"'
    csv=$(dirname "$alarm")
    mount -t tmpfs -o size=8k full "$csv"
    all_up; pidwarden; rm "${pid_files[3]}"
    dd if=/dev/zero of="$csv/filler" bs=4k count=2 2> /dev/null
    pidwarden > /dev/null 2> /run/err; echo "full: status=$?"
    cat /run/err; whole_now && echo "a whole version, values=$(values)"
    ls -A "$csv"
    rm "$csv/filler"
    pidwarden > /dev/null 2> /run/err; echo "room again: status=$? values=$(values)"
    cat /run/err; ls -A "$csv"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
full: status=1
pidwarden: /var/www/Tormic/gridFeed/csv/service_alarm.csv: cannot write its header: No space left on device; nothing more is written this pass
a whole version, values=00000
filler
service_alarm.csv
room again: status=0 values=00000
service_alarm.csv
EOF
}

# The web user holds the alarm file's inode lock (a write into it from a
# page of his own FUSE file that never comes, fuse_hold), then the csv
# directory's lock (a listing into such a page, with a create queued
# behind it). Each pass names the hold within its writer's deadline and
# starts every service; once he lets go and the writer left behind has
# ended, the file is a whole version, and the next pass writes it and
# leaves nothing of the writer's behind.
@test "the web user holding the file, then its directory: named, and once let go a whole file and nothing left" {
  run in_sandbox "$read_checker"'
    all_up
    mknod -m 0666 /run/fuse c 10 229   # /dev/fuse as Debian ships it: open to all
    csv=$(dirname "$alarm")
    as_web="setpriv --reuid=www-data --regid=www-data --clear-groups"
    chown www-data:www-data "$csv"
    pidwarden; chown www-data:www-data "$alarm"
    for held in "$alarm" "$csv"; do
      pidwarden
      rm -f /run/held; $as_web fuse_hold /run/fuse "$held" > /run/held & holder=$!
      for _ in $(seq 1200); do [ -s /run/held ] && break; sleep 0.05; done
      rm "${pid_files[0]}"
      timeout 60 pidwarden > /dev/null 2> /run/err; echo "${held##*/} held: status=$?"
      sed -E "s/csv: held in the kernel for 5 s.*/csv: held/" /run/err
      kill "$holder"; wait "$holder"
      for _ in $(seq 600); do pgrep -x pidwarden-alarm > /dev/null || break; sleep 0.05; done
      pgrep -x pidwarden-alarm > /dev/null && echo "a writer is still left"
      whole_now && echo "let go: a whole version"
      pidwarden > /dev/null 2> /run/err; echo "next pass: status=$? values=$(values)"
      cat /run/err; ls -A "$csv" | grep -v "^\.fuse_hold$"
    done'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
service_alarm.csv held: status=1
pidwarden: /var/www/Tormic/gridFeed/csv/service_alarm.csv: held
let go: a whole version
next pass: status=0 values=00000
service_alarm.csv
csv held: status=1
pidwarden: /var/www/Tormic/gridFeed/csv/service_alarm.csv: held
let go: a whole version
next pass: status=0 values=00000
service_alarm.csv
EOF
}

# The web user swaps the alarm file's name with a FIFO, a symbolic link
# into root's files or a directory, over and over, as passes run: what a
# pass says is what it found there (or that another file took the name),
# never the system's word for a look or a rename that the swap turned
# away; nothing is written through the link, and no new file of the
# writer's is left behind. (A pass's rename may replace what was swapped
# in a moment before, as the next pass would replace it.)
@test "the web user swapping a FIFO, a link or a directory in at the alarm name: what was found is said, nothing else" {
  run in_sandbox '
    all_up
    csv=$(dirname "$alarm")
    as_web="setpriv --reuid=www-data --regid=www-data --clear-groups"
    chown www-data:www-data "$csv"
    echo "root'"'"'s own" > /run/secret
    found=("a FIFO, not a regular file; left as it is"
           "a symbolic link, not a regular file; left as it is"
           "a directory, not a regular file; left as it is")
    others=(fifo link dir)
    $as_web mkfifo "$csv/fifo"; $as_web ln -s /run/secret "$csv/link"; $as_web mkdir "$csv/dir"
    for i in 0 1 2; do
      other=${others[i]}
      pidwarden
      : > /run/err
      $as_web swap_names "$alarm" "$csv/$other" > /run/swapping & swapper=$!
      for _ in $(seq 3000); do [ -s /run/swapping ] && break; sleep 0.02; done
      for _ in $(seq 100); do pidwarden > /dev/null 2>> /run/err; done
      kill "$swapper"; wait "$swapper"; rm /run/swapping
      said=$(sed -E "s/^pidwarden: [^:]*: //" /run/err | sort -u |
        grep -vxF -e "${found[i]}" -e "replaced during the pass; the rows after it are not written")
      echo "$other: ${said:-every message says what was found}"
      rm -rf "${csv:?}/$other" "$alarm"
      $as_web mkfifo "$csv/fifo" 2> /dev/null; $as_web ln -s /run/secret "$csv/link" 2> /dev/null
      $as_web mkdir "$csv/dir" 2> /dev/null
    done
    cat /run/secret
    echo "new files left: $(ls -A "$csv" | grep -c "^\.service_alarm\.csv\.")"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
fifo: every message says what was found
link: every message says what was found
dir: every message says what was found
root's own
new files left: 0
EOF
}
