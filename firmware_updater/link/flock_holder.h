#pragma once

#include <sys/stat.h>

#include <optional>

namespace fwu {

// The pid of a process holding an flock (shared or exclusive) on the file
// `st` describes, from the kernel's table of locks (/proc/locks); none when
// no lock is held, the table cannot be read, or it names no pid this
// process can see (a holder in another pid namespace shows as 0 or not at
// all). Never waits: it reads one file and takes no lock.
std::optional<int> flock_holder(const struct stat& st);

}  // namespace fwu
