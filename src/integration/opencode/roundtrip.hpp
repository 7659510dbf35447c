// Whether OpenCode really loads what the program wrote: the resolved configuration that
// `opencode debug config` prints is compared with the file that defines the provider (the
// administrator's, else the user's opencode.json). Only the provider "nimbrel" and the
// policies are compared; everything else of OpenCode's output is its own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "integration/opencode/version.hpp"
#include "json/strict.hpp"
#include "platform/environment.hpp"
#include "sync/manifest/mcp_server.hpp"

namespace ostrel::integration::opencode::roundtrip {

// A policy's "effect", "action" and "resource"; absent or non-string members read as "".
using PolicyTriple = sync::manifest::PolicyTexts;

// What a written file promises.
struct ExpectedConfig {
    std::filesystem::path file;
    std::vector<PolicyTriple> policies;
    bool defines_provider = false;  // "providers"."nimbrel" present
};

ExpectedConfig expected_config(const std::filesystem::path& file, const json::Value& config);

struct RoundTripIssue {
    struct ProviderNotLoaded {
        std::filesystem::path file;
    };
    struct PolicyNotLoaded {
        std::filesystem::path file;
        std::size_t index = 0;  // among the expected policies
        PolicyTriple policy;
    };
    std::variant<ProviderNotLoaded, PolicyNotLoaded> value;

    // "provider `nimbrel` from <file> is not loaded", or
    // "policies[<index>] in <file> is not loaded: <effect> <action> <resource>".
    std::string text() const;
};

struct NothingToCheck {};
struct Verified {};
struct Mismatch {
    std::vector<RoundTripIssue> issues;
};
using RoundTripOutcome = std::variant<version::NotInstalled, NothingToCheck, version::Failed, Verified, Mismatch>;

// The provider must be loaded when the file defines it (the resolved "providers" has
// "nimbrel", or without "providers" at all, "provider" has it); the expected policies must
// appear in the resolved "policies" in their relative order.
std::vector<RoundTripIssue> compare_resolved(const ExpectedConfig& expected, const json::Value& resolved);

// NothingToCheck, without running OpenCode, for a file that is not ".json", cannot be read or
// is not JSON. The output is read from its first "{".
RoundTripOutcome debug_config_roundtrip(const platform::Environment& env = {});

}  // namespace ostrel::integration::opencode::roundtrip
