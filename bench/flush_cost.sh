#!/usr/bin/env bash
# What putting an archive on disk costs: pcapcycle fsyncs each archive, and
# its directory, before it removes the captures that the archive holds.
# Measured on the disk of DIR (not a tmpfs: there fsync costs nothing), with
# coreutils' `sync FILE`, which is one fsync:
#   - a file of BIG_MB written as fast as dd can, then flushed: the worst case,
#     everything still in the page cache;
#   - a bzip2 tar archive of ARCHIVE_MB of capture-like data that bzip2 cannot
#     shrink, packed as pcapcycle packs it (lbzip2 on every core where it is
#     installed) and flushed as pcapcycle does right after tar: much of it
#     has been written back while it was packed.
# Runs no program of ours, so it needs no sandbox; it writes only in a
# temporary directory under DIR and removes it.
#   flush_cost.sh DIR BIG_MB ARCHIVE_MB
set -euo pipefail
dir=$1
big_mb=$2
archive_mb=$3

work=$(mktemp -d "$dir/portal-flush.XXXXXX")
trap 'rm -rf "$work"' EXIT
if [[ $(stat -f -c %T "$work") == tmpfs ]]; then
  echo "flush: $dir is a tmpfs, where fsync costs nothing; name a directory on a disk" >&2
  exit 2
fi

seconds_of() {
  local start end
  start=$(date +%s%N)
  "$@"
  end=$(date +%s%N)
  printf "%.2f" "$(echo "scale=3; ($end - $start) / 1000000000" | bc)"
}

dd if=/dev/urandom of="$work/big" bs=1M count="$big_mb" status=none
echo "  fsync of $big_mb MB just written:                 $(seconds_of sync "$work/big") s"
rm "$work/big"

head -c "$((archive_mb * 1000000))" /dev/urandom > "$work/capture.pcap"
# tar's bzip2 as the recorder's archive finds it: the package's link to
# lbzip2 first on PATH, a thread for each core.
packer=bzip2
if command -v lbzip2 > /dev/null; then
  mkdir "$work/parallel-bzip2"
  ln -s "$(command -v lbzip2)" "$work/parallel-bzip2/bzip2"
  cores=$(nproc)
  export PATH=$work/parallel-bzip2:$PATH LBZIP2="-n $cores"
  packer="lbzip2 on $cores cores"
fi
tar_seconds=$(seconds_of tar -cjf "$work/archive.tar.gz" -C "$work" capture.pcap)
echo "  fsync of a $archive_mb MB archive right after tar ($packer, $tar_seconds s):" \
  "$(seconds_of sync "$work/archive.tar.gz") s"
echo "  (on $(df --output=source "$work" | tail -1), $(stat -f -c %T "$work"))"
