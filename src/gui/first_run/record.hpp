// The first-run record "first-run.json" in the metadata folder: a first-use run has finished
// on this machine. Its presence decides whether a sign-in starts the run again or only syncs.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/payload.hpp"
#include "json/strict.hpp"
#include "models/host.hpp"
#include "platform/environment.hpp"

namespace ostrel::gui::first_run::record {

// One host's final status. Read as a StoredOutcome, whose host id may name a host this build
// does not know.
struct HostOutcome {
    models::HostKind host_id = models::HostKind::ClaudeCode;
    payload::FirstRunStatus status = payload::FirstRunStatus::Pending;
    std::optional<std::string> error;
    friend bool operator==(const HostOutcome&, const HostOutcome&) = default;
};
void to_json(json::Value& out, const HostOutcome& outcome);

struct StoredOutcome {
    models::StoredHostId host_id;
    payload::FirstRunStatus status = payload::FirstRunStatus::Pending;
    std::optional<std::string> error;
};
std::expected<StoredOutcome, json::Error> json_read(const json::Value& v, json::Tag<StoredOutcome>);

struct FirstRunRecord {
    std::string completed_at;  // RFC 3339, UTC written as +00:00
    std::string app_version;
    std::vector<HostOutcome> hosts;  // missing when read: empty
    bool sync_ok = false;            // missing when read: false
    friend bool operator==(const FirstRunRecord&, const FirstRunRecord&) = default;
};
void to_json(json::Value& out, const FirstRunRecord& record);

// The text of `file` in the metadata folder; none without the folder or on any read failure
// (a missing file included), silently. Shared by the readers of the first-use records.
std::optional<std::string> read_sentinel_text(std::string_view file, const platform::Environment& env);

// The record; none when it is missing, unreadable or corrupt (WARN "first-run sentinel is
// corrupt; treating as absent" {error, path}). A stored host id this build does not know is
// dropped with WARN "first-run record names a host this build does not know; entry dropped"
// {host_id}.
std::optional<FirstRunRecord> read(const platform::Environment& env = {});

// `completed_at` of a record written now: UTC, whole seconds, "+00:00".
std::string completed_now();

// The WARN texts of one record's write.
struct SentinelTexts {
    std::string_view target;
    std::string_view no_dir;
    std::string_view mkdir_failed;      // {error, path}
    std::string_view serialize_failed;  // {error}
    std::string_view write_failed;      // {error, path}
};

// Writes `value` pretty with a two-space indent as `file` in the metadata folder, atomically
// (temporary sibling, rename), so a crash never leaves a truncated record behind. Failures are
// logged WARN with `texts` and forgotten. Shared by the writers of the first-use records.
void write_sentinel(std::string_view file, const json::Value& value, const SentinelTexts& texts,
                    const platform::Environment& env);

// Writes the record, replacing any earlier one. Failures are logged WARN and forgotten: "no
// metadata dir; first-run sentinel not written", "first-run: sentinel parent mkdir failed"
// {error, path}, "first-run: sentinel serialize failed" {error}, "first-run: sentinel write
// failed" {error, path}.
void write(const FirstRunRecord& record, const platform::Environment& env = {});

// Whether "tray-notice.json" exists; its content is never read. False without a metadata folder.
bool tray_notice_shown(const platform::Environment& env = {});
// Writes "{}" as "tray-notice.json". Failures log DEBUG "tray-notice sentinel parent mkdir
// failed" or "tray-notice sentinel write failed" {error, path}; without a metadata folder,
// nothing.
void mark_tray_notice_shown(const platform::Environment& env = {});

}  // namespace ostrel::gui::first_run::record
