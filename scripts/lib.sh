# shellcheck shell=bash
# Helpers shared by the project's scripts; sourced, not run.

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
