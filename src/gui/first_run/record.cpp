/*
 * Stores and reloads the small marker files of first use, which live in the metadata folder found
 * through the given environment. The first-run record passes through JSON both ways: writing
 * converts it with to_json and hands it to write_sentinel, while reading takes the text from
 * read_sentinel_text and parses it field by field. Failures go to the log at most, so callers see
 * either a value or nothing. The tray notice is simpler, as the existence of its file is the whole
 * answer.
 */
#include "gui/first_run/record.hpp"

#include <chrono>

#include "basedirs.hpp"
#include "fsutil/files.hpp"
#include "gui/first_use.hpp"
#include "obs/event.hpp"
#include "rfc3339.hpp"

namespace ostrel::gui::first_run::record {

namespace {

constexpr std::string_view kFirstRunTarget = "nimbrel_ostrel::gui::first_run::record";

// An absent text is written as an explicit null, so the key is present in the output either way.
json::Value nullable_text(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

// The first field that fails to parse ends the function with its error, except for the two that
// have defaults. Hosts are read as StoredOutcome first, because an id unknown to this build must
// not cost the whole record.
std::expected<FirstRunRecord, json::Error> parse_first_run_record(std::string_view text) {
    const auto value = TRY(json::parse(text));
    const auto fields = TRY(json::Fields::open(value, "FirstRunRecord", {"completed_at", "app_version", "hosts", "sync_ok"}));
    auto completed_at = TRY(fields.required<std::string>("completed_at"));
    auto app_version = TRY(fields.required<std::string>("app_version"));
    auto stored = TRY(fields.or_default<std::vector<StoredOutcome>>("hosts", {}));
    const auto sync_ok = TRY(fields.or_default<bool>("sync_ok", false));
    FirstRunRecord record{std::move(completed_at), std::move(app_version), {}, sync_ok};
    for (auto& entry : stored) {
        const auto kind = entry.host_id.kind();
        // Only this entry is lost: with three stored hosts, one of them unknown, the record holds
        // the other two in their stored order. The file itself keeps the entry until the record is
        // next written.
        if (!kind) {
            LOG_WARN(kFirstRunTarget, "first-run record names a host this build does not know; entry dropped",
                     {"host_id", std::string(entry.host_id.text())});
            continue;
        }
        record.hosts.push_back({*kind, entry.status, std::move(entry.error)});
    }
    return record;
}

}  // namespace

// The keys written here are the ones json_read for StoredOutcome looks up, so a renamed key has to
// change in both.
void to_json(json::Value& out, const HostOutcome& outcome) {
    out = json::Value::object();
    out["host_id"] = models::host_kind::id(outcome.host_id);
    out["status"] = payload::word(outcome.status);
    out["error"] = nullable_text(outcome.error);
}

// An error in one entry, such as a missing `status`, fails the whole record; only an unknown host
// id is tolerated, since it is kept as a StoredHostId and judged later.
std::expected<StoredOutcome, json::Error> json_read(const json::Value& v, json::Tag<StoredOutcome>) {
    const auto fields = TRY(json::Fields::open(v, "StoredOutcome", {"host_id", "status", "error"}));
    auto host_id = TRY(fields.required<models::StoredHostId>("host_id"));
    const auto status = TRY(fields.required<payload::FirstRunStatus>("status"));
    auto error = TRY(fields.optional<std::string>("error"));
    return StoredOutcome{std::move(host_id), status, std::move(error)};
}

void to_json(json::Value& out, const FirstRunRecord& record) {
    out = json::Value::object();
    out["completed_at"] = record.completed_at;
    out["app_version"] = record.app_version;
    out["hosts"] = record.hosts;
    out["sync_ok"] = record.sync_ok;
}

std::optional<std::string> read_sentinel_text(std::string_view file, const platform::Environment& env) {
    const auto dir = basedirs::metadata_dir(env);
    if (!dir) return std::nullopt;
    auto text = fsutil::read_to_string_if_exists(*dir / file);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::optional<FirstRunRecord> read(const platform::Environment& env) {
    const auto text = read_sentinel_text(first_use::kFirstRunFile, env);
    if (!text) return std::nullopt;
    auto record = parse_first_run_record(*text);
    if (!record) {
        // The path is worked out again just for the log. Dereferencing relies on
        // read_sentinel_text having found the folder for the same `env` a moment earlier.
        const auto path = *basedirs::metadata_dir(env) / first_use::kFirstRunFile;
        LOG_WARN(kFirstRunTarget, "first-run sentinel is corrupt; treating as absent", {"error", record.error().text()},
                 {"path", path.string()});
        return std::nullopt;
    }
    return std::move(*record);
}

std::string completed_now() {
    // Rounding down to whole seconds keeps fractions out of the text: a clock at 12:00:00.9 is
    // recorded as 12:00:00.
    return rfc3339::format_numeric_offset(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

void write_sentinel(std::string_view file, const json::Value& value, const SentinelTexts& texts,
                    const platform::Environment& env) {
    const auto dir = basedirs::metadata_dir(env);
    if (!dir) {
        LOG_WARN(texts.target, texts.no_dir);
        return;
    }
    const auto path = *dir / file;
    std::error_code made;
    // An already existing folder is no error here, so `made` is set only when the folder cannot be
    // provided.
    std::filesystem::create_directories(*dir, made);
    if (made) {
        LOG_WARN(texts.target, texts.mkdir_failed, {"error", made.message()}, {"path", path.string()});
        return;
    }
    std::string bytes;
    // The text is completed in memory before the file is touched, so a value that cannot be
    // serialised leaves an earlier record as it was.
    try {
        bytes = value.dump(2);
    } catch (const json::Value::exception& e) {
        LOG_WARN(texts.target, texts.serialize_failed, {"error", std::string(e.what())});
        return;
    }
    if (auto written = fsutil::write_file_atomic(path, bytes); !written)
        LOG_WARN(texts.target, texts.write_failed, {"error", written.error().text()}, {"path", path.string()});
}

void write(const FirstRunRecord& record, const platform::Environment& env) {
    // The texts fill SentinelTexts by position and are all string views, so a swapped pair would
    // compile and log the wrong message.
    write_sentinel(first_use::kFirstRunFile, json::Value(record),
                   {kFirstRunTarget, "no metadata dir; first-run sentinel not written",
                    "first-run: sentinel parent mkdir failed", "first-run: sentinel serialize failed",
                    "first-run: sentinel write failed"},
                   env);
}

bool tray_notice_shown(const platform::Environment& env) {
    const auto dir = basedirs::metadata_dir(env);
    std::error_code ec;
    // With the error_code overload a failed lookup does not throw; it yields false, the same as a
    // missing file.
    return dir && std::filesystem::exists(*dir / first_use::kTrayNoticeFile, ec);
}

// Does not go through write_sentinel, which warns on each failure: here a missing folder is passed
// over silently and the rest is logged at DEBUG. Calling it again just replaces the file with the
// same content.
void mark_tray_notice_shown(const platform::Environment& env) {
    const auto dir = basedirs::metadata_dir(env);
    if (!dir) return;
    const auto path = *dir / first_use::kTrayNoticeFile;
    std::error_code made;
    std::filesystem::create_directories(*dir, made);
    if (made) {
        LOG_DEBUG(kFirstRunTarget, "tray-notice sentinel parent mkdir failed", {"error", made.message()},
                  {"path", path.string()});
        return;
    }
    if (auto written = fsutil::write_file_atomic(path, "{}"); !written)
        LOG_DEBUG(kFirstRunTarget, "tray-notice sentinel write failed", {"error", written.error().text()},
                  {"path", path.string()});
}

}  // namespace ostrel::gui::first_run::record
