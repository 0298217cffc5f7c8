# Shared by the end-to-end tests: they run the built programs, as shipped,
# inside scripts/sandbox, never on the real host.

repo=$(cd "$BATS_TEST_DIRNAME/../.." && pwd)
build=${BUILD_DIR:-$repo/build}

require_sandbox() {
  if unshare --mount --pid --net --fork true 2>/dev/null; then
    return 0
  fi
  if [[ -n ${CI:-} ]]; then
    echo "private namespaces are not permitted, and CI must run the end-to-end tests" >&2
    return 1
  fi
  skip "private namespaces are not permitted here (run as root with unshare)"
}

# For a case that takes from the programs what the sanitizers' own runtime
# needs (/proc, spare descriptors, new threads): the plain build runs it.
skip_under_sanitizers() {
  if grep -q '^SANITIZE:BOOL=ON$' "$build/CMakeCache.txt" 2> /dev/null; then
    skip "the sanitizers' runtime needs $1 itself; the plain build runs this case"
  fi
}

# in_sandbox SCRIPT: runs SCRIPT with bash inside a fresh sandbox, after
# preludes/sandbox.bash.
in_sandbox() {
  local prelude
  prelude=$(< "$repo/tests/e2e/preludes/sandbox.bash")
  "$repo/scripts/sandbox" --build "$build" -- bash -c "$prelude
$1"
}

# expect_output <<EOF ... EOF: the whole of $output (from `run`) must be the
# here-document; on a difference, shows both side by side as a diff.
expect_output() {
  local expected
  expected=$(cat)
  # shellcheck disable=SC2154 # set by bats' run
  if [[ $output != "$expected" ]]; then
    diff -u <(printf "%s\n" "$expected") <(printf "%s\n" "$output") >&2
    return 1
  fi
}
