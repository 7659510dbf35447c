// The manifest version that orders published manifests, and the automatic-update mode the
// gateway delivers with them.
#pragma once

#include <array>
#include <compare>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "json/strict.hpp"
#include "rfc3339.hpp"

namespace ostrel::sync::manifest {

// "{RFC 3339 date-time}-{suffix}", split at the last "-"; the suffix is at least 8 hex digits
// of either case. Kept as read: written back byte for byte.
class ManifestVersion {
public:
    // Failures: "manifest version missing '-' separator: {text}",
    // "manifest version timestamp not RFC3339: {text}: {reason}",
    // "manifest version suffix must be hex with at least 8 chars: {text}".
    static std::expected<ManifestVersion, std::string> parse(std::string_view text);

    const std::string& text() const { return text_; }
    std::string_view suffix() const { return std::string_view(text_).substr(text_.size() - suffix_len_); }
    // The timestamp as a UTC instant.
    rfc3339::Time timestamp() const { return timestamp_; }

    // Newer compares greater: by instant first (however the zone was written), then by the
    // suffix bytes, a suffix that is a prefix of another sorting first.
    friend std::strong_ordering operator<=>(const ManifestVersion& a, const ManifestVersion& b);
    friend bool operator==(const ManifestVersion& a, const ManifestVersion& b) { return (a <=> b) == 0; }

private:
    ManifestVersion(std::string text, std::size_t suffix_len, rfc3339::Time timestamp)
        : text_(std::move(text)), suffix_len_(suffix_len), timestamp_(timestamp) {}

    std::string text_;
    std::size_t suffix_len_;
    rfc3339::Time timestamp_;
};

// A JSON string parsed as above; a parse failure is the reader's error with its message.
std::expected<ManifestVersion, json::Error> json_read(const json::Value& v, json::Tag<ManifestVersion>);
void to_json(json::Value& out, const ManifestVersion& version);

// The automatic-update mode: "disabled" or "staged" (the payload's default).
enum class AutoUpdate { Disabled, Staged };

inline constexpr std::array<std::string_view, 2> kAutoUpdateTexts = {"disabled", "staged"};

std::string_view text(AutoUpdate mode);
std::expected<AutoUpdate, json::Error> json_read(const json::Value& v, json::Tag<AutoUpdate>);
void to_json(json::Value& out, AutoUpdate mode);

}  // namespace ostrel::sync::manifest

template <>
struct fmt::formatter<ostrel::sync::manifest::ManifestVersion> : fmt::formatter<std::string_view> {
    auto format(const ostrel::sync::manifest::ManifestVersion& v, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(v.text(), ctx);
    }
};
