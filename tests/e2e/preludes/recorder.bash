# shellcheck shell=bash
# What every script of pcapcycle.bats starts with, inside the sandbox, after
# helpers.bash's prelude: the recorder's directories, stand-ins, traffic.

# shellcheck disable=SC2034 # used by the scripts that follow
captures=/home/dunak/diagnos/wireshark/pcap_files
# shellcheck disable=SC2034
archives=/home/dunak/diagnos/wireshark/tar_files

# Stand-ins go where a host keeps its own tools, /usr/local/bin, which comes
# first on the PATH the tree owner's commands get, and on ours: the
# sandbox's tmpfs, with the sandbox's timeout (3600 s shortened to
# CAPTURE_SECONDS).
export PATH=/usr/local/bin:$PATH

# settings NAME=VALUE...: what the sandbox's stand-ins read, for a run whose
# commands get the tree owner's login environment and nothing of ours.
settings() { printf "%s\n" "$@" > /run/standins.env; }

# standin NAME BODY: a tool of the test's own, a shell script.
standin() {
  printf '#!/bin/sh\n%s\n' "$2" > "/usr/local/bin/$1"
  chmod +x "/usr/local/bin/$1"
}

# le32 N: N as four bytes, little-endian, in printf's octal escapes.
le32() {
  local i
  for i in 0 1 2 3; do printf '\\%03o' $((($1 >> (8 * i)) & 255)); done
}
# A pcap file as tcpdump writes it on a little-endian host, in printf's
# octal: the header (magic, version 2.4, snap length 262144, LINUX_SLL2),
# and a record of the 4 bytes "ping", taken now: a record's time stamp must
# lie around its capture's hour.
pcap_header='\324\303\262\241\002\000\004\000\000\000\000\000\000\000\000\000\000\000\004\000\024\001\000\000'
pcap_record="$(le32 "$(date +%s)")"'\000\000\000\000\004\000\000\000\004\000\000\000ping'

# capture_standin BODY: a timeout whose capture, instead of recording, runs
# BODY with the capture's path in $file.
capture_standin() {
  standin timeout "for file; do :; done
$1"
}
# A capture that writes a whole pcap file at once and ends as at its time
# limit. The twelve of a run share a name or two, as they start within the
# same second or so.
fake_capture() { capture_standin "printf '$pcap_header$pcap_record' > \"\$file\" && exit 124"; }
# One with a record of 256 kB that bzip2 cannot shrink.
big_capture() {
  capture_standin "{ printf '$pcap_header$(le32 "$(date +%s)")\\000\\000\\000\\000\\000\\000\\004\\000\\000\\000\\004\\000'
  head -c 262144 /dev/urandom; } > \"\$file\" && exit 124"
}

# Steady traffic on the sandbox's loopback for the captures to hold.
traffic() { while :; do echo ping > /dev/udp/127.0.0.1/9; sleep 0.01; done; }
# What is left of the capture: processes of ours still running, if any.
leftovers() {
  if pgrep -x "tcpdump|timeout" > /dev/null; then pgrep -lx "tcpdump|timeout"; else echo "no capture process left"; fi
}
as_dunak() { setpriv --reuid=dunak --regid=dunak --init-groups "$@"; }
uids() { sed "s/uid $(id -u dunak))/uid U)/g"; }
# Whether the capture directory holds captures, however many names the
# twelve of a run shared.
captures_kept() { if compgen -G "$captures/*.pcap" > /dev/null; then echo "captures kept"; else echo "no captures"; fi; }
# wait_at_most SECONDS PID: waits for the background job PID and echoes its
# status; one still running after SECONDS is said and killed, so that a
# run that never ends fails its case at once instead of at ctest's limit.
wait_at_most() {
  local tenths=$(($1 * 10))
  while kill -0 "$2" 2>/dev/null && ((tenths-- > 0)); do sleep 0.1; done
  if kill -0 "$2" 2>/dev/null; then
    echo "still running after $1 s"
    kill -KILL "$2"
  fi
  wait "$2"
}
# A file the commands, running as dunak, may write to.
shared() { : > "$1"; chmod 0666 "$1"; }
# Our own lines, each time stamp as T and each capture's length as S.
ours() { grep "^pcapcycle:" "$@" | stamps | sed -E "s/ after [0-9.]+ s:/ after S s:/"; }
