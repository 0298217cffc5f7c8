#!/usr/bin/env bats
# shellcheck disable=SC2016 # every script here is expanded inside the sandbox
# pcapcycle as shipped, with its real paths, on a sandboxed stand-in host.
# Only `timeout` is a stand-in in the real run: it shortens each capture to
# two seconds. The other cases put stand-ins of their own first on PATH.

load helpers

setup() {
  require_sandbox
}

# shellcheck disable=SC2016 # expanded inside the sandbox
recorder_prelude='
captures=/home/dunak/diagnos/wireshark/pcap_files
archives=/home/dunak/diagnos/wireshark/tar_files
# Steady traffic on the sandbox'"'"'s loopback for the captures to hold.
traffic() { while :; do echo ping > /dev/udp/127.0.0.1/9; sleep 0.01; done; }
# standin NAME BODY: a tool of the test'"'"'s own, first on PATH.
mkdir -p /run/standins
export PATH=/run/standins:$PATH
standin() { printf "#!/bin/sh\n%s\n" "$2" > "/run/standins/$1"; chmod +x "/run/standins/$1"; }
# A capture that writes its file at once instead of recording.
fake_capture() { standin timeout "eval last=\\\${\$#}; echo capture > \"\$last\""; }
'

in_recorder_sandbox() {
  in_sandbox "$recorder_prelude$1"
}

