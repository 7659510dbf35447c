// What /proc/locks tells about flock waiters, for tests that must see a second party blocked
// on a lock before they go on.
#pragma once

#include <sys/types.h>

namespace ostrel::testing {

// True once some process waits for a flock on the file with inode `inode`.
bool flock_has_waiter(ino_t inode);

}  // namespace ostrel::testing
