// Semantic versions (2.0.0): strict parsing and precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::semver {

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]": numbers without leading zeros, no leading "v", no
// missing components; identifiers of [0-9A-Za-z-], numeric pre-release ones without leading zeros.
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;
    std::vector<std::string> build;
};

// The version, or why `text` is none: "empty version", "expected MAJOR.MINOR.PATCH",
// "invalid {major|minor|patch} number `{}`", "invalid {pre-release|build} identifier `{}`".
std::expected<Version, std::string> parse(std::string_view text);

// Precedence (numbers, then pre-release, a pre-release ranking below its release); two
// versions of equal precedence are then ordered by their build metadata, so they are equal
// only when that matches too.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace ostrel::semver
