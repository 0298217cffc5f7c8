#!/usr/bin/env bats
# shellcheck disable=SC2016 # every script here is expanded inside the sandbox
# pcapcycle as shipped, with its real paths, on a sandboxed stand-in host.
# Only `timeout` is a stand-in in the real runs: it shortens each capture to
# two seconds ($CAPTURE_SECONDS). The other cases put stand-ins of their own
# first on PATH. Each case compares the whole of what its script printed;
# time stamps are shown as T.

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
'

in_recorder_sandbox() {
  in_sandbox "$recorder_prelude$1"
}

@test "a real run: twelve readable captures, one bzip2 archive, captures removed, old archives pruned" {
  command -v tcpdump >/dev/null || skip "tcpdump is not installed (scripts/test installs it)"
  run in_recorder_sandbox '
    # Root owns the capture directory, and tcpdump needs nothing more: it
    # opens each file before it drops to its own user.
    chown root:root "$captures"; chmod 0755 "$captures"
    echo "operator notes" > "$captures/notes.txt"
    mkdir "$archives/sub"
    for f in old "sub/old"; do echo x > "$archives/$f"; touch -d "8 days ago" "$archives/$f"; done
    echo x > "$archives/recent"; touch -d "6 days ago" "$archives/recent"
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
listed by tar: 12
all captures hold packets
our own messages: 0
EOF
}

@test "a failed archive on a full disk: the archive removed, the captures kept, the prune run, tar's status" {
  run in_recorder_sandbox '
    big_capture
    mount -t tmpfs -o size=64k small "$archives"
    echo x > "$archives/old"; touch -d "8 days ago" "$archives/old"
    pcapcycle > /dev/null 2> /run/err; echo "status=$?"
    grep "^pcapcycle:" /run/err | stamps
    ls "$archives"; ls "$captures" | grep -q "^wireshark_[0-9]*\.pcap$" && echo "captures kept"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
status=2
pcapcycle: archive failed with status 2; capture files kept in /home/dunak/diagnos/wireshark/pcap_files/
pcapcycle: removed the incomplete archive /home/dunak/diagnos/wireshark/tar_files/wireshark_T.tar.gz
captures kept
EOF
}

@test "a failed archive says so truly when the capture directory is missing" {
  run in_recorder_sandbox '
    rmdir "$captures"
    pcapcycle > /dev/null 2> /run/err; echo "status=$?"
    grep "^pcapcycle:" /run/err | stamps; ls "$archives" | wc -l'
  [ "$status" -eq 0 ]
  # tar makes its archive before it finds nothing to pack.
  expect_output <<'EOF'
status=2
pcapcycle: archive failed with status 2; the capture directory /home/dunak/diagnos/wireshark/pcap_files/ does not exist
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

@test "without tcpdump the captures fail at once and the run goes straight to archiving" {
  run in_recorder_sandbox '
    mkdir /run/path
    for tool in sh date tar bzip2 rm find; do ln -s "$(command -v "$tool")" /run/path/; done
    before=$(date +%s)
    PATH=$SANDBOX_STAGE/tools:$SANDBOX_STAGE/bin:/run/path pcapcycle > /dev/null 2> /run/err; echo "status=$?"
    [ $(( $(date +%s) - before )) -lt 10 ] && echo "nothing waited for a capture"
    echo "captures that said why they failed: $(grep -c "tcpdump" /run/err)"
    ls "$archives" | stamps'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
status=0
nothing waited for a capture
captures that said why they failed: 12
wireshark_T.tar.gz
EOF
}

@test "a second run waits for the first and starts capturing only after its prune" {
  run in_recorder_sandbox '
    export ORDER=/run/order
    standin timeout "echo \"capture \$RUN\" >> \$ORDER; sleep 0.05"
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
# link where the archive directory was.
@test "the home owner's link in place of tar_files: nothing outside is archived into, removed or pruned" {
  run in_recorder_sandbox '
    fake_capture
    mkdir -p /var/lib/database
    echo "a week of data" > /var/lib/database/table; touch -d "8 days ago" /var/lib/database/table
    chown -R 1000:1000 /home/dunak
    rm -r "$archives"; ln -s /var/lib/database "$archives"
    pcapcycle > /dev/null 2> /run/err; echo "status=$?"
    cat /run/err; ls /var/lib/database; ls "$captures" | grep -q "^wireshark_[0-9]*\.pcap$" && echo "captures kept"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
status=78
pcapcycle: /home/dunak/diagnos/wireshark/tar_files: a symbolic link in a directory that others than root can write; no archive, removal or prune; capture files kept in /home/dunak/diagnos/wireshark/pcap_files/
table
captures kept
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
