// The configuration file: the user's TOML file naming the gateway and the few settings the
// program keeps for itself.
//
// Every key and section is optional and stays unset until the file gives it; the reader fills
// in no default. Unknown keys are ignored at every level. A value of the wrong type, a URL
// that fails the validated-URL check or a session generation that is not a UUID fails the whole
// file. A section may also be written as an array of its values in declaration order. The file
// is read afresh at every load; the program changes it only through the locked editor.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "config/file_error.hpp"
#include "config/trust.hpp"
#include "identifiers/url.hpp"
#include "json/strict.hpp"
#include "platform/environment.hpp"

namespace ostrel::config {

using identifiers::ValidatedUrl;

// Personal-access-token sign-in.
struct PatConfig {
    std::optional<std::string> file;  // the token file; a leading "~/" is the home folder
    friend bool operator==(const PatConfig&, const PatConfig&) = default;
};

// Browser-session sign-in.
struct SessionConfig {
    std::optional<boost::uuids::uuid> generation;  // any UUID form parse_uuid takes
    std::optional<bool> enabled;
    friend bool operator==(const SessionConfig&, const SessionConfig&) = default;
};

// The manifest-key pin of the file.
struct SyncConfig {
    std::optional<trust::TrustRecord> trust;
    friend bool operator==(const SyncConfig&, const SyncConfig&) = default;
};

// Claude values named like the gateway profile's fields.
struct ClaudeConfig {
    std::optional<ValidatedUrl> inference_gateway_base_url;
    std::optional<std::string> auth_scheme;
    std::optional<std::vector<std::string>> models;
    std::optional<std::string> organization_uuid;  // plain text, not checked as a UUID
    friend bool operator==(const ClaudeConfig&, const ClaudeConfig&) = default;
};

// A pinned Cowork session folder.
struct CoworkConfig {
    std::optional<std::string> session_org_dir;
    friend bool operator==(const CoworkConfig&, const CoworkConfig&) = default;
};

// Where OpenCode's managed configuration is searched.
struct OpenCodeConfig {
    std::optional<std::string> managed_dir;
    friend bool operator==(const OpenCodeConfig&, const OpenCodeConfig&) = default;
};

// The drive folder sync switch: false turns it off, true or unset leave it to the context.
struct DriveConfig {
    std::optional<bool> enabled;
    friend bool operator==(const DriveConfig&, const DriveConfig&) = default;
};

struct Config {
    std::optional<ValidatedUrl> gateway_url;
    std::optional<PatConfig> pat;
    std::optional<SessionConfig> session;
    std::optional<SyncConfig> sync;
    std::optional<ClaudeConfig> claude;
    std::optional<CoworkConfig> cowork;
    std::optional<OpenCodeConfig> opencode;
    std::optional<DriveConfig> drive;

    // The file basedirs::config_file_path names: PathUnresolvable without one; a missing file is
    // the all-unset record; Read for any other read failure (invalid UTF-8 included); Malformed
    // when the text does not read as a Config.
    static std::expected<Config, ConfigFileError> load(const platform::Environment& env = {});
    static std::expected<Config, ConfigFileError> load_from(const std::filesystem::path& path);
    // The TOML text as a Config; the empty text is the all-unset record.
    static std::expected<Config, json::Error> parse(std::string_view text);

    friend bool operator==(const Config&, const Config&) = default;
};

std::expected<PatConfig, json::Error> json_read(const json::Value& v, json::Tag<PatConfig>);
std::expected<SessionConfig, json::Error> json_read(const json::Value& v, json::Tag<SessionConfig>);
std::expected<SyncConfig, json::Error> json_read(const json::Value& v, json::Tag<SyncConfig>);
std::expected<ClaudeConfig, json::Error> json_read(const json::Value& v, json::Tag<ClaudeConfig>);
std::expected<CoworkConfig, json::Error> json_read(const json::Value& v, json::Tag<CoworkConfig>);
std::expected<OpenCodeConfig, json::Error> json_read(const json::Value& v, json::Tag<OpenCodeConfig>);
std::expected<DriveConfig, json::Error> json_read(const json::Value& v, json::Tag<DriveConfig>);
std::expected<Config, json::Error> json_read(const json::Value& v, json::Tag<Config>);

}  // namespace ostrel::config
