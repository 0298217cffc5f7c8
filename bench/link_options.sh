#!/usr/bin/env bash
# pidwarden built in several ways, side by side; runs inside scripts/sandbox.
#   link_options.sh RUNS ROUNDS LABEL=PROGRAM...
# Lists each build's size and the shared libraries it loads (ldd), then
# times a pass of each, all five services up, against /bin/true in the same
# rounds (pass_cost.sh).
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

echo "pidwarden builds: size and shared libraries"
for variant in "${@:3}"; do
  program=${variant#*=}
  printf "  %-30s %8s bytes  %s\n" "${variant%%=*}" "$(stat -c %s "$program")" \
    "$(ldd "$program" | awk '$1 !~ /^linux-vdso/ { printf "%s ", $1 }')"
done
echo
exec "$bench_dir/pass_cost.sh" "$@"
