/*
 * Converts the install record to JSON and back, and keeps it in a file. The writer is handed its
 * metadata folder, while the reader derives one from the environment, so both must name the same
 * folder for a record to be found again. Failures of the file system and of the JSON reader both
 * reach the caller as io::Error.
 */
#include "install/apply/install_record.hpp"

#include <system_error>

#include "basedirs.hpp"
#include "fsutil/files.hpp"

namespace ostrel::install::apply {

namespace fs = std::filesystem;

void to_json(json::Value& out, const InstallRecord& record) {
    out = json::Value::object();
    out["binary"] = record.binary;
    out["binary_version"] = record.binary_version;
    out["installed_at"] = record.installed_at;
    out["gateway_url"] = record.gateway_url ? json::Value(*record.gateway_url) : json::Value(nullptr);
}

std::expected<InstallRecord, json::Error> json_read(const json::Value& v, json::Tag<InstallRecord>) {
    const auto fields = TRY(json::Fields::open(v, "InstallRecord"));
    InstallRecord record;
    record.binary = TRY(fields.required<std::string>("binary"));
    record.binary_version = TRY(fields.required<std::string>("binary_version"));
    record.installed_at = TRY(fields.required<std::string>("installed_at"));
    record.gateway_url = TRY(fields.optional<std::string>("gateway_url"));
    return record;
}

std::expected<fs::path, io::Error> write_install_record(const fs::path& metadata_dir, const InstallRecord& record) {
    std::error_code ec;
    // A folder that already exists leaves `ec` clear, so a repeated install passes; the error_code
    // form reports failure without throwing.
    fs::create_directories(metadata_dir, ec);
    if (ec) return std::unexpected(io::os_error(ec.value()));
    const auto path = metadata_dir / kInstallRecordName;
    TRY(fsutil::write_private_file(path, json::Value(record).dump(2)));
    return path;
}

std::expected<std::optional<InstallRecord>, io::Error> read_install_record(const platform::Environment& env) {
    const auto dir = basedirs::metadata_dir(env);
    if (!dir) return std::unexpected(io::other("install record path unresolvable"));
    const auto text = TRY(fsutil::read_to_string_if_exists(*dir / kInstallRecordName));
    if (!text) return std::nullopt;
    auto record = json::read_text<InstallRecord>(*text);
    // The JSON error type ends here: its text moves into an io::Error, so callers handle one error
    // type.
    if (!record) return std::unexpected(io::error(io::ErrorKind::InvalidData, record.error().text()));
    return std::optional<InstallRecord>(std::move(*record));
}

}  // namespace ostrel::install::apply
