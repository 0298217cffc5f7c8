#!/usr/bin/env bats
# shellcheck disable=SC2016 # every script here is expanded inside the sandbox
# pcapcycle as shipped, with its real paths, on a sandboxed stand-in host
# laid out as the README says: the user dunak owns /home/dunak and
# everything below it, so every command runs as dunak. Only `timeout` is a
# stand-in in the real runs: it shortens each capture to two seconds
# (CAPTURE_SECONDS in /run/standins.env: the commands get dunak's login
# environment). The other cases put stand-ins of their own in
# /usr/local/bin (preludes/recorder.bash). short_pcapcycle, the same program
# with three captures of four seconds, is for the cases that need a
# capture's own length. Each case compares the whole of what its script
# printed; time stamps are shown as T, dunak's uid as U, a capture's length
# as S.

load helpers

setup() {
  require_sandbox
}

in_recorder_sandbox() {
  in_sandbox "$(cat "$BATS_TEST_DIRNAME/preludes/recorder.bash")
$1"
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

# tar -j runs the bzip2 first on the archive's PATH: the package's, a link
# to lbzip2, here to a stand-in that notes how it was called and runs
# lbzip2. Its threads are the cores of the recorder's affinity, which
# taskset narrows; without lbzip2 the link leads nowhere and bzip2 packs.
@test "the archive packed by lbzip2 on every core the recorder may use, read by tar -xjf and bzip2 -d; without lbzip2 by bzip2" {
  command -v lbzip2 >/dev/null || skip "lbzip2 is not installed (scripts/test installs it)"
  run in_recorder_sandbox '
    big_capture
    shared /run/bzip2.log
    printf "#!/bin/sh\necho \"\${0##*/} \$LBZIP2\" >> /run/bzip2.log\nexec /usr/bin/lbzip2 \"\$@\"\n" > /run/noting
    chmod 0755 /run/noting
    cores=$(nproc)
    for how in "every core" "one core" "without lbzip2"; do
      rm -f "$archives"/* /run/out; : > /run/bzip2.log
      case $how in
        "every core") ln -sfn /run/noting "$SANDBOX_BZIP2_DIR/bzip2"; pcapcycle > /run/out 2> /run/err ;;
        "one core") taskset -c "$(taskset -pc $$ | sed -E "s/.*: //; s/[,-].*//")" pcapcycle \
          > /run/out 2> /run/err ;;
        "without lbzip2") ln -sfn /usr/bin/lbzip2-not-installed "$SANDBOX_BZIP2_DIR/bzip2"
          pcapcycle > /run/out 2> /run/err ;;
      esac
      echo "$how: status=$?"
      sed "s/ -n $cores$/ -n (the cores of nproc)/" /run/bzip2.log
      archive=$(ls "$archives"/wireshark_*.tar.gz)
      listed=$(grep -c "\.pcap$" /run/out)
      mkdir -p /run/x && rm -rf /run/x/* && tar -xjf "$archive" -C /run/x
      extracted=$(find /run/x -name "*.pcap" | wc -l)
      [ "$listed" -gt 0 ] && [ "$extracted" = "$listed" ] && bzip2 -dc "$archive" | tar -t > /dev/null &&
        echo "tar -xjf and bzip2 -d read it: every capture tar listed"
      ours /run/err || true
    done'
  [ "$status" -eq 0 ]
  expect_output <<'OUT'
every core: status=0
bzip2 -n (the cores of nproc)
tar -xjf and bzip2 -d read it: every capture tar listed
one core: status=0
bzip2 -n 1
tar -xjf and bzip2 -d read it: every capture tar listed
without lbzip2: status=0
tar -xjf and bzip2 -d read it: every capture tar listed
OUT
}

@test "a failed archive on a full disk: the archive removed, the captures kept, the prune run, tar's status" {
  run in_recorder_sandbox '
    big_capture
    mount -t tmpfs -o "size=64k,mode=0750,uid=$(id -u dunak),gid=$(id -g dunak)" small "$archives"
    echo x > "$archives/old"; touch -d "8 days ago" "$archives/old"
    pcapcycle > /dev/null 2> /run/err; echo "status=$?"
    ours /run/err
    ls "$archives"; ls "$captures" | grep -q "^wireshark_[0-9]*\.pcap$" && echo "captures kept"'
  [ "$status" -eq 0 ]
  expect_output <<'OUT'
status=2
pcapcycle: archive failed: exit status 2; capture files kept in /home/dunak/diagnos/wireshark/pcap_files/
pcapcycle: removed the incomplete archive /home/dunak/diagnos/wireshark/tar_files/wireshark_T.tar.gz
captures kept
OUT
}

# Each said before the first capture, not twelve hours later.
@test "a missing capture or archive directory: said before the first capture, the run goes on, the captures kept" {
  run in_recorder_sandbox '
    fake_capture
    rmdir "$captures"
    pcapcycle > /dev/null 2> /run/err; echo "status=$?"
    ours /run/err; ls "$archives" | wc -l
    mkdir "$captures"; chown dunak:dunak "$captures"; chmod 0750 "$captures"
    rmdir "$archives"
    pcapcycle > /dev/null 2> /run/err; echo "status=$?"
    ours /run/err; captures_kept'
  [ "$status" -eq 0 ]
  # tar makes its archive before it finds nothing to pack.
  expect_output <<'OUT'
status=2
pcapcycle: /home/dunak/diagnos/wireshark/pcap_files: no such directory; every capture will fail
pcapcycle: capture 1 of 12 (/home/dunak/diagnos/wireshark/pcap_files/wireshark_T.pcap) failed after S s: exit status 2; not looked at: the capture directory did not exist when the run began
pcapcycle: capture 2 of 12 (/home/dunak/diagnos/wireshark/pcap_files/wireshark_T.pcap) failed after S s: exit status 2; not looked at: the capture directory did not exist when the run began
pcapcycle: capture 3 of 12 (/home/dunak/diagnos/wireshark/pcap_files/wireshark_T.pcap) failed after S s: exit status 2; not looked at: the capture directory did not exist when the run began
pcapcycle: capture 4 of 12 (/home/dunak/diagnos/wireshark/pcap_files/wireshark_T.pcap) failed after S s: exit status 2; not looked at: the capture directory did not exist when the run began
pcapcycle: capture 5 of 12 (/home/dunak/diagnos/wireshark/pcap_files/wireshark_T.pcap) failed after S s: exit status 2; not looked at: the capture directory did not exist when the run began
pcapcycle: capture 6 of 12 (/home/dunak/diagnos/wireshark/pcap_files/wireshark_T.pcap) failed after S s: exit status 2; not looked at: the capture directory did not exist when the run began
pcapcycle: capture 7 of 12 (/home/dunak/diagnos/wireshark/pcap_files/wireshark_T.pcap) failed after S s: exit status 2; not looked at: the capture directory did not exist when the run began
pcapcycle: capture 8 of 12 (/home/dunak/diagnos/wireshark/pcap_files/wireshark_T.pcap) failed after S s: exit status 2; not looked at: the capture directory did not exist when the run began
pcapcycle: capture 9 of 12 (/home/dunak/diagnos/wireshark/pcap_files/wireshark_T.pcap) failed after S s: exit status 2; not looked at: the capture directory did not exist when the run began
pcapcycle: capture 10 of 12 (/home/dunak/diagnos/wireshark/pcap_files/wireshark_T.pcap) failed after S s: exit status 2; not looked at: the capture directory did not exist when the run began
pcapcycle: capture 11 of 12 (/home/dunak/diagnos/wireshark/pcap_files/wireshark_T.pcap) failed after S s: exit status 2; not looked at: the capture directory did not exist when the run began
pcapcycle: capture 12 of 12 (/home/dunak/diagnos/wireshark/pcap_files/wireshark_T.pcap) failed after S s: exit status 2; not looked at: the capture directory did not exist when the run began
pcapcycle: archive failed: exit status 2; the capture directory /home/dunak/diagnos/wireshark/pcap_files/ does not exist
pcapcycle: removed the incomplete archive /home/dunak/diagnos/wireshark/tar_files/wireshark_T.tar.gz
0
status=2
pcapcycle: /home/dunak/diagnos/wireshark/tar_files: no such directory; the archive will fail, the captures be kept
pcapcycle: archive failed: exit status 2; capture files kept in /home/dunak/diagnos/wireshark/pcap_files/
pcapcycle: prune failed: exit status 1
captures kept
OUT
}

@test "a prune that exits 1 makes the run exit 1, a killed one 128 plus the signal" {
  run in_recorder_sandbox '
    fake_capture
    standin find "exit 1"
    pcapcycle > /dev/null 2>&1; echo "status=$? captures left: $(ls "$captures" | wc -l)"
    standin find "kill -TERM \$\$"
    pcapcycle > /dev/null 2>&1; echo "status=$?"'
  [ "$status" -eq 0 ]
  expect_output <<'OUT'
status=1 captures left: 0
status=143
OUT
}

# In a tree of root's alone the commands get pcapcycle's own environment,
# and with it the PATH that leaves tcpdump out.
@test "without tcpdump: each capture named, the archive still made, exit 69" {
  run in_recorder_sandbox '
    chown -R root:root /home/dunak
    mkdir /run/path
    for tool in sh date tar bzip2 rm find; do ln -s "$(command -v "$tool")" /run/path/; done
    before=$(date +%s)
    PATH=$SANDBOX_STAGE/tools:$SANDBOX_STAGE/bin:/run/path pcapcycle > /dev/null 2> /run/err; echo "status=$?"
    [ $(( $(date +%s) - before )) -lt 10 ] && echo "nothing waited for a capture"
    echo "timeout said why: $(grep -c "failed to run command .tcpdump." /run/err)"
    ours /run/err
    ls "$archives" | stamps'
  [ "$status" -eq 0 ]
  expect_output <<'OUT'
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
pcapcycle: no capture file to remove in /home/dunak/diagnos/wireshark/pcap_files/
wireshark_T.tar.gz
OUT
}

# The commands get nothing of pcapcycle's environment: each tells its run
# by the pid of the pcapcycle above it (the stand-in's shell, then sh -c).
@test "a second run waits for the first and starts capturing only after its prune" {
  run in_recorder_sandbox '
    shared /run/order
    whose='"'"'$(ps -o ppid= -p $PPID | tr -d " ")'"'"'
    capture_standin "echo \"capture $whose\" >> /run/order; printf '"'"'$pcap_header$pcap_record'"'"' > \"\$file\"; sleep 0.05; exit 124"
    standin find "sleep 0.2; echo \"prune $whose\" >> /run/order"
    pcapcycle > /dev/null 2> /run/err.first &
    first=$!
    until grep -q "capture $first" /run/order; do sleep 0.01; done
    pcapcycle > /dev/null 2> /run/err.second &
    second=$!
    wait "$second"; echo "second=$?"
    wait "$first"; echo "first=$?"
    grep "^pcapcycle:" /run/err.second; echo "first said: $(grep -c "^pcapcycle:" /run/err.first)"
    sed -E "s/ $first$/ first/; s/ $second$/ second/" /run/order > /run/named
    grep -E "prune first|capture second" /run/named | head -2
    echo "$(grep -c "capture second" /run/named) captures of the second"'
  [ "$status" -eq 0 ]
  expect_output <<'OUT'
second=0
first=0
pcapcycle: waiting for the running recorder to finish
first said: 0
prune first
capture second
12 captures of the second
OUT
}

# SIGINT as Ctrl-C in a terminal sends it: to the foreground process group,
# which the capture's processes are not in.
@test "SIGTERM to pcapcycle, or SIGINT to its process group, ends its capture, which closes its file, and nothing more starts" {
  command -v tcpdump >/dev/null || skip "tcpdump is not installed (scripts/test installs it)"
  run in_recorder_sandbox '
    traffic &
    for how in "TERM run" "INT group"; do
      set -- $how
      rm -f "$captures"/*.pcap
      set -m
      settings CAPTURE_SECONDS=60
      pcapcycle > /dev/null 2> /run/err &
      run=$!
      set +m
      # Packets in the capture file: tcpdump has written its first block.
      until [ "$(stat -c %s "$captures"/*.pcap 2>/dev/null || echo 0)" -gt 24 ]; do sleep 0.02; done
      if [ "$2" = run ]; then kill "-$1" "$run"; else kill "-$1" -- "-$run"; fi
      wait "$run"; echo "SIG$1 to the $2: status=$?"
      leftovers
      echo "captures: $(ls "$captures" | grep -c "\.pcap$"), archives: $(ls "$archives" | wc -l)"
      tcpdump -r "$captures"/*.pcap > /run/packets 2>/dev/null && [ -s /run/packets ] &&
        echo "the capture is a whole pcap file with packets"
      # tcpdump says how many packets it wrote once it has closed its file.
      grep -E "^pcapcycle:|packets captured$" /run/err | sed -E "s/^[0-9]+ /N /"
    done
    kill %1'
  [ "$status" -eq 0 ]
  expect_output <<'OUT'
SIGTERM to the run: status=143
no capture process left
captures: 1, archives: 0
the capture is a whole pcap file with packets
N packets captured
pcapcycle: stopped by SIGTERM; capture files kept in /home/dunak/diagnos/wireshark/pcap_files/
SIGINT to the group: status=130
no capture process left
captures: 1, archives: 0
the capture is a whole pcap file with packets
N packets captured
pcapcycle: stopped by SIGINT; capture files kept in /home/dunak/diagnos/wireshark/pcap_files/
OUT
}

@test "a launcher's SIGCHLD ignored or a standard error gone breaks nothing" {
  run in_recorder_sandbox '
    fake_capture
    env --ignore-signal=CHLD pcapcycle > /dev/null 2>&1; echo "SIGCHLD ignored: status=$?"
    ls "$archives" | stamps; echo "captures left: $(ls "$captures" | wc -l)"
    standin tar "exit 2"
    # A pipe whose reader is gone before the run starts.
    mkfifo /run/gone; exec 5<> /run/gone 6> /run/gone 5<&-
    pcapcycle > /dev/null 2>&6; echo "standard error gone: status=$?"; exec 6>&-'
  [ "$status" -eq 0 ]
  expect_output <<'OUT'
SIGCHLD ignored: status=0
wireshark_T.tar.gz
captures left: 0
standard error gone: status=2
OUT
}

# /home/dunak and everything below belong to the home's owner, who can put a
# link where a directory was, or swap one for a link, at any moment. The way
# may pass through root's directories and his own: what decides is that each
# final directory is his and his alone, since root acts there itself and
# every command runs as he. Each row makes its layout from the README's,
# runs, and shows what the run said and every recording left.
@test "the ways to the recorder's directories: the owner's own and root's followed, another user's or root's at the end refused" {
  run in_recorder_sandbox '
    fake_capture
    mkdir -p /var/lib/database /var/big /var/tmp
    chmod 1777 /var/tmp
    echo "a week of data" > /var/lib/database/table; touch -d "8 days ago" /var/lib/database/table
    readme_layout() {
      umount "$archives" 2> /dev/null
      rm -rf /home/dunak/diagnos /var/big/* /var/lib/database/old
      mkdir -p "$captures" "$archives"
      chown -R dunak:dunak /home/dunak/diagnos
      chmod 0750 /home/dunak/diagnos /home/dunak/diagnos/wireshark "$captures" "$archives"
    }
    # his_link_to DIRECTORY NAME: NAME, a directory of the tree, replaced by
    # his link to DIRECTORY.
    his_link_to() { rm -r "$2"; as_dunak ln -s "$1" "$2"; }
    # his_own DIRECTORY: a directory of his, made by root where he may not.
    his_own() { install -d -o dunak -g dunak -m 0750 "$1"; }
    while IFS="|" read -r layout make; do
      readme_layout
      eval "$make"
      echo x > /run/old; chown dunak:dunak /run/old; touch -d "8 days ago" /run/old
      cp -p /run/old "$archives/old"
      pcapcycle > /dev/null 2> /run/err; echo "$layout: status=$?"
      uids < /run/err | ours
      find /home/dunak/diagnos /var/big /var/tmp /var/lib/database -name "wireshark_*" -o -name old |
        stamps | sort
      # What tar packed: the captures, not a link to them.
      for archive in "$archives"/wireshark_*.tar.gz; do
        [ ! -e "$archive" ] || [ "$(tar -tjf "$archive" | grep -c "\.pcap$")" -gt 0 ] ||
          echo "no capture archived"
      done
    done <<ROWS
his link from pcap_files to a directory of his on another disk|his_own /var/big/pcap; his_link_to /var/big/pcap "\$captures"
his link from tar_files to a directory of his on another disk|his_own /var/big/tar; his_link_to /var/big/tar "\$archives"
a directory of root'"'"'s half-way|chown root:root /home/dunak/diagnos; chmod 0755 /home/dunak/diagnos
a bind mount of root'"'"'s in place of tar_files|his_own /var/big/tar; mount --bind /var/big/tar "\$archives"
his link from tar_files into root'"'"'s directory|his_link_to /var/lib/database "\$archives"
his link from pcap_files into root'"'"'s sticky /var/tmp|his_link_to /var/tmp "\$captures"
his link into a directory of another user|install -d -o www-data -g www-data -m 0750 /var/big/www; his_link_to /var/big/www "\$archives"
a directory of another user half-way|chown www-data:www-data /home/dunak/diagnos
a directory of his inside another user'"'"'s|install -d -o www-data -m 0755 /var/big/www; his_own /var/big/www/tar; his_link_to /var/big/www/tar "\$archives"
ROWS
    echo "root'"'"'s directory: $(ls /var/lib/database)"'
  [ "$status" -eq 0 ]
  expect_output <<'OUT'
his link from pcap_files to a directory of his on another disk: status=0
/home/dunak/diagnos/wireshark/tar_files/wireshark_T.tar.gz
his link from tar_files to a directory of his on another disk: status=0
/var/big/tar/wireshark_T.tar.gz
a directory of root's half-way: status=0
/home/dunak/diagnos/wireshark/tar_files/wireshark_T.tar.gz
a bind mount of root's in place of tar_files: status=0
/home/dunak/diagnos/wireshark/tar_files/wireshark_T.tar.gz
/var/big/tar/wireshark_T.tar.gz
his link from tar_files into root's directory: status=78
pcapcycle: /var/lib/database: a directory of root (uid 0), not of dunak (uid U), whose symbolic link /home/dunak/diagnos/wireshark/tar_files leads to it; no capture started, nothing touched
/var/lib/database/old
his link from pcap_files into root's sticky /var/tmp: status=78
pcapcycle: /var/tmp: a directory of root (uid 0), not of dunak (uid U), whose symbolic link /home/dunak/diagnos/wireshark/pcap_files leads to it; no capture started, nothing touched
/home/dunak/diagnos/wireshark/tar_files/old
his link into a directory of another user: status=78
pcapcycle: two users besides root own the way to the recorder's directories: dunak (uid U) owns /home/dunak, www-data (uid 33) owns /var/big/www; no capture started, nothing touched
/var/big/www/old
a directory of another user half-way: status=78
pcapcycle: two users besides root own the way to the recorder's directories: dunak (uid U) owns /home/dunak, www-data (uid 33) owns /home/dunak/diagnos; no capture started, nothing touched
/home/dunak/diagnos/wireshark/tar_files/old
a directory of his inside another user's: status=78
pcapcycle: two users besides root own the way to the recorder's directories: dunak (uid U) owns /home/dunak, www-data (uid 33) owns /var/big/www; no capture started, nothing touched
/var/big/www/tar/old
root's directory: table
OUT
}

# Each layout made, run, and put back. A uid without a passwd entry runs
# with its directory's group, unless that is root's or a system group.
@test "trees refused: two owners, a directory others can write, a shared sticky one, a uid without an entry in root's group" {
  run in_recorder_sandbox '
    fake_capture
    try() { pcapcycle > /dev/null 2> /run/err; echo "$1: status=$?"; grep "^pcapcycle:" /run/err | uids; }
    chmod g+w /home/dunak/diagnos
    try "group-writable on the way"
    chmod g-w /home/dunak/diagnos
    # An ACL entry for www-data (rwx), its mask rwx, the group r-x, as
    # "setfacl -m u:www-data:rwx" leaves it; written as the kernel keeps it.
    python3 -c "import os, struct; os.setxattr(\"/home/dunak/diagnos\", \"system.posix_acl_access\",
        struct.pack(\"<I\" + \"HHI\" * 5, 2, 1, 7, 2**32 - 1, 2, 7, 33, 4, 5, 2**32 - 1, 0x10, 7, 2**32 - 1, 0x20, 5, 2**32 - 1))"
    try "another user'"'"'s ACL entry on the way"
    python3 -c "import os; os.removexattr(\"/home/dunak/diagnos\", \"system.posix_acl_access\")"
    chmod g-w /home/dunak/diagnos
    chown root:root /home/dunak /home/dunak/diagnos /home/dunak/diagnos/wireshark
    chown www-data:www-data "$archives"
    try "two owners"
    chown root:root "$captures" "$archives"; chmod 1777 "$archives"
    try "root'"'"'s sticky directory"
    chmod 0750 "$archives"
    chown -R 1236 /home/dunak
    try "a uid without an entry"
    chown -R 1236:1236 /home/dunak
    try "its own group"
    echo "archive: $(stat -c %u:%g "$archives"/*), captures left: $(ls "$captures" | wc -l)"'
  [ "$status" -eq 0 ]
  expect_output <<'OUT'
group-writable on the way: status=78
pcapcycle: /home/dunak/diagnos: a directory that its group can write, where others could plant links; no capture started, nothing touched
another user's ACL entry on the way: status=78
pcapcycle: /home/dunak/diagnos: a directory that www-data (uid 33) can write through its ACL, where others could plant links; no capture started, nothing touched
two owners: status=78
pcapcycle: two users besides root own the way to the recorder's directories: dunak (uid U) owns /home/dunak/diagnos/wireshark/pcap_files, www-data (uid 33) owns /home/dunak/diagnos/wireshark/tar_files; no capture started, nothing touched
root's sticky directory: status=78
pcapcycle: /home/dunak/diagnos/wireshark/tar_files: a directory that others can write (sticky or not), where they could plant files at the coming names; no capture started, nothing touched
a uid without an entry: status=78
pcapcycle: /home/dunak/diagnos/wireshark/pcap_files: its owner, uid 1236, has no passwd entry, and its group, root (gid 0), is no ordinary group (1000 to 59999) for the commands to run with; no capture started, nothing touched
its own group: status=0
archive: 1236:1236, captures left: 0
OUT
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
    echo "captures named: $(grep -c "^pcapcycle: capture .* of 12 .*: exit status 1; a symbolic link, not a capture file$" /run/err)"
    ours /run/err | grep -v "^pcapcycle: capture"'
  [ "$status" -eq 0 ]
  expect_output <<'OUT'
status=2
root secret
root 600
shadow
captures named: 12
pcapcycle: archive failed: exit status 2; capture files kept in /home/dunak/diagnos/wireshark/pcap_files/
pcapcycle: /home/dunak/diagnos/wireshark/tar_files/wireshark_T.tar.gz: a symbolic link, not the file tar made; left as it is
OUT
}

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
    settings CAPTURE_SECONDS=1
    pcapcycle > /dev/null 2> /run/err; echo "status=$?"
    kill %1
    grep "^pcapcycle: capture" /run/err | sed -E "s/^pcapcycle: capture [0-9]+ of 12 .*(: .*)$/capture K\1/" | sort | uniq -c | sed -E "s/^ +//"'
  [ "$status" -eq 0 ]
  expect_output <<'OUT'
status=69
12 capture K: the capture file is empty
OUT
}

# The disk full for a second, while the first capture runs:
# libpcap writes nothing after the write that failed, so the rest of that
# capture is lost and its file ends part-way through a record. Every record
# of this traffic is 128 bytes (a 64-byte datagram, its UDP, IP and
# LINUX_SLL2 headers and the record's own 16), and tcpdump writes its
# file in blocks of 4096 bytes: the blocks written before the failure end
# 24 bytes (the file header) into a record, never on one's end.
@test "a full disk for a moment: the capture it cut short named, the next ones whole, exit 69" {
  command -v tcpdump >/dev/null || skip "tcpdump is not installed (scripts/test installs it)"
  run in_recorder_sandbox '
    mount -t tmpfs -o "size=1m,mode=0750,uid=$(id -u dunak),gid=$(id -g dunak)" small "$captures"
    udp_pacer 200 64 9 60 > /dev/null &
    short_pcapcycle > /dev/null 2> /run/err &
    run=$!
    until [ "$(stat -c %s "$captures"/*.pcap 2>/dev/null || echo 0)" -gt 24 ]; do sleep 0.02; done
    # tcpdump writes a block every 80 ms or so: a second full is a dozen
    # writes that fail, and over well before the four seconds of the capture.
    as_dunak dd if=/dev/zero of="$captures/filler" bs=4k 2>/dev/null
    sleep 1
    rm "$captures/filler"
    wait "$run"; echo "status=$?"
    kill %1
    ours /run/err
    echo "archives: $(ls "$archives" | wc -l)"'
  [ "$status" -eq 0 ]
  expect_output <<'OUT'
status=69
pcapcycle: capture 1 of 3 (/home/dunak/diagnos/wireshark/pcap_files/wireshark_T.pcap) failed after S s: the capture file ends part-way through a packet: a write failed (a full disk?), and tcpdump wrote nothing after it
archives: 1
OUT
}

# The capture's processes are the tree owner's, his to signal: tcpdump ends
# early but cleanly, exit 0, with a whole file.
@test "the owner's SIGTERM or SIGINT to his tcpdump, or SIGTERM to his timeout: each capture named with how long it ran, exit 69" {
  command -v tcpdump >/dev/null || skip "tcpdump is not installed (scripts/test installs it)"
  run in_recorder_sandbox '
    traffic &
    # Captures of a minute, which only a hang lets end on their own: each
    # is to be ended by the owner'"'"'s signal, however late its first block.
    SHORT_CAPTURE_SECONDS=60 short_pcapcycle > /dev/null 2> /run/err &
    run=$!
    # The size of the pcap file that process $1 writes, 0 if none.
    capture_size() {
      for fd in /proc/"$1"/fd/*; do
        case $(readlink "$fd") in *.pcap) stat -L -c %s "$fd" 2>/dev/null || echo 0; return ;; esac
      done
      echo 0
    }
    for signal in "TERM tcpdump" "INT tcpdump" "TERM timeout"; do
      set -- $signal
      # Once the capture has written its first block of packets.
      until pid=$(pgrep -nx tcpdump) && [ "$(capture_size "$pid")" -gt 24 ]; do sleep 0.02; done
      target=$pid
      if [ "$2" = timeout ]; then target=$(ps -o ppid= -p "$pid" | tr -d " "); fi
      as_dunak kill "-$1" "$target"
      while kill -0 "$pid" 2>/dev/null; do sleep 0.02; done
    done
    wait "$run"; echo "status=$?"
    kill %1
    ours /run/err
    grep -oE "after [0-9.]+ s" /run/err | awk "\$2 < 60 { n++ } END { print n \" ran less than their 60 s\" }"'
  [ "$status" -eq 0 ]
  expect_output <<'OUT'
status=69
pcapcycle: capture 1 of 3 (/home/dunak/diagnos/wireshark/pcap_files/wireshark_T.pcap) failed after S s: exit status 0 before its time limit
pcapcycle: capture 2 of 3 (/home/dunak/diagnos/wireshark/pcap_files/wireshark_T.pcap) failed after S s: exit status 0 before its time limit
pcapcycle: capture 3 of 3 (/home/dunak/diagnos/wireshark/pcap_files/wireshark_T.pcap) failed after S s: exit status 0 before its time limit
3 ran less than their 60 s
OUT
}

# What a capture left, as each stand-in leaves it, and how it is named.
@test "captures that hold no packet, end part-way, or are not pcap: each named, exit 69" {
  run in_recorder_sandbox '
    for ending in "header" "cut" "text" "whole"; do
      case $ending in
        header) body="printf '"'"'$pcap_header'"'"' > \"\$file\"" ;;
        cut) body="printf '"'"'$pcap_header$pcap_record'"'"' | head -c 40 > \"\$file\"" ;;
        text) body="echo capture > \"\$file\"" ;;
        whole) body="printf '"'"'$pcap_header$pcap_record'"'"' > \"\$file\"" ;;
      esac
      capture_standin "$body && exit 124"
      pcapcycle > /dev/null 2> /run/err; echo "$ending: status=$?"
      # The twelve share a name or two: the last of each is read in full.
      ours /run/err | sed -E "s/^pcapcycle: capture [0-9]+ of 12 .* S s: /capture K: /" | sort -u
      rm -f "$captures"/*.pcap
    done'
  [ "$status" -eq 0 ]
  expect_output <<'OUT'
header: status=69
capture K: the capture file holds no packet, only its header
cut: status=69
capture K: the capture file ends part-way through a packet: a write failed (a full disk?), and tcpdump wrote nothing after it
text: status=69
capture K: the capture file ends part-way through its header
whole: status=0
OUT
}

# What root flushes is the file tar made: a regular file of the owner's with
# one link. tar here makes what the case says at the archive's name and
# exits 0, as if the owner had swapped it there right after.
@test "something else at the archive's name: left as it is, the captures kept, exit 74, what was found said; a second name for the archive changes nothing" {
  run in_recorder_sandbox '
    fake_capture
    echo "of the owner" > /run/owners; chown dunak:dunak /run/owners
    shared /run/held; shared /run/made
    for found in link "a second name" FIFO "root'"'"'s file" lease; do
      case $found in
        link) standin tar "ln -s /run/owners \"\$2\"" ;;
        "a second name") standin tar "echo BZh > \"\$2\"; ln \"\$2\" /home/dunak/diagnos/wireshark/other" ;;
        FIFO) standin tar "mkfifo \"\$2\"" ;;
        "root'"'"'s file")
          now=$(date +%s)
          for t in $(seq "$now" $((now + 30))); do echo root > "$archives/wireshark_$t.tar.gz"; done
          standin tar "exit 0" ;;
        # A process of the owner, from outside the run, holds it: what a
        # command leaves behind ends with the command.
        lease) standin tar "echo BZh > \"\$2\"; echo \"\$2\" > /run/made
            until [ -s /run/held ]; do sleep 0.02; done"
          { until [ -s /run/made ]; do sleep 0.02; done
            as_dunak hold_lease "$(cat /run/made)" > /run/held; } & ;;
      esac
      rm -f /home/dunak/diagnos/wireshark/other
      [ "$found" = "a second name" ] || as_dunak touch /home/dunak/diagnos/wireshark/other
      pcapcycle > /dev/null 2> /run/err; echo "$found: status=$?"
      uids < /run/err | ours
      echo "left: $(ls "$archives" | wc -l), $(captures_kept)"
      # SIGINT: the shell tells of no job it ends.
      pkill -INT -x hold_lease || true
      wait
      rm -f "$archives"/* "$captures"/*; : > /run/held; : > /run/made
    done'
  [ "$status" -eq 0 ]
  expect_output <<'OUT'
link: status=74
pcapcycle: archive failed: /home/dunak/diagnos/wireshark/tar_files/wireshark_T.tar.gz: a symbolic link, not the file tar made; left as it is; capture files kept in /home/dunak/diagnos/wireshark/pcap_files/
left: 1, captures kept
a second name: status=0
left: 1, no captures
FIFO: status=74
pcapcycle: archive failed: /home/dunak/diagnos/wireshark/tar_files/wireshark_T.tar.gz: a FIFO, not the file tar made; left as it is; capture files kept in /home/dunak/diagnos/wireshark/pcap_files/
left: 1, captures kept
root's file: status=74
pcapcycle: archive failed: /home/dunak/diagnos/wireshark/tar_files/wireshark_T.tar.gz: a file of root (uid 0), not of dunak (uid U), who ran tar; left as it is; capture files kept in /home/dunak/diagnos/wireshark/pcap_files/
left: 31, captures kept
lease: status=74
pcapcycle: archive failed: /home/dunak/diagnos/wireshark/tar_files/wireshark_T.tar.gz: cannot be opened without waiting: a lease is held on it; left as it is; capture files kept in /home/dunak/diagnos/wireshark/pcap_files/
left: 1, captures kept
OUT
}

# A failing disk, or a file system that cannot flush: what tar wrote may
# not be on disk, so it goes, and the captures stay.
@test "an archive whose flush fails: removed, the captures kept, exit 74" {
  run in_recorder_sandbox '
    fake_capture
    refuse_syscall fsync EIO pcapcycle > /dev/null 2> /run/err; echo "status=$?"
    ours /run/err
    echo "archives: $(ls "$archives" | wc -l), $(captures_kept)"'
  [ "$status" -eq 0 ]
  expect_output <<'OUT'
status=74
pcapcycle: archive failed: /home/dunak/diagnos/wireshark/tar_files/wireshark_T.tar.gz: fsync: Input/output error; capture files kept in /home/dunak/diagnos/wireshark/pcap_files/
pcapcycle: removed the incomplete archive /home/dunak/diagnos/wireshark/tar_files/wireshark_T.tar.gz
archives: 0, captures kept
OUT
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
  expect_output <<'OUT'
status=0
wireshark_T.tar.gz
captures left: 0
OUT
}

@test "a run stopped while it waits for another: starts nothing, says truly what is kept" {
  run in_recorder_sandbox '
    capture_standin "sleep 0.2; printf '"'"'$pcap_header$pcap_record'"'"' > \"\$file\" && exit 124"
    pcapcycle > /dev/null 2> /run/err.first &
    first=$!
    until ls "$captures"/*.pcap > /dev/null 2>&1; do sleep 0.05; done
    pcapcycle > /dev/null 2> /run/err.second &
    second=$!
    # -s: the run may not have opened its standard error yet.
    until grep -qs waiting /run/err.second; do sleep 0.05; done
    kill -TERM "$second"; wait "$second"; echo "second=$?"
    cat /run/err.second
    kill -TERM "$first"; wait "$first" || true'
  [ "$status" -eq 0 ]
  expect_output <<'OUT'
second=143
pcapcycle: waiting for the running recorder to finish
pcapcycle: stopped by SIGTERM while waiting for the running recorder; capture files kept in /home/dunak/diagnos/wireshark/pcap_files/
OUT
}

# timeout stopped by the tree's owner never ends its capture; the run's own
# deadline, the capture's time and a margin (four seconds and two in
# short_pcapcycle), ends its whole session: SIGTERM, which tcpdump takes to
# close its file whole (no further line), then SIGKILL for the stopped
# timeout.
@test "the owner's SIGSTOP to his timeout: the capture ended at the run's deadline, its session and all, named, exit 69" {
  command -v tcpdump >/dev/null || skip "tcpdump is not installed (scripts/test installs it)"
  run in_recorder_sandbox '
    traffic &
    short_pcapcycle > /dev/null 2> /run/err &
    run=$!
    until pid=$(pgrep -nx tcpdump); do sleep 0.02; done
    as_dunak kill -STOP "$(ps -o ppid= -p "$pid" | tr -d " ")"
    wait_at_most 40 "$run"; echo "status=$?"
    kill %1
    leftovers
    ours /run/err
    took=$(grep -oE "capture 1 of 3 .* after [0-9.]+ s" /run/err | grep -oE "[0-9.]+ s$" | cut -d" " -f1)
    awk -v took="$took" "BEGIN { if (took >= 6 && took < 14) print \"ended between its deadline and the SIGKILL after it\" }"
    echo "captures archived: $(tar -tjf "$archives"/*.tar.gz | grep -c "\.pcap$")"'
  [ "$status" -eq 0 ]
  expect_output <<'OUT'
status=69
no capture process left
pcapcycle: capture 1 of 3 (/home/dunak/diagnos/wireshark/pcap_files/wireshark_T.pcap) failed after S s: still running 2 s past its hour; ended, with every process of its session
ended between its deadline and the SIGKILL after it
captures archived: 3
OUT
}

# As `su -` gives a login: nothing of the caller's but the locale; root's
# own runs keep pcapcycle's environment.
@test "the owner's commands get the owner's login environment and the locale, nothing else of the caller's" {
  run in_recorder_sandbox '
    shared /run/env
    capture_standin "env | sort > /run/env; printf '"'"'$pcap_header$pcap_record'"'"' > \"\$file\" && exit 124"
    shell=$(getent passwd dunak | cut -d: -f7)
    export SECRET=of-the-caller LANG=C.UTF-8 LC_TIME=POSIX
    HOME=/root pcapcycle > /dev/null 2>&1; echo "the owner'"'"'s: status=$?"
    sed "s|^SHELL=$shell$|SHELL=(his login shell)|" /run/env
    chown -R root:root /home/dunak
    HOME=/root pcapcycle > /dev/null 2>&1; echo "root'"'"'s: status=$?"
    grep -E "^(SECRET|HOME)=" /run/env'
  [ "$status" -eq 0 ]
  expect_output <<'OUT'
the owner's: status=0
HOME=/home/dunak
LANG=C.UTF-8
LC_TIME=POSIX
LOGNAME=dunak
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
PWD=/
SHELL=(his login shell)
USER=dunak
root's: status=0
HOME=/root
SECRET=of-the-caller
OUT
}


# The owner kills his own tar once it has made the archive, and holds the
# archive's inode lock from a process of his own, outside the run: a
# write() into it from a page of his FUSE file that never comes
# (fuse_hold). The removal of the incomplete archive then waits in the
# kernel, uninterruptibly: the run's process for its acts in the tree does,
# not the run, which names it after its deadline (two seconds in
# short_pcapcycle) and ends. The next run says at once that it is still
# held; once he lets go, the process left behind ends and all is as before.
@test "the owner's inode hold on the archive his tar left: the removal named as held, the captures kept, exit 75; the next run says so at once; then all as before" {
  run in_recorder_sandbox '
    fake_capture
    mknod -m 0666 /run/fuse c 10 229   # /dev/fuse as Debian ships it: open to all
    shared /run/made
    standin tar "echo BZh > \"\$2\"; [ -e /run/let-go ] && exit 0
      echo \"\$2\" > /run/made; until [ -s /run/held ]; do sleep 0.05; done; exit 2"
    { until [ -s /run/made ]; do sleep 0.05; done
      as_dunak fuse_hold /run/fuse "$(cat /run/made)" > /run/held; } &
    holder=$!
    for run in first second; do
      start=$(date +%s%N)
      /usr/bin/timeout -k 5 60 short_pcapcycle > /dev/null 2> /run/err; status=$?
      ms=$((($(date +%s%N) - start) / 1000000))
      echo "$run run: status=$status, $([ "$ms" -lt 10000 ] && echo "within 10 s" || echo "in $ms ms")"
      ours /run/err | sed -E "s/its process [0-9]+ is/its process N is/"
    done
    captures_kept
    touch /run/let-go
    kill -INT "$holder"; pkill -INT -x fuse_hold; wait
    # The process left behind ends once the kernel lets it go, and with it
    # its lock.
    for _ in $(seq 200); do flock -n /run/pcapcycle-tree.lock true && break; sleep 0.05; done
    short_pcapcycle > /dev/null 2> /run/err; echo "once let go: status=$?"
    ours /run/err; captures_kept'
  [ "$status" -eq 0 ]
  expect_output <<'OUT'
first run: status=75, within 10 s
pcapcycle: archive failed: exit status 2; capture files kept in /home/dunak/diagnos/wireshark/pcap_files/
pcapcycle: removing the incomplete archive /home/dunak/diagnos/wireshark/tar_files/wireshark_T.tar.gz: no answer within 2 s, held in the kernel (the tree's owner may keep an inode lock there, through a FUSE file system of his); its process N is left to end when the kernel lets it go; capture files kept in /home/dunak/diagnos/wireshark/pcap_files/
second run: status=75, within 10 s
pcapcycle: an act of an earlier run in the recorder's tree is still held in the kernel: its process keeps /run/pcapcycle-tree.lock; no capture started, nothing touched
captures kept
once let go: status=0
no captures
OUT
}

# What a root shell or a cron line leaves a program (its keyring, limits,
# umask, nice value, personality, descriptors) reaches none of the owner's
# commands, and nothing they start outlives them, wherever it goes. The
# capture notes what it got and starts two processes that would stay: one
# in its session, one in a session of its own.
@test "the owner's commands get nothing of the caller's: /dev/null in, pipes out in order, their own keyring, the system's defaults; what they start ends with them" {
  run in_recorder_sandbox '
    shared /run/got
    capture_standin "for fd in 0 1 2; do readlink /proc/\$\$/fd/\$fd | sed s/:.*// >> /run/got; done
      grep -c portal-test-secret /proc/keys >> /run/got
      echo \$(umask) \$(ulimit -c) \$(ulimit -n) \$(cut -d\" \" -f19 /proc/\$\$/stat) \$(cat /proc/\$\$/personality) >> /run/got
      sleep 1000 & setsid sleep 1000 &
      echo out 1; echo err 1 >&2; echo out 2; echo err 2 >&2
      printf '"'"'$pcap_header$pcap_record'"'"' > \"\$file\"; exit 124"
    ulimit -c unlimited; ulimit -S -n 512; umask 0
    with_root_key nice -n 5 setarch -R pcapcycle > /run/out 2> /run/err; echo "status=$?"
    sort -u /run/got
    echo "standard output: $(grep -c "^out 1$" /run/out) $(grep -c "^out 2$" /run/out), in order: $(grep "^out" /run/out | head -2 | tr "\n" " ")"
    echo "standard error: $(grep "^err" /run/err | head -2 | tr "\n" " ")"
    if pgrep -x sleep > /dev/null; then echo "left: $(pgrep -cx sleep)"; else echo "nothing left"; fi'
  [ "$status" -eq 0 ]
  expect_output <<'OUT'
status=0
/dev/null
0
0027 0 1024 0 00000000
pipe
standard output: 12 12, in order: out 1 out 2 
standard error: err 1 err 2 
nothing left
OUT
}

# Each past its time limit (short_pcapcycle: the archive twelve seconds, the
# removal and the prune two): the owner stops his own tar, rm or find with
# SIGSTOP. Each is ended, named, and the run goes on to its end.
@test "the owner's SIGSTOP to his tar, rm or find: each ended at its time limit, named, the captures kept" {
  run in_recorder_sandbox '
    fake_capture
    for stopped in tar rm find; do
      standin "$stopped" "kill -STOP \$\$"
      start=$(date +%s)
      /usr/bin/timeout -k 5 120 short_pcapcycle > /dev/null 2> /run/err; echo "$stopped: status=$?"
      ours /run/err
      [ $(($(date +%s) - start)) -lt 60 ] && echo "within a minute"
      rm "/usr/local/bin/$stopped"
      leftovers=$(pgrep -x "$stopped")
      [ -z "$leftovers" ] || echo "left: $leftovers"
    done
    captures_kept'
  [ "$status" -eq 0 ]
  expect_output <<'OUT'
tar: status=143
pcapcycle: archive failed: still running after its time limit of 12 s; ended, with every process of its session; capture files kept in /home/dunak/diagnos/wireshark/pcap_files/
within a minute
rm: status=143
pcapcycle: removal failed: still running after its time limit of 2 s; ended, with every process of its session; the next archive takes what is left in /home/dunak/diagnos/wireshark/pcap_files/
within a minute
find: status=143
pcapcycle: prune failed: still running after its time limit of 2 s; ended, with every process of its session
within a minute
no captures
OUT
}

# A capture grown by its owner into a hole of a petabyte: only its end is
# read, at once; tar, reading the hole, meets its time limit.
@test "a capture grown into a hole of a petabyte: judged from its end at once, the archive ended at its limit" {
  run in_recorder_sandbox '
    capture_standin "printf '"'"'$pcap_header$pcap_record'"'"' > \"\$file\"; truncate -s 1P \"\$file\"; exit 124"
    start=$(date +%s)
    /usr/bin/timeout -k 5 120 short_pcapcycle > /dev/null 2> /run/err; echo "status=$?"
    ours /run/err | sed -E "s/^pcapcycle: capture [0-9] of 3 .* S s: /capture K: /" | sort -u
    [ $(($(date +%s) - start)) -lt 60 ] && echo "within a minute"'
  [ "$status" -eq 0 ]
  expect_output <<'OUT'
status=143
capture K: the capture file ends part-way through a packet: a write failed (a full disk?), and tcpdump wrote nothing after it
pcapcycle: archive failed: still running after its time limit of 12 s; ended, with every process of its session; capture files kept in /home/dunak/diagnos/wireshark/pcap_files/
pcapcycle: removed the incomplete archive /home/dunak/diagnos/wireshark/tar_files/wireshark_T.tar.gz
within a minute
OUT
}

# A name with a line break in it, of a directory another user owns, where
# the owner's link leads: the refusal names it on one line.
@test "a name of the owner's with a line break: the message stays one line" {
  run in_recorder_sandbox '
    fake_capture
    forged="/var/big/x
pcapcycle: run ended, exit status 0"
    mkdir -p /var/big; install -d -o www-data -m 0750 "$forged"
    rm -r "$archives"; as_dunak ln -s "$forged" "$archives"
    pcapcycle > /dev/null 2> /run/err; echo "status=$?, lines: $(wc -l < /run/err)"
    uids < /run/err'
  [ "$status" -eq 0 ]
  expect_output <<'OUT'
status=78, lines: 1
pcapcycle: two users besides root own the way to the recorder's directories: dunak (uid U) owns /home/dunak, www-data (uid 33) owns /var/big/x\x0apcapcycle: run ended, exit status 0; no capture started, nothing touched
OUT
}

# A stop once the captures are archived and removed: what the run says of
# them is where they are.
@test "a stop during the prune: the captures said to be in the archive, exit 143" {
  run in_recorder_sandbox '
    fake_capture
    shared /run/pruning
    standin find "echo yes > /run/pruning; sleep 60"
    pcapcycle > /dev/null 2> /run/err &
    run=$!
    until [ -s /run/pruning ]; do sleep 0.05; done
    kill -TERM "$run"; wait "$run"; echo "status=$?"
    ours /run/err'
  [ "$status" -eq 0 ]
  expect_output <<'OUT'
status=143
pcapcycle: stopped by SIGTERM; the captures are in the archive /home/dunak/diagnos/wireshark/tar_files/wireshark_T.tar.gz, and removed
OUT
}

# A capture's processes hold CAP_NET_RAW. One that leaves the capture's
# session (setsid, and its parent gone) is ended as the capture ends: the
# next capture finds it gone, and none is left after the run.
@test "a capture's process that left its session: it held CAP_NET_RAW, and is gone before the next capture starts" {
  run in_recorder_sandbox '
    shared /run/escaped; shared /run/seen; shared /run/caps
    standin escaper "echo \$\$ > /run/escaped; exec sleep 1000"
    capture_standin "if [ -s /run/escaped ]; then
        if kill -0 \$(cat /run/escaped) 2>/dev/null; then echo still there >> /run/seen; else echo gone >> /run/seen; fi
      fi
      : > /run/escaped; setsid escaper & until [ -s /run/escaped ]; do sleep 0.02; done
      grep -E \"^Cap(Eff|Amb):\" /proc/\$(cat /run/escaped)/status >> /run/caps
      printf '"'"'$pcap_header$pcap_record'"'"' > \"\$file\"; exit 124"
    pcapcycle > /dev/null 2> /run/err; echo "status=$?"
    echo "its capabilities:"; sort -u /run/caps
    echo "at the next capture: $(sort /run/seen | uniq -c | tr -s " ")"
    if pgrep -x sleep > /dev/null; then echo "left: $(pgrep -cx sleep)"; else echo "nothing left"; fi'
  [ "$status" -eq 0 ]
  expect_output <<'OUT'
status=0
its capabilities:
CapAmb:	0000000000002000
CapEff:	0000000000002000
at the next capture:  11 gone
nothing left
OUT
}

# The owner holds a capture's inode lock (fuse_hold) once it is archived:
# his rm then waits in the kernel, beyond SIGKILL, holding the capture
# directory's own lock. The removal is ended at its time limit (two seconds
# in short_pcapcycle) as far as it can be, and named, and the run goes on.
# The next run's captures wait on that directory lock too, and so does the
# look at the first: held, named, nothing more done there, exit 75. Each
# run ends in bounded time; once he lets go, all is as before.
@test "the owner's inode hold on a capture: his rm named past its limit, the next run's look named as held, exit 75; then all as before" {
  run in_recorder_sandbox '
    fake_capture
    mknod -m 0666 /run/fuse c 10 229
    shared /run/made
    standin tar "/usr/bin/tar \"\$@\"; status=\$?; [ -e /run/let-go ] && exit \$status
      ls $captures/*.pcap | head -1 > /run/made; until [ -s /run/held ]; do sleep 0.05; done; exit \$status"
    { until [ -s /run/made ]; do sleep 0.05; done
      as_dunak fuse_hold /run/fuse "$(cat /run/made)" > /run/held; } &
    holder=$!
    for run in first second; do
      /usr/bin/timeout -k 5 110 short_pcapcycle > /dev/null 2> /run/err; echo "$run run: status=$?"
      ours /run/err | sed -E "s/its process [0-9]+ is/its process N is/"
    done
    touch /run/let-go
    kill -INT "$holder"; pkill -INT -x fuse_hold; wait
    for _ in $(seq 200); do pgrep -x rm > /dev/null || break; sleep 0.05; done
    for _ in $(seq 200); do flock -n /run/pcapcycle-tree.lock true && break; sleep 0.05; done
    short_pcapcycle > /dev/null 2> /run/err; echo "once let go: status=$?"
    ours /run/err; captures_kept'
  [ "$status" -eq 0 ]
  expect_output <<'OUT'
first run: status=143
pcapcycle: removal failed: still running after its time limit of 2 s; its session ended, but 1 of its processes did not end even on SIGKILL; the next archive takes what is left in /home/dunak/diagnos/wireshark/pcap_files/
second run: status=75
pcapcycle: looking at /home/dunak/diagnos/wireshark/pcap_files/wireshark_T.pcap: no answer within 2 s, held in the kernel (the tree's owner may keep an inode lock there, through a FUSE file system of his); its process N is left to end when the kernel lets it go; capture files kept in /home/dunak/diagnos/wireshark/pcap_files/
once let go: status=0
no captures
OUT
}
