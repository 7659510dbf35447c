// OpenCode's host profile: a provider "nimbrel" in the user's opencode.json that points OpenCode
// at the local proxy, the model, and two policies that allow only that provider. The key sits in
// the private file "nimbrel.token", which the provider names as "{file:<path>}". The profile
// export file is {"token", "config"}; "$schema", "update" and "share" of the rendered config stay
// in that file and never reach opencode.json. When an administrator's OpenCode configuration
// already defines the provider, only the token is written.
//
// opencode.json is changed key by key (the user's keys keep their order), written pretty with a
// trailing line feed as a private file, and never rewritten when it does not read as an object.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "integration/host_app.hpp"
#include "integration/profile_state.hpp"
#include "integration/reapply/profile_inputs.hpp"
#include "io/error.hpp"
#include "json/strict.hpp"
#include "platform/environment.hpp"
#include "sync/manifest/mcp_server.hpp"

namespace ostrel::integration::opencode {

inline constexpr std::string_view kProviderName = "nimbrel";
inline constexpr std::string_view kSchemaUrl = "https://opencode.ai/config.json";
// The pseudo-setting standing for the token file; its value is the token's fingerprint.
inline constexpr std::string_view kTokenSetting = "nimbrel.token";
inline constexpr std::string_view kRenderedSource = "rendered profile";

struct ModelLimit {
    std::uint64_t context = 0;
    std::uint64_t output = 0;
};

struct ModelEntry {
    std::string model_id;
    std::optional<std::string> name;
    std::optional<ModelLimit> limit;
};

struct ProviderSettings {
    std::string base_url;
    std::string api_key;
    std::map<std::string, std::string> headers;
};

struct Provider {
    std::string name;
    std::string package;
    ProviderSettings settings;
    std::map<std::string, ModelEntry> models;
};

// The part of opencode.json the program renders. Written "$schema", "model", "update",
// "share", "providers", "policies"; empty and unset members are left out.
struct OpenCodeConfig {
    std::string schema;
    std::optional<std::string> model;
    std::optional<std::string> update;
    std::optional<std::string> share;
    std::map<std::string, Provider> providers;
    std::vector<sync::manifest::Policy> policies;
};

void to_json(json::Value& out, const ModelLimit& limit);
void to_json(json::Value& out, const ModelEntry& entry);
void to_json(json::Value& out, const ProviderSettings& settings);
void to_json(json::Value& out, const Provider& provider);
void to_json(json::Value& out, const OpenCodeConfig& config);

// Deny every provider, then allow the program's.
std::array<sync::manifest::Policy, 2> provider_policies();

// The provider "nimbrel" at the inputs' base URL (trailing "/" dropped, then "/v1") with the
// token file as its key, the two policies, and "model" the inputs' default model when listed,
// else their first model, else none.
OpenCodeConfig render_config(const reapply::RenderedInputs& inputs, const platform::Environment& env = {});

// The text after a leading UTF-8 byte-order mark.
std::string_view without_bom(std::string_view text);

// The user config as an object: missing or blank (after a byte-order mark) is an empty object.
// InvalidData "parse <path>: <message>" or "<path> is not a JSON object; refusing to
// overwrite"; other read errors as they are.
std::expected<json::Value, io::Error> read_user_config(const std::filesystem::path& path);

// Takes out "providers"."nimbrel", a "nimbrel/…" "model" and the two policies (by value), and
// "providers" or "policies" when that leaves them empty.
void strip_own_values(json::Value& config);

// Takes out what older releases wrote: "provider"."nimbrel", "enabled_providers" when it is
// exactly ["nimbrel"], and the owned MCP names under "mcp"; a container left empty goes too.
void strip_legacy_values(json::Value& config, std::span<const std::string> owned_mcp_names);

// Strips the program's values from the user config at `path`; deletes a file left empty.
// Whether the file changed (a missing file: false).
std::expected<bool, HostAppError> remove_from_user_config(const std::filesystem::path& path);

// Takes "nimbrel" out of OpenCode's auth.json at `path`, deleting a file left empty. Whether
// the file changed (missing: false). A file that is not an object is never rewritten.
std::expected<bool, HostAppError> forget_stored_credential(const std::filesystem::path& path);

// The administrator's "opencode.json", else "opencode.jsonc", in the managed folder that
// defines the provider ("providers" or "provider" holds "nimbrel"); lines
// starting with "//" are ignored. The user config itself and unreadable files never count.
std::optional<std::filesystem::path> managed_provider_source(const platform::Environment& env = {});

// Adds "nimbrel": {"token": fingerprint of the trimmed token} to an object, so the dotted key
// "nimbrel.token" reads it.
void add_token_fingerprint(json::Value& config, const std::optional<std::string>& token);

struct SettingValue {
    std::string key;
    std::string value;
    std::string source;
};

// The profile keys in lookup order with their comparison classes.
struct ProfileKey {
    std::string_view key;
    SettingClass cls;
};
std::span<const ProfileKey> all_profile_keys();

// Each key found by walking its dotted path through objects: a string as it is, an object as
// its sorted member names joined by ", ", anything else as compact JSON.
std::vector<SettingValue> collect_setting_values(const json::Value& config, std::string_view source,
                                                 std::span<const ProfileKey> keys);

// The expected settings sorted by key: only "nimbrel.token" when an administrator defines the
// provider, else the nine keys of the rendered config.
std::expected<std::vector<ExpectedSetting>, HostAppError> profile_keys(const reapply::RenderedInputs& inputs,
                                                                        const platform::Environment& env = {});

// Writes the export file "opencode-ostrel-opencode-<uuid>.json" in the private runtime folder.
std::expected<GeneratedProfile, HostAppError> generate_profile(const reapply::RenderedInputs& inputs,
                                                               const platform::Environment& env = {});

// Applies an export file: deletes it first, writes and checks the token file, drops "nimbrel"
// from auth.json, then merges the config into opencode.json (or, when an administrator
// defines the provider, strips the program's values from it).
std::expected<void, HostAppError> install_profile(const std::filesystem::path& profile,
                                                  const platform::Environment& env = {});

// Takes the program's values out of opencode.json, the token file and auth.json's "nimbrel",
// then clears what syncs wrote (managed_resources::clear). Removed {user config path} when
// anything of the first three was there, else NothingPresent.
std::expected<RemovalOutcome, HostAppError> remove_profile(const platform::Environment& env = {});

// Which OpenCode processes an adapter counts: the desktop app's ("@opencodedesktop" in the
// image path) or the others.
enum class ProcessClass : std::uint8_t { Desktop, CommandLine };

// Never fails: problems become the snapshot's probe error or absent values.
HostAppSnapshot probe(const HostApp& adapter, const ProfileFacts& facts, ProcessClass processes,
                      InstalledState installed, const platform::Environment& env = {});

}  // namespace ostrel::integration::opencode
