/*
 * Reads the configuration file into a Config without changing it. Config::load finds the path,
 * load_from reads the text and parse hands it to read_toml; the json_read overloads then build the
 * record, the one for Config asking for each section by its type. A value that does not fit stops
 * the reading through TRY, so the caller gets a complete record or an error, never a partly filled
 * one.
 */
#include "config/file.hpp"

#include "basedirs.hpp"
#include "config/toml_read.hpp"
#include "fsutil/files.hpp"
#include "identifiers/uuid.hpp"

namespace ostrel::config {

namespace {

// An absent key is nullopt, but text that is present and not a UUID is an error, so a mistyped
// value is not mistaken for an unset one. The parser's message is rewrapped as json::Error so that
// TRY can pass it on like the others.
std::expected<std::optional<boost::uuids::uuid>, json::Error> optional_uuid(const json::Fields& f,
                                                                            std::string_view key) {
    const auto text = TRY(f.optional<std::string>(key));
    if (!text) return std::nullopt;
    auto uuid = identifiers::parse_uuid(*text);
    if (!uuid) return std::unexpected(json::Error{uuid.error().text()});
    return *uuid;
}

}  // namespace

// The key list given to open follows the declaration order of the struct, as it does in each
// reader below. Keep the two in step when adding a field, because a section written as an array is
// read in that order.
std::expected<PatConfig, json::Error> json_read(const json::Value& v, json::Tag<PatConfig>) {
    const auto f = TRY(json::Fields::open(v, "PatConfig", {"file"}));
    auto file = TRY(f.optional<std::string>("file"));
    return PatConfig{std::move(file)};
}

// Neither field implies the other: a section with only a generation leaves enabled unset, and the
// user of the record has to decide what that means.
std::expected<SessionConfig, json::Error> json_read(const json::Value& v, json::Tag<SessionConfig>) {
    const auto f = TRY(json::Fields::open(v, "SessionConfig", {"generation", "enabled"}));
    const auto generation = TRY(optional_uuid(f, "generation"));
    const auto enabled = TRY(f.optional<bool>("enabled"));
    return SessionConfig{generation, enabled};
}

std::expected<SyncConfig, json::Error> json_read(const json::Value& v, json::Tag<SyncConfig>) {
    const auto f = TRY(json::Fields::open(v, "SyncConfig", {"trust"}));
    auto pin = TRY(f.optional<trust::TrustRecord>("trust"));
    return SyncConfig{std::move(pin)};
}

// Only the base URL is validated; the scheme, the models and the organization pass as whatever
// text the file holds.
std::expected<ClaudeConfig, json::Error> json_read(const json::Value& v, json::Tag<ClaudeConfig>) {
    const auto f = TRY(json::Fields::open(
        v, "ClaudeConfig", {"inference_gateway_base_url", "auth_scheme", "models", "organization_uuid"}));
    auto base_url = TRY(f.optional<ValidatedUrl>("inference_gateway_base_url"));
    auto auth_scheme = TRY(f.optional<std::string>("auth_scheme"));
    auto models = TRY(f.optional<std::vector<std::string>>("models"));
    auto organization_uuid = TRY(f.optional<std::string>("organization_uuid"));
    // The values are matched to fields by position. auth_scheme and organization_uuid have the
    // same type, so swapping them would still compile.
    return ClaudeConfig{std::move(base_url), std::move(auth_scheme), std::move(models), std::move(organization_uuid)};
}

std::expected<CoworkConfig, json::Error> json_read(const json::Value& v, json::Tag<CoworkConfig>) {
    const auto f = TRY(json::Fields::open(v, "CoworkConfig", {"session_org_dir"}));
    auto dir = TRY(f.optional<std::string>("session_org_dir"));
    return CoworkConfig{std::move(dir)};
}

std::expected<OpenCodeConfig, json::Error> json_read(const json::Value& v, json::Tag<OpenCodeConfig>) {
    const auto f = TRY(json::Fields::open(v, "OpenCodeConfig", {"managed_dir"}));
    auto dir = TRY(f.optional<std::string>("managed_dir"));
    return OpenCodeConfig{std::move(dir)};
}

std::expected<DriveConfig, json::Error> json_read(const json::Value& v, json::Tag<DriveConfig>) {
    const auto f = TRY(json::Fields::open(v, "DriveConfig", {"enabled"}));
    const auto enabled = TRY(f.optional<bool>("enabled"));
    return DriveConfig{enabled};
}

// A missing section stays unset, while an empty one such as a bare [pat] is present with its file
// unset; code that reads the record has to handle both.
std::expected<Config, json::Error> json_read(const json::Value& v, json::Tag<Config>) {
    const auto f = TRY(json::Fields::open(
        v, "Config", {"gateway_url", "pat", "session", "sync", "claude", "cowork", "opencode", "drive"}));
    auto gateway_url = TRY(f.optional<ValidatedUrl>("gateway_url"));
    auto pat = TRY(f.optional<PatConfig>("pat"));
    auto session = TRY(f.optional<SessionConfig>("session"));
    auto sync = TRY(f.optional<SyncConfig>("sync"));
    auto claude = TRY(f.optional<ClaudeConfig>("claude"));
    auto cowork = TRY(f.optional<CoworkConfig>("cowork"));
    auto opencode = TRY(f.optional<OpenCodeConfig>("opencode"));
    auto drive = TRY(f.optional<DriveConfig>("drive"));
    return Config{std::move(gateway_url), std::move(pat),    std::move(session),  std::move(sync),
                  std::move(claude),      std::move(cowork), std::move(opencode), std::move(drive)};
}

std::expected<Config, json::Error> Config::parse(std::string_view text) { return read_toml<Config>(text); }

std::expected<Config, ConfigFileError> Config::load_from(const std::filesystem::path& path) {
    auto text = fsutil::read_to_string_if_exists(path);
    if (!text) return std::unexpected(ConfigFileError{ConfigFileError::Read{path, std::move(text.error())}});
    // The outer result has been checked for a read error; the inner optional is empty when there
    // is no file, and must be tested before the text is used below. A file that exists but is
    // empty goes on to parse.
    if (!*text) return Config{};
    auto config = parse(**text);
    // The parse error does not know which file it came from, so the path is added here.
    if (!config) return std::unexpected(ConfigFileError{ConfigFileError::Malformed{path, std::move(config.error())}});
    return std::move(*config);
}

// Nothing is cached: the path is resolved and the file read again on each call.
std::expected<Config, ConfigFileError> Config::load(const platform::Environment& env) {
    const auto path = basedirs::config_file_path(env);
    if (!path) return std::unexpected(ConfigFileError{ConfigFileError::PathUnresolvable{}});
    return load_from(*path);
}

}  // namespace ostrel::config
