// Hermes's host profile: a named provider in config.yaml that points Hermes at the local proxy,
// with the host token in .env as OPENAI_API_KEY. The profile file is a YAML mapping:
//   model: {provider: nimbrel-gateway, default: <model>}
//   providers: {nimbrel-gateway: {base_url: <base>/v1, api_mode: chat_completions, key_env: OPENAI_API_KEY}}
//   _nimbrel_openai_api_key: <token>     (moved into .env on install, never into config.yaml)
// config.yaml is changed key by key: the user's other keys keep their place and new ones are
// appended; a root that is not a mapping, or a repeated key, is never rewritten.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integration/host_app.hpp"
#include "integration/profile_state.hpp"
#include "integration/reapply/profile_inputs.hpp"
#include "io/error.hpp"
#include "yaml/document.hpp"

namespace ostrel::integration::hermes {

inline constexpr std::string_view kProviderName = "nimbrel-gateway";
inline constexpr std::string_view kTokenProfileKey = "_nimbrel_openai_api_key";
inline constexpr std::string_view kEnvSetting = ".env:OPENAI_API_KEY";

// Sets the value at a dotted key path (double quotes around a segment are dropped), creating the
// mappings on the way. A value on the way that is not a mapping is reported with the path walked
// so far ("<root>" for the root) and its kind, expected "a mapping"; nothing changes then.
std::expected<void, reapply::ForeignShape> set_yaml_path(yaml::Node& root, std::string_view path, yaml::Node value);

// Each key of `source` in order: two mappings merge, anything else replaces or is appended.
void merge_mapping(yaml::Node& target, const yaml::Node& source);

// Takes out providers.nimbrel-gateway, model.provider and model.default while that provider is
// the program's (a model choice of the user's own stays), and "providers" or "model" when that
// leaves them empty.
void strip_own_values(yaml::Node& config);

// Writes the mapping as a private file (InvalidData with the YAML library's text when it cannot
// be written as YAML).
std::expected<void, io::Error> write_config(const std::filesystem::path& path, const yaml::Node& config);

// config.yaml's text as a mapping: blank is an empty mapping; otherwise the YAML reader's result
// (InvalidData for bad YAML, a repeated key included).
std::expected<yaml::Node, io::Error> parse_config(std::string_view text);

// "<path>: `<root>` is not a mapping, expected a mapping; ..." unless `config` is a mapping.
std::optional<reapply::ForeignShape> foreign_root(const yaml::Node& config, const std::filesystem::path& path);

// The profile file's text; model.default is the inputs' default model when it is one of their
// models, else their first model, else left out.
std::expected<std::string, io::Error> render_profile(const reapply::RenderedInputs& inputs);

// The expected settings: the YAML keys of the rendered profile sorted (base_url BaseUrl,
// model.default Models, the others Plain), then ".env:OPENAI_API_KEY" = the token's
// fingerprint (ApiKey).
std::expected<std::vector<ExpectedSetting>, HostAppError> profile_keys(const reapply::RenderedInputs& inputs);

// Merges the profile at `profile` into `home`/config.yaml and its token into `home`/.env.
// config.yaml is read and checked before anything is written.
std::expected<void, HostAppError> install_profile(const std::filesystem::path& profile,
                                                  const std::filesystem::path& home);

// Takes the program's values out of config.yaml and its token line out of .env, deleting a file
// left empty. Removed {config path} when either file changed, else NothingPresent.
std::expected<RemovalOutcome, HostAppError> remove_profile(const std::filesystem::path& home);

// What a probe finds in `home`: the profile's YAML keys present in config.yaml as text, and
// ".env:OPENAI_API_KEY" as the fingerprint of the key in .env; `issue` is "<path>: <error>" when
// config.yaml could not be read.
struct ProbeReading {
    ActualSettings values;
    std::optional<std::string> issue;
};
ProbeReading read_settings(const std::filesystem::path& home);

}  // namespace ostrel::integration::hermes
