/*
 * Builds the list of policy value names the program owns, and reads the effective policy for a
 * list of names into a snapshot to show and compare. On the way the API key is replaced by a
 * character count for display and a fingerprint for comparison.
 */
#include "integration/claude_desktop/windows/policy.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "identifiers/text.hpp"
#include "proxy/secret.hpp"

namespace ostrel::integration::claude_desktop::windows {

namespace {

// Characters of valid UTF-8 text that are not white space: every byte but continuation bytes.
std::size_t visible_chars(std::string_view text) {
    std::size_t count = 0;
    // Top bits 10 mark a continuation byte: "é" is C3 A9, where C3 counts and A9 does not, so "a
    // é" gives 2.
    for (const auto word : identifiers::split_unicode_whitespace(text))
        count += static_cast<std::size_t>(
            std::ranges::count_if(word, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    return count;
}

}  // namespace

std::vector<std::string> owned_policy_names(std::span<const ExpectedSetting> expected) {
    std::vector<std::string> names(kBaseOwnedNames.begin(), kBaseOwnedNames.end());
    names.insert(names.end(), kFullOwnedNames.begin(), kFullOwnedNames.end());
    for (const auto& setting : expected) names.push_back(setting.key);
    // unique drops only neighbouring duplicates, so without the sort a name from both lists could
    // stay twice.
    std::ranges::sort(names);
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

PolicySnapshot read_policy_snapshot(const config::store::PolicyStore& store, std::span<const std::string> names) {
    PolicySnapshot snapshot;
    auto effective = store.read_effective_values(names);
    if (!effective) {
        snapshot.error = fmt::format("read the Claude Desktop managed policy: {}", effective.error().text());
        return snapshot;
    }
    // A key without values is treated like no key: `source` stays unset and no error is given.
    if (!*effective || (*effective)->values.empty()) return snapshot;
    snapshot.source = (*effective)->source;
    for (const auto& [name, value] : (*effective)->values) {
        if (name == kApiKeyName) {
            // The expected side also fingerprints the trimmed token, so white space around the
            // stored key does not read as a difference.
            auto print = proxy::secret::fingerprint(identifiers::trim_unicode(value));
            snapshot.display[name] = fmt::format("<present, {} chars>", visible_chars(value));
            snapshot.values[name] = print;
            snapshot.api_key_fingerprint = std::move(print);
            continue;
        }
        snapshot.display[name] = value;
        snapshot.values[name] = value;
    }
    return snapshot;
}

}  // namespace ostrel::integration::claude_desktop::windows
