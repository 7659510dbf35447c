/*
 * Puts the program's token into the OPENAI_API_KEY line of .env and later restores the line the
 * user had. A small JSON record beside .env links the two: it holds the user's former value and a
 * fingerprint of the token written. Lines whose value matches that fingerprint count as the
 * program's, and other values as the user's. Both writing and removing load the record first and
 * stop if it is corrupt, before .env is touched.
 */
#include "integration/hermes/env_file.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fsutil/files.hpp"
#include "integration/reapply.hpp"
#include "json/strict.hpp"
#include "json/try.hpp"
#include "proxy/secret.hpp"

namespace ostrel::integration::hermes {

namespace {

namespace fs = std::filesystem;

// Saved as JSON with the same two names. "written" is required, so a record without it counts as
// corrupt.
struct KeptRecord {
    std::optional<std::string> kept;  // the user's own value, when there was one
    std::string written;              // fingerprint of the token the program wrote
};

std::expected<KeptRecord, json::Error> read_record(const json::Value& v) {
    const auto f = TRY(json::Fields::open(v, "KeptRecord"));
    auto kept = TRY(f.optional<std::string>("kept"));
    auto written = TRY(f.required<std::string>("written"));
    return KeptRecord{std::move(kept), std::move(written)};
}

fs::path record_path(const fs::path& env_file) { return env_file.parent_path() / kKeptRecordName; }

std::expected<std::optional<KeptRecord>, io::Error> load_record(const fs::path& path) {
    auto text = fsutil::read_to_string_if_exists(path);
    if (!text) return std::unexpected(std::move(text.error()));
    // A missing record is a normal state, meaning no token of the program's is known; it is kept
    // apart from a corrupt one, which is an error.
    if (!*text) return std::optional<KeptRecord>{};
    // The parser's own text may quote the content, a key: it is left out.
    const auto corrupt = std::unexpected(io::error(io::ErrorKind::InvalidData, fmt::format("{} is corrupt", path.string())));
    auto value = json::parse(**text);
    if (!value) return corrupt;
    auto record = read_record(*value);
    if (!record) return corrupt;
    return std::optional<KeptRecord>{std::move(*record)};
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    // Without this, empty text would yield one empty line, and a new .env would begin with a blank
    // line.
    if (text.empty()) return lines;
    // The final newline ends the last line and does not start another: "a\nb\n" gives a and b, and
    // join_lines restores the same text. Text without a final newline gains one.
    if (text.ends_with('\n')) text.remove_suffix(1);
    while (true) {
        const auto end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + '\n';
    return out;
}

// The value of an OPENAI_API_KEY line (after leading white space, the name then "="), trimmed.
std::optional<std::string_view> key_value(std::string_view line) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    line.remove_prefix(start);
    // The "=" must follow the name directly, so OPENAI_API_KEY_OLD=x, a commented line and one
    // starting with "export" do not match.
    if (!line.starts_with(kApiKeyVariable) || !line.substr(kApiKeyVariable.size()).starts_with('='))
        return std::nullopt;
    auto value = line.substr(kApiKeyVariable.size() + 1);
    const auto first = value.find_first_not_of(" \t\r");
    // A present but empty value is an empty view, not "no match", so such a line is still replaced
    // and later restored. For " abc \r" the value runs from index 1 to 3, giving "abc". The result
    // points into `line` and is valid only as long as that text.
    if (first == std::string_view::npos) return std::string_view{};
    return value.substr(first, value.find_last_not_of(" \t\r") - first + 1);
}

// Without a record nothing is the program's, so a key the user set is never taken for one.
bool is_ours(std::string_view value, const std::optional<KeptRecord>& record) {
    return record && proxy::secret::fingerprint(value) == record->written;
}

}  // namespace

std::expected<void, io::Error> write_api_key(const fs::path& env_file, std::string_view token) {
    const auto recorded_at = record_path(env_file);
    auto record = load_record(recorded_at);
    if (!record) return std::unexpected(std::move(record.error()));
    auto text = fsutil::read_to_string_if_exists(env_file);
    if (!text) return std::unexpected(std::move(text.error()));

    // Starts from the earlier record so that a second install does not lose the user's key. With
    // user key u and tokens t1 then t2, the second run finds t1, sees it as the program's and
    // still keeps u.
    std::optional<std::string> kept = *record ? (*record)->kept : std::nullopt;
    auto lines = split_lines(text->value_or(""));
    const auto line = fmt::format("{}={}", kApiKeyVariable, token);
    bool replaced = false;
    bool user_value_seen = false;
    for (auto& each : lines) {
        const auto value = key_value(each);
        if (!value) continue;
        // The first value that is no token of ours is the user's current key.
        if (!user_value_seen && *value != token && !is_ours(*value, *record)) {
            // Copied before the line is overwritten, because `value` points into it.
            kept = std::string(*value);
            user_value_seen = true;
        }
        // Repeated key lines are all overwritten, so it does not matter which of them a reader of
        // the file picks.
        each = line;
        replaced = true;
    }
    if (!replaced) lines.push_back(line);

    json::Value out = json::Value::object();
    if (kept) out["kept"] = *kept;
    out["written"] = proxy::secret::fingerprint(token);
    // The record goes first: if .env were written and the record then failed on a first install,
    // the user's key would be lost and remove_api_key would find nothing to undo. The file is
    // private because "kept" is the user's key in plain text.
    if (auto done = fsutil::write_private_file(recorded_at, out.dump(2)); !done) return done;
    return reapply::write_host_file(env_file, join_lines(lines), reapply::Secret::Held);
}

std::expected<std::optional<std::string>, io::Error> read_api_key(const fs::path& env_file) {
    auto text = fsutil::read_to_string_if_exists(env_file);
    if (!text) return std::unexpected(std::move(text.error()));
    // The first matching line wins; an empty value is returned as an empty string, not as a
    // missing key.
    for (const auto& line : split_lines(text->value_or("")))
        if (const auto value = key_value(line)) return std::string(*value);
    return std::nullopt;
}

std::expected<bool, io::Error> remove_api_key(const fs::path& env_file) {
    const auto recorded_at = record_path(env_file);
    auto record = load_record(recorded_at);
    if (!record) return std::unexpected(std::move(record.error()));
    // No record means there is no token to recognise, so .env is not even read.
    if (!*record) return false;
    auto text = fsutil::read_to_string_if_exists(env_file);
    if (!text) return std::unexpected(std::move(text.error()));

    bool changed = false;
    std::vector<std::string> remaining;
    for (auto& line : split_lines(text->value_or(""))) {
        const auto value = key_value(line);
        if (!value || !is_ours(*value, *record)) {
            remaining.push_back(std::move(line));
            continue;
        }
        // The user's value takes the place of the first line that was the program's, and further
        // such lines are dropped. With kept u, the lines A=1, KEY=t, KEY=t become A=1, KEY=u. A
        // line the user has since changed stays as it is.
        if (!changed && (*record)->kept) remaining.push_back(fmt::format("{}={}", kApiKeyVariable, *(*record)->kept));
        changed = true;
    }
    if (changed) {
        // Also true for an empty list, so a .env that held just the token line is deleted.
        const bool blank = std::ranges::all_of(
            remaining, [](const std::string& l) { return l.find_first_not_of(" \t\r") == std::string::npos; });
        auto done = blank ? fsutil::remove_file_if_exists(env_file)
                          : reapply::write_host_file(env_file, join_lines(remaining), reapply::Secret::Released);
        if (!done) return std::unexpected(std::move(done.error()));
    }
    // Last, so that a failed .env write keeps the record and removal can be tried again. It goes
    // even when no line matched, since the key in .env is then the user's own.
    if (auto gone = fsutil::remove_file_if_exists(recorded_at); !gone) return std::unexpected(std::move(gone.error()));
    return changed;
}

}  // namespace ostrel::integration::hermes
