/*
 * Each function hands out one value fixed when the program was built, as a view and without
 * checking it, so the answers do not depend on the machine or environment the program runs in.
 */
#include "buildinfo.hpp"

#include "buildinfo_values.hpp"

namespace ostrel::buildinfo {

std::string_view git_sha_short() { return OSTREL_GIT_SHA_SHORT; }

std::string_view git_sha_full() { return OSTREL_GIT_SHA_FULL; }

std::string_view build_date() { return OSTREL_BUILD_DATE; }

std::string_view git_branch() { return OSTREL_GIT_BRANCH; }

std::string_view commit_date() { return OSTREL_COMMIT_DATE; }

std::string_view build_time() { return OSTREL_BUILD_TIME; }

std::string_view build_profile() { return OSTREL_BUILD_PROFILE; }

std::string_view target_os() { return OSTREL_TARGET_OS; }

std::string_view target_arch() { return OSTREL_TARGET_ARCH; }

std::string_view pat_prefix() { return OSTREL_PAT_PREFIX; }

}  // namespace ostrel::buildinfo
