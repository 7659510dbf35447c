// The user identity of this process.
#pragma once

#include <string>

#include <sys/types.h>

namespace ostrel::platform {

// The effective uid: the identity the kernel checks file access against.
uid_t effective_uid();

// The SID-shaped text of a uid, "S-1-22-1-<uid>", so that texts carrying a user's SID keep
// their form.
std::string user_sid(uid_t uid);

}  // namespace ostrel::platform
