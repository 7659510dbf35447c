#include "platform/user.hpp"

#include <unistd.h>

#include <fmt/format.h>

namespace ostrel::platform {

uid_t effective_uid() { return geteuid(); }

std::string user_sid(uid_t uid) { return fmt::format("S-1-22-1-{}", uid); }

}  // namespace ostrel::platform
