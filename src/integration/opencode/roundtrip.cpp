/*
 * Checks whether OpenCode's resolved configuration holds the provider and the policies found in
 * the file on disk. debug_config_roundtrip picks and parses that file, reduces it to an
 * ExpectedConfig, runs the tool, and hands both sides to compare_resolved, whose issues decide
 * between Verified and Mismatch. Both sides go through policies_of, so policies are compared as
 * the same text triples.
 */
#include "integration/opencode/roundtrip.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "fsutil/files.hpp"
#include "integration/opencode/paths.hpp"
#include "integration/opencode/profile.hpp"

namespace ostrel::integration::opencode::roundtrip {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kDebugConfigLimit{20};

// Every element gives one triple, even a malformed one, so a position in the result is also the
// index in the "policies" array. PolicyNotLoaded reports that index.
std::vector<PolicyTriple> policies_of(const json::Value& config) {
    std::vector<PolicyTriple> triples;
    if (!config.is_object()) return triples;
    auto policies = config.find("policies");
    if (policies == config.end() || !policies->is_array()) return triples;
    for (const auto& element : *policies) triples.push_back(sync::manifest::read_policy_texts(element));
    return triples;
}

bool has_member(const json::Value& config, std::string_view container, std::string_view name) {
    auto found = config.find(container);
    return found != config.end() && found->is_object() && found->contains(name);
}

}  // namespace

ExpectedConfig expected_config(const fs::path& file, const json::Value& config) {
    return ExpectedConfig{file, policies_of(config), config.is_object() && has_member(config, "providers", kProviderName)};
}

std::string RoundTripIssue::text() const {
    if (const auto* provider = std::get_if<ProviderNotLoaded>(&value))
        return fmt::format("provider `{}` from {} is not loaded", kProviderName, provider->file.string());
    const auto& policy = std::get<PolicyNotLoaded>(value);
    return fmt::format("policies[{}] in {} is not loaded: {} {} {}", policy.index, policy.file.string(),
                       policy.policy.effect, policy.policy.action, policy.policy.resource);
}

std::vector<RoundTripIssue> compare_resolved(const ExpectedConfig& expected, const json::Value& resolved) {
    std::vector<RoundTripIssue> issues;
    bool loaded = false;
    // A "providers" member settles the question even when the provider is not in it; "provider" is
    // a fallback, not a second place to look.
    if (resolved.is_object())
        loaded = resolved.contains("providers") ? has_member(resolved, "providers", kProviderName)
                                                : has_member(resolved, "provider", kProviderName);
    if (expected.defines_provider && !loaded)
        issues.push_back(RoundTripIssue{RoundTripIssue::ProviderNotLoaded{expected.file}});

    const auto resolved_policies = policies_of(resolved);
    // One past the last match, which enforces the order. Expected [A, B] against resolved [B, A]:
    // A matches at 0-based position 1, the cursor becomes 2, and B is reported. A miss leaves the
    // cursor where it was, so later policies can still match, and unrelated policies in between
    // are skipped.
    std::size_t cursor = 0;
    for (std::size_t index = 0; index < expected.policies.size(); ++index) {
        const auto& policy = expected.policies[index];
        auto found = std::find(resolved_policies.begin() + static_cast<std::ptrdiff_t>(cursor), resolved_policies.end(),
                               policy);
        if (found == resolved_policies.end())
            issues.push_back(RoundTripIssue{RoundTripIssue::PolicyNotLoaded{expected.file, index, policy}});
        else cursor = static_cast<std::size_t>(found - resolved_policies.begin()) + 1;
    }
    return issues;
}

RoundTripOutcome debug_config_roundtrip(const platform::Environment& env) {
    const auto file = managed_provider_source(env).value_or(config_path(env));
    if (file.extension() != ".json") return NothingToCheck{};
    auto text = fsutil::read_to_string_if_exists(file);
    // A failed read and a missing file both end here, before any process is started.
    if (!text || !*text) return NothingToCheck{};
    auto written = json::parse(without_bom(**text), json::kLastWinsEverywhere);
    if (!written) return NothingToCheck{};
    const auto expected = expected_config(file, *written);

    auto result = version::run_opencode({"debug", "config"}, kDebugConfigLimit, env);
    if (std::holds_alternative<version::NotFound>(result)) return version::NotInstalled{};
    if (auto* failed = std::get_if<version::Failed>(&result)) return std::move(*failed);
    std::string_view output = std::get<version::Output>(result).text;
    // Drops whatever is printed ahead of the JSON. Without a brace the text stays whole, and the
    // parse below decides.
    if (const auto brace = output.find('{'); brace != std::string_view::npos) output.remove_prefix(brace);
    // OpenCode's own output: a repeated key is its business, the last one wins.
    auto resolved = json::parse(output, json::kLastWinsEverywhere);
    // Output that does not parse says nothing about what was loaded, so it is Failed and not
    // Mismatch.
    if (!resolved) return version::Failed{version::RunFailure{version::RunFailure::NotJson{std::move(resolved).error()}}};
    auto issues = compare_resolved(expected, *resolved);
    if (issues.empty()) return Verified{};
    return Mismatch{std::move(issues)};
}

}  // namespace ostrel::integration::opencode::roundtrip
