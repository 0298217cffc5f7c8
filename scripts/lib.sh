# shellcheck shell=bash
# Helpers shared by the project's scripts; sourced, not run.

# require_root NAME: exits at once, with one line naming the script NAME,
# unless run as root. Called first by the scripts that install Debian's
# packages or run the programs in scripts/sandbox's private namespaces,
# since either fails for anyone else, much later and less clearly.
require_root() {
  if [[ $EUID -ne 0 ]]; then
    echo "$1: needs root (it makes private namespaces and installs Debian packages); run it with sudo" >&2
    exit 1
  fi
}

# install_missing PACKAGE...: installs from Debian's packages those not yet
# installed.
install_missing() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  if [[ ${#missing[@]} -gt 0 ]]; then
    echo "== installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# What building and running the programs in the sandbox needs.
# shellcheck disable=SC2034 # used by the scripts that source this
build_packages=(cmake g++ ninja-build libgtest-dev libgmock-dev)
# shellcheck disable=SC2034
sandbox_packages=(bats util-linux iproute2 procps tcpdump tar bzip2 findutils coreutils)
# What the static checks and the package check need.
# shellcheck disable=SC2034
check_packages=(clang-format clang-tidy cppcheck shellcheck groff-base systemd lintian dpkg-dev gzip)

# ensure_built DIR: configures and builds DIR unless both programs are there.
ensure_built() {
  local dir=$1
  if [[ ! -x $dir/pidwarden/pidwarden || ! -x $dir/pcapcycle/pcapcycle ]]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  fi
  cmake --build "$dir" -j "$(nproc)"
}

# check_cron_file FILE ROOT: fails, saying why, unless FILE is a cron file
# that Debian's cron would read from /etc/cron.d and run: a name of letters,
# digits, "_" and "-" only (cron skips any other), not writable by group or
# others, a line feed at the end (else cron drops the last line), and every
# one of our programs it names found, executable, under the install tree
# ROOT (absolute paths inside the file are looked up as ROOT/PATH).
check_cron_file() {
  local file=$1 root=$2 name path named=() program
  name=$(basename "$file")
  if [[ ! $name =~ ^[A-Za-z0-9_-]+$ ]]; then
    echo "$file: cron ignores a file in /etc/cron.d named $name (letters, digits, _ and - only)" >&2
    return 1
  fi
  if [[ -n $(find "$file" -perm /022) ]]; then
    echo "$file: cron ignores a file writable by group or others" >&2
    return 1
  fi
  if [[ -n $(tail -c 1 "$file") ]]; then
    echo "$file: no line feed at the end; cron would drop the last line" >&2
    return 1
  fi
  mapfile -t named < <(grep -v '^[[:space:]]*#' "$file" |
    grep -oE '/[^[:space:]]*/(pidwarden|pcapcycle)([[:space:]]|$)' | sed -E 's/[[:space:]]+$//')
  for program in pidwarden pcapcycle; do
    printf '%s\n' "${named[@]}" | grep -q "/$program\$" || {
      echo "$file: runs no $program" >&2
      return 1
    }
  done
  for path in "${named[@]}"; do
    if [[ ! -x $root$path || -d $root$path ]]; then
      echo "$file: runs $path, which the install does not hold" >&2
      return 1
    fi
  done
  echo "$name: a name cron reads; runs ${named[*]}"
}
