/*
 * Parses, orders and writes manifest versions, and maps the update mode to and from its text. The
 * JSON reader builds its version through ManifestVersion::parse, so both ways in share the same
 * checks. Ordering uses the parsed instant and the suffix, while writing uses the untouched text.
 */
#include "sync/manifest/version.hpp"

#include <algorithm>

#include "models/enum_text.hpp"

namespace ostrel::sync::manifest {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::expected<ManifestVersion, std::string> ManifestVersion::parse(std::string_view text) {
    // The date has dashes of its own, so only the last one can be the separator. A date-time
    // ending in "Z" with no suffix is therefore split inside the date and fails as a bad
    // timestamp, not as a missing separator.
    const auto dash = text.rfind('-');
    if (dash == std::string_view::npos) return std::unexpected(fmt::format("manifest version missing '-' separator: {}", text));
    auto timestamp = rfc3339::parse(text.substr(0, dash));
    if (!timestamp)
        return std::unexpected(fmt::format("manifest version timestamp not RFC3339: {}: {}", text, timestamp.error()));
    const auto suffix = text.substr(dash + 1);
    // Seven digits fail and eight pass. The size test also stops an empty suffix, for which all_of
    // is true.
    if (suffix.size() < 8 || !std::all_of(suffix.begin(), suffix.end(), is_hex))
        return std::unexpected(fmt::format("manifest version suffix must be hex with at least {} chars: {}", 8, text));
    return ManifestVersion(std::string(text), suffix.size(), *timestamp);
}

std::strong_ordering operator<=>(const ManifestVersion& a, const ManifestVersion& b) {
    if (auto c = a.timestamp_ <=> b.timestamp_; c != 0) return c;
    // Bytes are compared, not hex values: "ABCDEF01" sorts before "abcdef01", and the two are not
    // equal.
    return a.suffix() <=> b.suffix();
}

std::expected<ManifestVersion, json::Error> json_read(const json::Value& v, json::Tag<ManifestVersion>) {
    const auto text = TRY(json::read<std::string>(v));
    auto version = ManifestVersion::parse(text);
    if (!version) return std::unexpected(json::Error{std::move(version.error())});
    return std::move(*version);
}

void to_json(json::Value& out, const ManifestVersion& version) { out = version.text(); }

std::string_view text(AutoUpdate mode) { return models::detail::enum_text(mode, kAutoUpdateTexts); }

std::expected<AutoUpdate, json::Error> json_read(const json::Value& v, json::Tag<AutoUpdate>) {
    return models::detail::read_enum_text<AutoUpdate>(v, kAutoUpdateTexts);
}

void to_json(json::Value& out, AutoUpdate mode) { out = text(mode); }

}  // namespace ostrel::sync::manifest