@test "a real run: twelve readable captures, one bzip2 archive, captures removed, old archives pruned" {
  command -v tcpdump >/dev/null || skip "tcpdump is not installed (scripts/test installs it)"
  run in_recorder_sandbox '
    echo "operator notes" > "$captures/notes.txt"
    mkdir "$archives/sub"
    for f in old "sub/old"; do echo x > "$archives/$f"; touch -d "8 days ago" "$archives/$f"; done
    echo x > "$archives/recent"; touch -d "6 days ago" "$archives/recent"
    traffic &
    before=$(date +%s)
    pcapcycle > /run/out 2> /run/err; echo "status=$?"
    kill %1
    ls "$captures"; ls "$archives"; ls "$archives/sub" | wc -l
    archive=$(ls "$archives"/wireshark_*.tar.gz)
    head -c 3 "$archive"; echo
    names=$(tar -tjf "$archive" | grep "\.pcap$")
    echo "$names" | wc -l
    echo "$names" | sed -E "s|.*/wireshark_([0-9]+)\.pcap|\1|" | sort -u > /run/stamps
    wc -l < /run/stamps
    stamp=${archive##*_}; stamp=${stamp%.tar.gz}
    [ "$stamp" -ge "$(tail -1 /run/stamps)" ] && [ "$(head -1 /run/stamps)" -ge "$before" ] && echo "stamps in order"
    tar -tjf "$archive" | grep -c "notes.txt$"
    grep -c "\.pcap$" /run/out
    mkdir /run/x && tar -xjf "$archive" -C /run/x
    for f in /run/x/home/dunak/diagnos/wireshark/pcap_files/*.pcap; do
      n=$(tcpdump -r "$f" 2>/dev/null | wc -l)
      [ "$n" -gt 0 ] || echo "empty capture $f"
    done; echo "all captures hold packets"
    grep -c "^pcapcycle:" /run/err || true'
  [ "$status" -eq 0 ]
  [ "${lines[0]}" = "status=0" ]
  [ "${lines[1]}" = "notes.txt" ]                 # the only file left among the captures
  [[ ${lines[2]} =~ ^recent$ ]]
  [ "${lines[3]}" = "sub" ]
  [[ ${lines[4]} =~ ^wireshark_[0-9]+\.tar\.gz$ ]]
  [ "${lines[5]}" = "0" ]                         # sub/old pruned, sub itself kept
  [ "${lines[6]}" = "BZh" ]
  [ "${lines[7]}" = "12" ]
  [ "${lines[8]}" = "12" ]                        # twelve distinct time stamps
  [ "${lines[9]}" = "stamps in order" ]
  [ "${lines[10]}" = "1" ]
  [ "${lines[11]}" = "12" ]                       # tar listed them on standard output
  [ "${lines[12]}" = "all captures hold packets" ]
  [ "${lines[13]}" = "0" ]                        # nothing of its own on stderr
}

@test "a failed archive keeps the captures, still prunes, and exits with the archive's status" {
  run in_recorder_sandbox '
    fake_capture
    standin tar "exit 2"
    echo x > "$archives/old"; touch -d "8 days ago" "$archives/old"
    pcapcycle 2> /run/err; echo "status=$?"
    cat /run/err
    ls "$captures" | grep -c "^wireshark_[0-9]*\.pcap$"
    test ! -e "$archives/old" && echo "pruned"'
  [ "$status" -eq 0 ]
  [ "${lines[0]}" = "status=2" ]
  [ "${lines[1]}" = "pcapcycle: archive failed with status 2; capture files kept in /home/dunak/diagnos/wireshark/pcap_files/" ]
  [ "${lines[2]}" -ge 1 ]
  [ "${lines[3]}" = "pruned" ]
}

@test "a prune that exits 1 makes the run exit 1, a killed one 128 plus the signal" {
  run in_recorder_sandbox '
    fake_capture
    standin find "exit 1"
    pcapcycle > /dev/null 2>&1; echo "status=$?"
    ls "$captures" | wc -l
    standin find "kill -TERM \$\$"
    pcapcycle > /dev/null 2>&1; echo "status=$?"'
  [ "$status" -eq 0 ]
  [ "${lines[0]}" = "status=1" ]
  [ "${lines[1]}" = "0" ]
  [ "${lines[2]}" = "status=143" ]
}

@test "without tcpdump the captures fail at once and the run goes straight to archiving" {
  run in_recorder_sandbox '
    mkdir /run/path
    for tool in sh date tar bzip2 rm find; do ln -s "$(command -v "$tool")" /run/path/; done
    before=$(date +%s)
    PATH=$SANDBOX_STAGE/tools:$SANDBOX_STAGE/bin:/run/path pcapcycle > /dev/null 2> /run/err; echo "status=$?"
    echo "seconds=$(( $(date +%s) - before ))"
    grep -c "tcpdump" /run/err
    ls "$archives" | grep -c "^wireshark_[0-9]*\.tar\.gz$"'
  [ "$status" -eq 0 ]
  [ "${lines[0]}" = "status=0" ]
  [[ ${lines[1]} =~ ^seconds=[0-9]$ ]]            # nothing waited for a capture
  [ "${lines[2]}" = "12" ]                        # each capture said why it failed
  [ "${lines[3]}" = "1" ]
}

@test "a second run waits for the first and starts capturing only after its prune" {
  run in_recorder_sandbox '
    export ORDER=/run/order
    standin timeout "echo \"capture \$RUN\" >> \$ORDER; sleep 0.05"
    standin find "sleep 0.2; echo \"prune \$RUN\" >> \$ORDER"
    RUN=first pcapcycle > /dev/null 2> /run/err.first &
    while ! grep -q "capture first" /run/order 2>/dev/null; do sleep 0.01; done
    RUN=second pcapcycle > /dev/null 2> /run/err.second; echo "second=$?"
    wait; echo "first=$?"
    grep "^pcapcycle:" /run/err.second; grep -c "^pcapcycle:" /run/err.first
    grep -n . /run/order | grep -E "prune first|capture second" | head -2 | cut -d: -f2
    grep -c "capture second" /run/order'
  [ "$status" -eq 0 ]
  [ "${lines[0]}" = "second=0" ]
  [ "${lines[1]}" = "first=0" ]
  [ "${lines[2]}" = "pcapcycle: waiting for the running recorder to finish" ]
  [ "${lines[3]}" = "0" ]
  [ "${lines[4]}" = "prune first" ]
  [ "${lines[5]}" = "capture second" ]
  [ "${lines[6]}" = "12" ]
}
