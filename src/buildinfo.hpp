// Facts recorded when the program was built (see cmake/buildinfo.cmake).
#pragma once

#include <string_view>

namespace ostrel::buildinfo {

// The first seven characters of the source revision; "unknown" when the tree was not a
// git checkout.
std::string_view git_sha_short();
// The whole source revision; "unknown" likewise.
std::string_view git_sha_full();

// The UTC date of the build, YYYY-MM-DD.
std::string_view build_date();

// The checked-out branch ("HEAD" for a detached checkout), and the UTC date of the revision,
// YYYY-MM-DD; "unknown" when the tree was not a git checkout.
std::string_view git_branch();
std::string_view commit_date();

// When the build was configured, RFC 3339 UTC with microseconds.
std::string_view build_time();

// The CMake build type in lower case; "release" for shipped builds.
std::string_view build_profile();

// The operating system and processor the program was built for, lower case: "linux",
// "x86_64".
std::string_view target_os();
std::string_view target_arch();

// The eight-character prefix of the personal access tokens the gateway issues; a build
// setting, since it must match the gateway's tokens.
std::string_view pat_prefix();

}  // namespace ostrel::buildinfo
