#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pcapcycle {

// The archive's environment: what its tar -cjvf needs beyond the owner's (or
// root's) own, its command line unchanged.

// GNU tar packs a link named on its command line as a link, even with a
// trailing slash: the owner's pcap_files, a link to his directory on
// another disk, would be archived as that link alone, and the removal
// after it would take the captures through it. With TAR_OPTIONS=
// --dereference (tar takes options from it before its command line) tar
// packs what the path leads to; links in the directory are packed as what
// they lead to, read with the rights tar runs with, the owner's.
std::vector<std::string> with_tar_following_links(std::vector<std::string> environment);

// The archive's bzip2 on every core the recorder may use, the command line
// unchanged. tar -j has the shell run "bzip2", the first one on PATH. The
// package ships a directory whose one file, `bzip2`, is a link to lbzip2
// (Debian's parallel bzip2, whose output is the standard .bz2 that bzip2 -d
// and tar -xjf read); first on the archive's PATH, it makes tar's bzip2
// lbzip2, told by its LBZIP2 variable to start a thread for each core of the
// recorder's CPU affinity (lbzip2 itself counts every core online, whatever
// the affinity). Without lbzip2 the link leads nowhere, the shell's search
// goes on along PATH to bzip2 itself, which reads no LBZIP2: nothing changes.

// `environment` ("NAME=value" each) with `dir` first on its PATH (before
// the login PATH when it has none) and LBZIP2="-n <cores>" in place of any
// LBZIP2 it had, or none when the cores are not known.
std::vector<std::string> with_parallel_bzip2(std::vector<std::string> environment,
                                             std::string_view dir, std::optional<int> cores);

// Whether this process can start a thread, as lbzip2 must. Where clone3 is
// refused with EPERM (the container runtimes' profiles that do not know it
// answer so), the C library falls back on clone only for ENOSYS, so that
// no thread can be made here or in what we start, which inherits the
// filter: lbzip2 would fail every archive, where bzip2 needs no thread.
bool threads_can_start();

// How many cores this process may run on (its CPU affinity); nothing when
// the system cannot tell.
std::optional<int> usable_cores();

}  // namespace pcapcycle
