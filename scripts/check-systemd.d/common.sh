# shellcheck shell=bash
# Shared by the checks that scripts/check-systemd runs inside its throwaway
# containers (never on the host): the portal host's layout as the README
# makes it, and the way a check reports. Sourced, not run.

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The checks start services and put stand-ins into /usr/local/bin: only ever
# where the containers put them.
if [[ $here != /opt/portal-test ]]; then
  echo "${BASH_SOURCE[1]:-$0}: runs only inside the containers of scripts/check-systemd" >&2
  exit 2
fi
# shellcheck disable=SC2034 # used by the scripts that source this
alarm=/var/www/Tormic/gridFeed/csv/service_alarm.csv
captures=/home/dunak/diagnos/wireshark/pcap_files
archives=/home/dunak/diagnos/wireshark/tar_files
# shellcheck disable=SC2034
kept="capture files kept in $captures/"

passed=0
failed=()

# show UNIT PROPERTY...: "PROPERTY=value" lines, in the order asked.
show() {
  local unit=$1 property
  shift
  for property in "$@"; do
    echo "$property=$(systemctl show --value -p "$property" "$unit")"
  done
}

# ok TITLE / not_ok TITLE [DETAIL...]: one line per check; a failure's
# details indented below it. The run goes on, so that one report names every
# check that failed.
ok() {
  echo "ok      $1"
  passed=$((passed + 1))
}
not_ok() {
  echo "FAILED  $1"
  failed+=("$1")
  shift
  if [[ $# -gt 0 ]]; then
    printf '%s\n' "$@" | sed 's/^/        /'
  fi
}

# expect TITLE ACTUAL <<EOF ... EOF: the check TITLE passes when ACTUAL is
# the whole here-document; otherwise shows the difference.
expect() {
  local title=$1 actual=$2 expected
  expected=$(cat)
  if [[ $actual == "$expected" ]]; then
    ok "$title"
  else
    not_ok "$title" "$(diff -u --label expected --label got <(printf '%s\n' "$expected") \
      <(printf '%s\n' "$actual"))"
  fi
}

# wait_for SECONDS COMMAND...: polls COMMAND until it succeeds; fails after
# SECONDS.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" > /dev/null 2>&1; do
    [[ $SECONDS -lt $deadline ]] || return 1
    sleep 0.2
  done
}

# finish: the closing line, and the status: 0 only when every check passed.
finish() {
  if [[ ${#failed[@]} -eq 0 ]]; then
    echo "all $passed checks passed"
  else
    echo "${#failed[@]} of $((passed + ${#failed[@]})) checks FAILED:"
    printf '  %s\n' "${failed[@]}"
    exit 1
  fi
}

# Every time stamp (ten digits) as T and every wall-clock time
# (2026-12-18 19:32:29) as D, so that whole outputs can be compared.
stamps() { sed -E 's/[0-9]{10}/T/g; s/[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}/D/g'; }

services=(corvane corvaneFast influxdb grafana-server mysql)

# replace_host_services [KEEP...]: the container is an overlay of the
# host's /, so whatever the host has installed for the five watched
# services (an init script, a unit, an alias such as MariaDB's
# mysql.service, drop-ins) is here too, and would win over the stand-ins:
# for each of the five but those KEEP names, it goes, in the overlay only.
# So does the host's policy-rc.d, should it have one (a container image's,
# or one that keeps a package's services stopped there): it would have the
# maintainer scripts start and stop nothing.
replace_host_services() {
  local name dir
  for name in "${services[@]}"; do
    [[ " $* " != *" $name "* ]] || continue
    rm -rf "/etc/init.d/$name"
    for dir in /etc/systemd/system /usr/local/lib/systemd/system /lib/systemd/system /usr/lib/systemd/system; do
      rm -rf "$dir/$name.service" "$dir/$name.service.d"
    done
  done
  rm -f /usr/sbin/policy-rc.d
}

# install_package: the package, as an operator installs it; what dpkg
# says shows only when it fails.
install_package() {
  local output
  output=$(dpkg -i "$here"/portal-maintenance_*.deb 2>&1) || echo "$output" >&2
}

# readme_layout: the user dunak and the directories, made as the README's
# "Before you install" makes them; the five services' pid-file directories.
readme_layout() {
  adduser --quiet --disabled-password --gecos '' dunak
  mkdir -p /var/www/Tormic/gridFeed/csv
  chown www-data:www-data /var/www/Tormic/gridFeed/csv
  chmod 0755 /var/www/Tormic/gridFeed/csv
  mkdir -p "$captures" "$archives"
  chown -R dunak:dunak /home/dunak/diagnos
  chmod 0750 /home/dunak/diagnos /home/dunak/diagnos/wireshark "$captures" "$archives"
}

# shorten_captures SECONDS: each 3600-second capture lasts SECONDS instead,
# through the stand-in timeout, which the units' and the cron file's PATH
# find in /usr/local/bin before the real one.
shorten_captures() {
  echo "$1" > "$here/capture-seconds"
  install -m 0755 "$here/timeout" /usr/local/bin/timeout
}

# traffic: datagrams on the loopback, ten a second, for the captures to hold
# (the containers have no other network).
traffic() {
  while :; do
    echo ping > /dev/udp/127.0.0.1/9
    sleep 0.1
  done
}

# owners_and_modes FILE...: "owner mode" of each, one a line, sorted and
# counted, such as "12 dunak 640".
owners_and_modes() {
  stat -c '%U %a' "$@" | sort | uniq -c | sed -E 's/^ +//'
}

# packets FILE: how many packets the capture FILE holds.
packets() {
  tcpdump -r "$1" 2> /dev/null | wc -l
}
