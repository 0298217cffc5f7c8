#!/usr/bin/env bats
# shellcheck disable=SC2016 # every script here is expanded inside the sandbox
# pcapcycle as shipped, with its real paths, on a sandboxed stand-in host
# laid out as the README says: the user dunak owns /home/dunak and
# everything below it, so every command runs as dunak. Only `timeout` is a
# stand-in in the real runs: it shortens each capture to two seconds
# ($CAPTURE_SECONDS). The other cases put stand-ins of their own first on
# PATH. Each case compares the whole of what its script printed; time
# stamps are shown as T, dunak's uid as U.

load helpers

setup() {
  require_sandbox
}

# shellcheck disable=SC2016 # expanded inside the sandbox
recorder_prelude='
captures=/home/dunak/diagnos/wireshark/pcap_files
archives=/home/dunak/diagnos/wireshark/tar_files
kept="capture files kept in /home/dunak/diagnos/wireshark/pcap_files/"
# Steady traffic on the sandbox'"'"'s loopback for the captures to hold.
traffic() { while :; do echo ping > /dev/udp/127.0.0.1/9; sleep 0.01; done; }
# standin NAME BODY: a tool of the test'"'"'s own, first on PATH.
mkdir -p /run/standins
export PATH=/run/standins:$PATH
standin() { printf "#!/bin/sh\n%s\n" "$2" > "/run/standins/$1"; chmod +x "/run/standins/$1"; }
# A capture that writes its file at once instead of recording. The twelve of
# a run share a name or two, as they start within the same second or so.
fake_capture() { standin timeout "eval last=\\\${\$#}; echo capture > \"\$last\""; }
# One that writes 256 kB that bzip2 cannot shrink.
big_capture() { standin timeout "eval last=\\\${\$#}; head -c 262144 /dev/urandom > \"\$last\""; }
# What is left of the capture: processes of ours still running, if any.
leftovers() { ps -eo comm= | grep -xE "tcpdump|timeout" || echo "no capture process left"; }
as_dunak() { setpriv --reuid=dunak --regid=dunak --init-groups "$@"; }
uids() { sed "s/uid $(id -u dunak))/uid U)/g"; }
# A file the commands, running as dunak, may write to.
shared() { : > "$1"; chmod 0666 "$1"; }
'

in_recorder_sandbox() {
  in_sandbox "$recorder_prelude$1"
}

