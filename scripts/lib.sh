# shellcheck shell=bash
# Helpers shared by the project's scripts; sourced, not run.

# require_root NAME: exits at once, with one line naming the script NAME,
# unless run as root. Called first by the scripts that install Debian's
# packages or run the programs in scripts/sandbox's private namespaces,
# since either fails for anyone else, much later and less clearly.
require_root() {
  if [[ $EUID -ne 0 ]]; then
    echo "$1: needs root (it makes private namespaces and installs Debian packages)" >&2
    exit 1
  fi
}

# install_missing NAME PACKAGE...: installs from Debian's packages those not
# yet installed. Installing needs root: anyone else is told in one line what
# is missing, and the script NAME stops.
install_missing() {
  local name=$1 missing=() package
  shift
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  [[ ${#missing[@]} -gt 0 ]] || return 0
  if [[ $EUID -ne 0 ]]; then
    echo "$name: needs Debian's ${missing[*]}; run it as root to install them, or install them as root: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "== installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# What building and running the programs in the sandbox needs.
# shellcheck disable=SC2034 # used by the scripts that source this
build_packages=(cmake g++ ninja-build libgtest-dev libgmock-dev)
# shellcheck disable=SC2034
sandbox_packages=(bats util-linux iproute2 procps tcpdump tar bzip2 lbzip2 findutils coreutils)
# What building and checking the Debian package needs: debian/control's
# Build-Depends, build-essential (which dpkg-buildpackage requires of every
# build, and which has g++) and lintian.
# shellcheck disable=SC2034
package_packages=(build-essential debhelper cmake ninja-build libgtest-dev libgmock-dev dpkg-dev lintian)
# What the static checks need.
# shellcheck disable=SC2034
check_packages=(clang-format clang-tidy cppcheck shellcheck groff-base man-db systemd)
# The second compiler scripts/test builds with.
# shellcheck disable=SC2034
test_packages=(clang)

# A build tree of the programs as installed: Release, prefix /usr, no tests.
# The bench builds the programs it measures this way (the package itself is
# built by debian/rules, with dpkg-buildflags' -O2).
# shellcheck disable=SC2034
package_settings=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF)

# ensure_built DIR [SETTING...]: configures DIR with the CMake SETTINGs
# (none: as it is, or the project's default for a new tree) and builds it,
# saying first about how long a build from nothing takes.
ensure_built() {
  local dir=$1
  shift
  if [[ $# -gt 0 || ! -f $dir/CMakeCache.txt ]]; then
    cmake -S . -B "$dir" -G Ninja "$@" > /dev/null || return 1
  fi
  # From nothing, on a 15-core machine, idle or kept busy by other work (a
  # load average up to 25).
  local takes="25-60 s"
  grep -q '^BUILD_TESTING:BOOL=OFF$' "$dir/CMakeCache.txt" && takes="5-15 s"
  if [[ ! -x $dir/pidwarden/pidwarden || ! -x $dir/pcapcycle/pcapcycle ]]; then
    echo "== building $dir: $takes here"
  fi
  # Quiet unless it fails, and then with the compiler's words.
  local output
  output=$(cmake --build "$dir" -j "$(nproc)" 2>&1) || { echo "$output" >&2; return 1; }
}

# print_usage SCRIPT: prints the comment at the head of SCRIPT, after its
# first line, without the "# ": the scripts' usage is written there once.
print_usage() {
  sed -n '2,/^[^#]/{/^#/!q; s/^# \{0,1\}//; p}' "$1"
}

# wants_help ARG...: whether -h or --help is among the ARGs.
wants_help() {
  local arg
  for arg in "$@"; do
    [[ $arg != -h && $arg != --help ]] || return 0
  done
  return 1
}

# no_arguments SCRIPT ARG...: for a script that takes no arguments: with
# -h or --help prints SCRIPT's usage and exits 0, with any other argument
# says so and exits 2, in either case before anything is installed or built.
no_arguments() {
  local script=$1
  shift
  [[ $# -gt 0 ]] || return 0
  if wants_help "$@"; then
    print_usage "$script"
    exit 0
  fi
  echo "$script: takes no arguments, not $*" >&2
  print_usage "$script" >&2
  exit 2
}

# git_files PATTERN...: the files git tracks here that match, one a line;
# fails when git does. Root in a clone someone else owns would otherwise be
# refused ("dubious ownership"): this checkout is the one to be checked, so
# it is trusted for these calls alone.
git_files() {
  git -c safe.directory="$PWD" ls-files -- "$@"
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
    grep -oE '/[^[:space:]]*/(pidwarden|pcapcycle)([[:space:]]|$)' | sed -E 's/[[:space:]]+$//' | awk '!seen[$0]++')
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
