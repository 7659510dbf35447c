/*
 * Renders the process's rights and the managed-policy keys as indented text. For both hives,
 * machine first, it opens two keys, turns each value into a line and hides the values whose names
 * call for it. Errors travel up from the value and key helpers to the renderer, which writes one
 * bracketed line for that key and goes on with the next. The name test for secrets stands apart
 * from this and also decides what the diagnostics report hides in host profiles.
 */
#include "diagnostics_state.hpp"

#include <ctime>
#include <expected>
#include <vector>

#include <fmt/format.h>

#include "digest.hpp"
#include "gui/webview2.hpp"
#include "identifiers/text.hpp"
#include "platform/token.hpp"
#include "sysproc.hpp"
#include "windows_acl/repair.hpp"

namespace ostrel::diagnostics_state {

namespace {

// Entries must be lower case, since only the name under test is lowered. A word added here also
// hides more in the host profiles of the diagnostics report.
constexpr std::string_view kSecretWords[] = {"secret", "credential", "auth",   "pat",    "token",
                                             "password", "key",      "pubkey", "session"};

}  // namespace

bool is_secret_like_key(std::string_view name) {
    const auto lower = identifiers::ascii_lower(name);
    for (const auto word : kSecretWords)
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

namespace registry {

namespace {

namespace store = config::store;
namespace reg = store::windows_registry;

// Summarised although its name is not secret-like: it carries server commands and their keys.
constexpr std::string_view kManagedMcpServers = "managedMcpServers";

std::string_view elevation_text(platform::ElevationType type) {
    switch (type) {
        case platform::ElevationType::Full: return "elevated (full administrator token)";
        case platform::ElevationType::Limited: return "not elevated (limited token; UAC available)";
        case platform::ElevationType::Default: break;
    }
    return "default token (no UAC split)";
}

// Enough to tell two values apart, nothing to recover the text from.
std::string summary(std::string_view text) {
    // Shows the size in bytes and the first 8 of 64 hexadecimal digits, that is, the first 4 bytes
    // of the digest.
    return fmt::format("<{} chars, sha256 {}>", text.size(), sha256_hex(text).substr(0, 8));
}

// Other types show only their number and size, so their data is not printed whatever the name. A
// string that cannot be decoded returns an error, which replaces the lines of the whole key and
// not just this one.
std::expected<std::string, store::StoreError> value_line(const reg::RawValue& value) {
    if (value.type != reg::kRegSz)
        return fmt::format("{} = <type {}, {} bytes>", value.name, value.type, reg::data_size(value));
    const auto text = TRY(reg::sz_text(value));
    if (is_secret_like_key(value.name) || value.name == kManagedMcpServers)
        return fmt::format("{} = {}", value.name, summary(text));
    return fmt::format("{} = {}", value.name, text);
}

// The key's lines without their indent; none when the key does not exist.
std::expected<std::optional<std::vector<std::string>>, store::StoreError> key_lines(const store::StoreLayout& layout,
                                                                                   store::PolicyHive hive,
                                                                                   std::string_view subkey) {
    // A key that does not exist comes back as an empty optional and not as an error, which lets
    // the renderer tell "<absent>" from a failure.
    const auto key = TRY(reg::open_key(TRY(store::hive_of(layout, hive)), subkey));
    if (!key) return std::nullopt;
    const auto info = TRY(reg::query_key(*key));
    const auto values = TRY(reg::enumerate_values(*key));
    std::vector<std::string> lines{
        fmt::format("security: {}", windows_acl::repair::owner_sddl(info.owner, info.mode)),
        fmt::format("last write: {} ({} values)", format_last_write(info.last_write), values.size()),
    };
    for (const auto& value : values) lines.push_back(TRY(value_line(value)));
    return lines;
}

}  // namespace

std::string process_line() {
    const auto type = platform::elevation_type();
    if (!type) return fmt::format("process: <{}>", type.error().text());
    return fmt::format("process: {}; sid {}", elevation_text(*type), sysproc::current_user_sid());
}

std::string format_last_write(std::int64_t seconds) {
    const auto time = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // The first test catches a time_t too narrow for the value, the second a year that does not
    // fit in tm. The bounds then allow years 0 to 9999: 253402300799 is the last second of 9999,
    // and one more is returned as plain digits.
    if (time != seconds || !::gmtime_r(&time, &tm) || tm.tm_year < -1900 || tm.tm_year > 9999 - 1900)
        return std::to_string(seconds);
    // tm counts years from 1900 and months from 0, so 0 seconds, with tm_year 70 and tm_mon 0,
    // gives 1970-01-01T00:00:00+00:00.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string render(const store::StoreLayout& layout, const std::optional<std::string>& runtime_version) {
    std::string out = process_line() + "\n";
    for (const auto hive : {store::PolicyHive::Machine, store::PolicyHive::User}) {
        for (const std::string_view subkey : {store::kClaudePolicyKey, std::string_view(layout.own_key)}) {
            // The key's folder; without that hive, which hive it would be in.
            const auto where = store::hive_of(layout, hive);
            out += where ? fmt::format("{}:\n", store::key_location(layout, hive, subkey))
                         : fmt::format("{} {}:\n", store::hive_folder(hive), subkey);
            // Resolves the hive again, so a hive that failed for the heading yields its error text
            // here.
            const auto lines = key_lines(layout, hive, subkey);
            if (!lines) out += fmt::format("  <{}>\n", lines.error().text());
            else if (!*lines) out += "  <absent>\n";
            else
                for (const auto& line : **lines) out += fmt::format("  {}\n", line);
            out += "\n";
        }
    }
    out += fmt::format("webview2 runtime: {}\n", runtime_version.value_or("<absent>"));
    return out;
}

std::string render() { return render(store::default_layout(), gui::webview2::runtime_version()); }

}  // namespace registry

}  // namespace ostrel::diagnostics_state