@test "a real run as the home's owner: twelve readable captures, one bzip2 archive, both the owner's" {
  command -v tcpdump >/dev/null || skip "tcpdump is not installed (scripts/test installs it)"
  run in_recorder_sandbox '
    as_dunak sh -c "echo operator notes > $captures/notes.txt"
    as_dunak mkdir "$archives/sub"
    for f in old "sub/old"; do echo x > "$archives/$f"; touch -d "8 days ago" "$archives/$f"; done
    echo x > "$archives/recent"; touch -d "6 days ago" "$archives/recent"
    chown -R dunak:dunak "$archives"
    traffic &
    before=$(date +%s)
    pcapcycle > /run/out 2> /run/err; echo "status=$?"
    kill %1
    ls "$captures"; ls "$archives" | stamps; ls "$archives/sub" | wc -l
    archive=$(ls "$archives"/wireshark_*.tar.gz)
    echo "magic $(head -c 3 "$archive")"
    names=$(tar -tjf "$archive" | grep "\.pcap$")
    echo "$names" | sed -E "s|.*/wireshark_([0-9]+)\.pcap|\1|" | sort -u > /run/stamps
    echo "$(echo "$names" | wc -l) captures with $(wc -l < /run/stamps) time stamps"
    stamp=${archive##*_}; stamp=${stamp%.tar.gz}
    [ "$stamp" -ge "$(tail -1 /run/stamps)" ] && [ "$(head -1 /run/stamps)" -ge "$before" ] && echo "stamps in order"
    echo "notes archived: $(tar -tjf "$archive" | grep -c "notes.txt$")"
    echo "archive owned by $(stat -c %U "$archive"), captures in it by $(tar -tvjf "$archive" |
      grep "\.pcap$" | cut -c12- | cut -d" " -f1 | sort -u)"
    echo "listed by tar: $(grep -c "\.pcap$" /run/out)"
    mkdir /run/x && tar -xjf "$archive" -C /run/x
    for f in /run/x/home/dunak/diagnos/wireshark/pcap_files/*.pcap; do
      n=$(tcpdump -r "$f" 2>/dev/null | wc -l)
      [ "$n" -gt 0 ] || echo "empty capture $f"
    done; echo "all captures hold packets"
    echo "our own messages: $(grep -c "^pcapcycle:" /run/err)"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
status=0
notes.txt
recent
sub
wireshark_T.tar.gz
0
magic BZh
12 captures with 12 time stamps
stamps in order
notes archived: 1
archive owned by dunak, captures in it by dunak/dunak
listed by tar: 12
all captures hold packets
our own messages: 0
EOF
}

@test "a failed archive on a full disk: the archive removed, the captures kept, the prune run, tar's status" {
  run in_recorder_sandbox '
    big_capture
    mount -t tmpfs -o "size=64k,mode=0750,uid=$(id -u dunak),gid=$(id -g dunak)" small "$archives"
    echo x > "$archives/old"; touch -d "8 days ago" "$archives/old"
    pcapcycle > /dev/null 2> /run/err; echo "status=$?"
    grep "^pcapcycle:" /run/err | stamps
    ls "$archives"; ls "$captures" | grep -q "^wireshark_[0-9]*\.pcap$" && echo "captures kept"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
status=2
pcapcycle: archive failed: exit status 2; capture files kept in /home/dunak/diagnos/wireshark/pcap_files/
pcapcycle: removed the incomplete archive /home/dunak/diagnos/wireshark/tar_files/wireshark_T.tar.gz
captures kept
EOF
}

@test "a missing capture directory: every capture named, the archive failed, both said truly" {
  run in_recorder_sandbox '
    fake_capture
    rmdir "$captures"
    pcapcycle > /dev/null 2> /run/err; echo "status=$?"
    echo "captures named: $(grep -c "^pcapcycle: capture .* of 12 .*: exit status 2; no capture file$" /run/err)"
    grep "^pcapcycle:" /run/err | grep -v "^pcapcycle: capture" | stamps; ls "$archives" | wc -l'
  [ "$status" -eq 0 ]
  # tar makes its archive before it finds nothing to pack.
  expect_output <<'EOF'
status=2
captures named: 12
pcapcycle: archive failed: exit status 2; the capture directory /home/dunak/diagnos/wireshark/pcap_files/ does not exist
pcapcycle: removed the incomplete archive /home/dunak/diagnos/wireshark/tar_files/wireshark_T.tar.gz
0
EOF
}

@test "a prune that exits 1 makes the run exit 1, a killed one 128 plus the signal" {
  run in_recorder_sandbox '
    fake_capture
    standin find "exit 1"
    pcapcycle > /dev/null 2>&1; echo "status=$? captures left: $(ls "$captures" | wc -l)"
    standin find "kill -TERM \$\$"
    pcapcycle > /dev/null 2>&1; echo "status=$?"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
status=1 captures left: 0
status=143
EOF
}

@test "without tcpdump: each capture named, the archive still made, exit 69" {
  run in_recorder_sandbox '
    mkdir /run/path
    for tool in sh date tar bzip2 rm find; do ln -s "$(command -v "$tool")" /run/path/; done
    before=$(date +%s)
    PATH=$SANDBOX_STAGE/tools:$SANDBOX_STAGE/bin:/run/path pcapcycle > /dev/null 2> /run/err; echo "status=$?"
    [ $(( $(date +%s) - before )) -lt 10 ] && echo "nothing waited for a capture"
    echo "timeout said why: $(grep -c "failed to run command .tcpdump." /run/err)"
    grep "^pcapcycle:" /run/err | stamps | sed -E "s/after [0-9.]+ s/after S s/"
    ls "$archives" | stamps'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
status=69
nothing waited for a capture
timeout said why: 12
pcapcycle: capture 1 of 12 (/home/dunak/diagnos/wireshark/pcap_files/wireshark_T.pcap) failed after S s: exit status 127; no capture file
pcapcycle: capture 2 of 12 (/home/dunak/diagnos/wireshark/pcap_files/wireshark_T.pcap) failed after S s: exit status 127; no capture file
pcapcycle: capture 3 of 12 (/home/dunak/diagnos/wireshark/pcap_files/wireshark_T.pcap) failed after S s: exit status 127; no capture file
pcapcycle: capture 4 of 12 (/home/dunak/diagnos/wireshark/pcap_files/wireshark_T.pcap) failed after S s: exit status 127; no capture file
pcapcycle: capture 5 of 12 (/home/dunak/diagnos/wireshark/pcap_files/wireshark_T.pcap) failed after S s: exit status 127; no capture file
pcapcycle: capture 6 of 12 (/home/dunak/diagnos/wireshark/pcap_files/wireshark_T.pcap) failed after S s: exit status 127; no capture file
pcapcycle: capture 7 of 12 (/home/dunak/diagnos/wireshark/pcap_files/wireshark_T.pcap) failed after S s: exit status 127; no capture file
pcapcycle: capture 8 of 12 (/home/dunak/diagnos/wireshark/pcap_files/wireshark_T.pcap) failed after S s: exit status 127; no capture file
pcapcycle: capture 9 of 12 (/home/dunak/diagnos/wireshark/pcap_files/wireshark_T.pcap) failed after S s: exit status 127; no capture file
pcapcycle: capture 10 of 12 (/home/dunak/diagnos/wireshark/pcap_files/wireshark_T.pcap) failed after S s: exit status 127; no capture file
pcapcycle: capture 11 of 12 (/home/dunak/diagnos/wireshark/pcap_files/wireshark_T.pcap) failed after S s: exit status 127; no capture file
pcapcycle: capture 12 of 12 (/home/dunak/diagnos/wireshark/pcap_files/wireshark_T.pcap) failed after S s: exit status 127; no capture file
pcapcycle: removal failed: exit status 1; the next archive takes what is left in /home/dunak/diagnos/wireshark/pcap_files/
wireshark_T.tar.gz
EOF
}

@test "a second run waits for the first and starts capturing only after its prune" {
  run in_recorder_sandbox '
    export ORDER=/run/order; shared "$ORDER"
    standin timeout "echo \"capture \$RUN\" >> \$ORDER; eval last=\\\${\$#}; echo capture > \"\$last\"; sleep 0.05"
    standin find "sleep 0.2; echo \"prune \$RUN\" >> \$ORDER"
    RUN=first pcapcycle > /dev/null 2> /run/err.first &
    first=$!
    while ! grep -q "capture first" /run/order 2>/dev/null; do sleep 0.01; done
    RUN=second pcapcycle > /dev/null 2> /run/err.second; echo "second=$?"
    wait "$first"; echo "first=$?"
    grep "^pcapcycle:" /run/err.second; echo "first said: $(grep -c "^pcapcycle:" /run/err.first)"
    grep -E "prune first|capture second" /run/order | head -2
    echo "$(grep -c "capture second" /run/order) captures of the second"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
second=0
first=0
pcapcycle: waiting for the running recorder to finish
first said: 0
prune first
capture second
12 captures of the second
EOF
}

# shellcheck disable=SC2016 # expanded inside the sandbox
stopped_run='
    traffic &
    CAPTURE_SECONDS=60 pcapcycle > /dev/null 2> /run/err &
    run=$!
    until ls "$captures"/*.pcap > /dev/null 2>&1; do sleep 0.05; done
    sleep 2   # packets on their way into the capture
'
# shellcheck disable=SC2016 # expanded inside the sandbox
after_the_stop='
    kill %1
    leftovers
    echo "captures: $(ls "$captures" | grep -c "\.pcap$"), archives: $(ls "$archives" | wc -l)"
    tcpdump -r "$captures"/*.pcap > /run/packets 2>/dev/null && [ -s /run/packets ] &&
      echo "the capture is a whole pcap file with packets"
    # tcpdump says how many packets it wrote once it has closed its file.
    grep -E "^pcapcycle:|packets captured$" /run/err | sed -E "s/^[0-9]+ /N /"
'

@test "SIGTERM to pcapcycle ends its capture, which closes its file, and nothing more starts" {
  command -v tcpdump >/dev/null || skip "tcpdump is not installed (scripts/test installs it)"
  run in_recorder_sandbox "$stopped_run"'
    kill -TERM "$run"; wait "$run"; echo "status=$?"'"$after_the_stop"
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
status=143
no capture process left
captures: 1, archives: 0
the capture is a whole pcap file with packets
N packets captured
pcapcycle: stopped by SIGTERM; capture files kept in /home/dunak/diagnos/wireshark/pcap_files/
EOF
}

# As Ctrl-C in a terminal does: the signal goes to the foreground process
# group, which the capture's processes are not in.
@test "SIGINT to pcapcycle's process group ends its capture too" {
  command -v tcpdump >/dev/null || skip "tcpdump is not installed (scripts/test installs it)"
  run in_recorder_sandbox 'set -m'"$stopped_run"'
    kill -INT -- "-$run"; set +m
    wait "$run"; echo "status=$?"'"$after_the_stop"
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
status=130
no capture process left
captures: 1, archives: 0
the capture is a whole pcap file with packets
N packets captured
pcapcycle: stopped by SIGINT; capture files kept in /home/dunak/diagnos/wireshark/pcap_files/
EOF
}

@test "a launcher's SIGCHLD ignored or a standard error gone breaks nothing" {
  run in_recorder_sandbox '
    fake_capture
    env --ignore-signal=CHLD pcapcycle > /dev/null 2>&1; echo "SIGCHLD ignored: status=$?"
    ls "$archives" | stamps; echo "captures left: $(ls "$captures" | wc -l)"
    standin tar "exit 2"
    { sleep 0.3; pcapcycle > /dev/null; echo "standard error gone: status=$?" > /run/status; } 2>&1 | true
    cat /run/status'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
SIGCHLD ignored: status=0
wireshark_T.tar.gz
captures left: 0
standard error gone: status=2
EOF
}

# /home/dunak and everything below belong to the home's owner, who can put a
# link where the archive directory was: into a directory of root's, the
# tree would have two owners, and nothing is run.
@test "the home owner's link from tar_files into root's directory: refused, nothing recorded, exit 78" {
  run in_recorder_sandbox '
    fake_capture
    mkdir -p /var/lib/database
    echo "a week of data" > /var/lib/database/table; touch -d "8 days ago" /var/lib/database/table
    rm -r "$archives"; as_dunak ln -s /var/lib/database "$archives"
    as_dunak touch "$captures/wireshark_1.pcap"
    pcapcycle > /dev/null 2> /run/err; echo "status=$?"
    uids < /run/err; ls /var/lib/database; ls "$captures"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
status=78
pcapcycle: /home/dunak/diagnos/wireshark/pcap_files belongs to dunak (uid U), /var/lib/database to root (uid 0); no capture started, nothing touched
table
wireshark_1.pcap
EOF
}

# Into a directory of the user's own, elsewhere: the user's rights reach it
# anyway, so everything goes on there as usual.
@test "the home owner's link from tar_files to a directory of the owner's elsewhere: archive and prune there" {
  run in_recorder_sandbox '
    fake_capture
    mkdir -p /var/big/dunak; chown dunak:dunak /var/big/dunak
    as_dunak sh -c "echo x > /var/big/dunak/old"; touch -d "8 days ago" /var/big/dunak/old
    rm -r "$archives"; as_dunak ln -s /var/big/dunak "$archives"
    pcapcycle > /dev/null 2> /run/err; echo "status=$?"
    grep "^pcapcycle:" /run/err; ls -l /var/big/dunak | tail -n +2 | awk "{print \$3, \$NF}" | stamps
    echo "captures left: $(ls "$captures" | wc -l)"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
status=0
dunak wireshark_T.tar.gz
captures left: 0
EOF
}

@test "a tree with two owners, or a directory on the way others can write: refused, nothing recorded" {
  run in_recorder_sandbox '
    fake_capture
    chmod g+w /home/dunak/diagnos
    pcapcycle > /dev/null 2> /run/err; echo "group-writable: status=$?"; cat /run/err
    chmod g-w /home/dunak/diagnos
    mkdir -p /var/cap; chown www-data:www-data /var/cap
    rmdir "$captures"; as_dunak ln -s /var/cap "$captures"
    pcapcycle > /dev/null 2> /run/err; echo "two owners: status=$?"; uids < /run/err
    echo "files made: $(find /var/cap "$archives" -type f | wc -l)"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
group-writable: status=78
pcapcycle: /home/dunak/diagnos: a directory that its group can write, where others could plant links; no capture started, nothing touched
two owners: status=78
pcapcycle: two users besides root own the way to the recorder's directories: dunak (uid U) owns /home/dunak, www-data (uid 33) owns /var/cap; no capture started, nothing touched
files made: 0
EOF
}

# Capture names are the time in seconds, so the home's owner can plant links
# at the coming ones: to a file of root's that tcpdump, opening the name,
# would truncate, and, at the coming archive names, where tar would write.
@test "links planted at the coming capture and archive names: root's files come through untouched" {
  command -v tcpdump >/dev/null || skip "tcpdump is not installed (scripts/test installs it)"
  run in_recorder_sandbox '
    mkdir -m 0700 /run/root-only; echo "root secret" > /run/root-only/shadow; chmod 0600 /run/root-only/shadow
    now=$(date +%s)
    for t in $(seq $((now - 2)) $((now + 60))); do
      as_dunak ln -s /run/root-only/shadow "$captures/wireshark_$t.pcap"
      as_dunak ln -s /run/root-only/archive "$archives/wireshark_$t.tar.gz"
    done
    pcapcycle > /dev/null 2> /run/err; echo "status=$?"
    cat /run/root-only/shadow; stat -c "%U %a" /run/root-only/shadow; ls /run/root-only
    echo "captures named: $(grep -c "^pcapcycle: capture .* of 12 .*: exit status 1; not a regular file$" /run/err)"
    grep "^pcapcycle: archive failed" /run/err | cut -d";" -f1'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
status=2
root secret
root 600
shadow
captures named: 12
pcapcycle: archive failed: exit status 2
EOF
}

# The home's owner swaps the two directories with links into a directory of
# root's, back and forth, while short runs go on: whatever the swap catches,
# root's tar, rm and find, and the captures, reach only what dunak may.
@test "tar_files, then pcap_files, swapped with a link into root's directory during runs: nothing there touched" {
  run in_recorder_sandbox '
    fake_capture
    mkdir -m 0700 /run/root-only
    echo keep > /run/root-only/important.pcap; chmod 0600 /run/root-only/important.pcap
    echo old > /run/root-only/old; touch -d "8 days ago" /run/root-only/old
    snapshot() { stat -c "%a %U %Y" /run/root-only; ls -lA --time-style=+%s /run/root-only; }
    snapshot > /run/before
    decoy=/home/dunak/diagnos/wireshark/decoy
    as_dunak ln -s /run/root-only "$decoy"
    for dir in "$archives" "$captures"; do
      # Not through the function: $! must be the swapper itself.
      setpriv --reuid=dunak --regid=dunak --init-groups swap_names "$dir" "$decoy" > /run/swapping &
      swapper=$!
      until [ -s /run/swapping ]; do sleep 0.02; done
      for i in $(seq 10); do pcapcycle > /dev/null 2>> /run/err; echo "$?" >> /run/statuses; done
      kill "$swapper"; wait "$swapper"; : > /run/swapping
      if [ -L "$dir" ]; then  # stopped half-way: the directory back in its place
        as_dunak mv "$dir" "$dir.link"; as_dunak mv "$decoy" "$dir"; as_dunak mv "$dir.link" "$decoy"
      fi
    done
    snapshot | diff /run/before - && echo "root-only directory untouched"
    echo "runs: $(wc -l < /run/statuses)"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
root-only directory untouched
runs: 20
EOF
}

# tcpdump on a full file system writes nothing and still counts its packets.
@test "a capture on a full file system: its empty file named" {
  command -v tcpdump >/dev/null || skip "tcpdump is not installed (scripts/test installs it)"
  run in_recorder_sandbox '
    mount -t tmpfs -o "size=4k,mode=0750,uid=$(id -u dunak),gid=$(id -g dunak)" full "$captures"
    as_dunak dd if=/dev/zero of="$captures/filler" bs=4k count=2 2>/dev/null
    traffic &
    CAPTURE_SECONDS=1 pcapcycle > /dev/null 2> /run/err; echo "status=$?"
    kill %1
    grep "^pcapcycle: capture" /run/err | sed -E "s/^pcapcycle: capture [0-9]+ of 12 .*(: .*)$/capture K\1/" | sort | uniq -c | sed -E "s/^ +//"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
status=69
12 capture K: the capture file is empty
EOF
}

@test "a link that root made on the way is followed: everything as usual" {
  run in_recorder_sandbox '
    fake_capture
    mv /home/dunak /home/real-dunak; ln -s real-dunak /home/dunak
    echo x > "$archives/old"; touch -d "8 days ago" "$archives/old"
    pcapcycle > /dev/null 2> /run/err; echo "status=$?"
    grep "^pcapcycle:" /run/err; ls /home/real-dunak/diagnos/wireshark/tar_files | stamps
    echo "captures left: $(ls "$captures" | wc -l)"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
status=0
wireshark_T.tar.gz
captures left: 0
EOF
}
