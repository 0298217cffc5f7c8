# shellcheck shell=bash
# What every script of cron.bats starts with, inside the sandbox, after
# helpers.bash's prelude: stand-ins for the programs, and running a line of
# the cron file as cron runs it.

# shellcheck disable=SC2034 # used by the scripts that follow
mkdir -p /run/standins /var/log
standin() { printf "#!/bin/sh\n%s\n" "$2" > "/run/standins/$1"; chmod +x "/run/standins/$1"; }
# run_line PROGRAM: runs the line of PROGRAM as cron would, noting the times
# around it for log and its status in $line_status.
run_line() {
  before=$(date +%s)
  env -i PATH="$CRON_PATH" HOME=/root LOGNAME=root SHELL=/bin/sh sh -c "$(cat "$LINES_DIR/$1")"
  line_status=$?
  after=$(date +%s)
}
# log FILE: FILE with each leading time shown as D, or a line saying it lies
# outside the last run_line; $first and $last are the first and last times.
log() {
  first='' last=''
  while IFS= read -r line; do
    if [[ $line =~ ^([0-9]{4}-[0-9]{2}-[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2})\ (.*)$ ]]; then
      last=$(date -d "${BASH_REMATCH[1]}" +%s)
      first=${first:-$last}
      (( last >= before && last <= after )) || echo "a time outside the run: ${BASH_REMATCH[1]}"
      line="D ${BASH_REMATCH[2]}"
    fi
    printf "%s\n" "$line"
  done < "$1"
}
