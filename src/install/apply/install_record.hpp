// The install record "version.json" in the metadata folder: which executable was installed,
// its version, when, and for which gateway. Written by `install`, read by `doctor`.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "io/error.hpp"
#include "json/strict.hpp"
#include "platform/environment.hpp"

namespace ostrel::install::apply {

inline constexpr std::string_view kInstallRecordName = "version.json";

// What `install` writes and the reader gives back; keys the reader does not know are ignored.
struct InstallRecord {
    std::string binary;
    std::string binary_version;
    std::string installed_at;  // RFC 3339, "Z"
    std::optional<std::string> gateway_url;  // always written, null when unset
    friend bool operator==(const InstallRecord&, const InstallRecord&) = default;
};
using VersionSentinel = InstallRecord;

void to_json(json::Value& out, const InstallRecord& record);
std::expected<InstallRecord, json::Error> json_read(const json::Value& v, json::Tag<InstallRecord>);

// Creates `metadata_dir` and writes the record there, pretty-printed with a two-space indent,
// no final line end, private to the user; the file's path.
std::expected<std::filesystem::path, io::Error> write_install_record(const std::filesystem::path& metadata_dir,
                                                                     const InstallRecord& record);

// None without a file. Errors: "install record path unresolvable"; the read's own; InvalidData
// carrying the reader's text for invalid JSON or a missing required key.
std::expected<std::optional<InstallRecord>, io::Error> read_install_record(const platform::Environment& env = {});

}  // namespace ostrel::install::apply
