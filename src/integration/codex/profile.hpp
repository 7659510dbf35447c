// Codex's host profile: the managed configuration that Codex reads with precedence over the
// user's own (CODEX_SYSTEM_CONFIG when set, else /etc/codex/managed_config.toml). It names the
// local proxy as the model provider "nimbrel", whose bearer comes from this program's
// credential helper, and sends telemetry to the proxy. The file is changed key by key: the
// program's own keys are taken out and put back, everything else (other providers, an
// administrator's keys, comments) stays.
#pragma once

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
#include "platform/environment.hpp"

namespace ostrel::integration::codex {

inline constexpr std::string_view kProviderName = "nimbrel";
inline constexpr std::string_view kTenantKey = "model_providers.nimbrel.http_headers.x-tenant";

// CODEX_SYSTEM_CONFIG (the file itself) when set; else the managed folder + "managed_config.toml",
// the folder being <PREFIX>_CODEX_MANAGED_DIR when it is an absolute path (tests), else /etc/codex.
std::filesystem::path managed_config_path(const platform::Environment& env = {});

// The profile's text with `executable` as the credential helper's command.
std::string render_profile(const reapply::RenderedInputs& inputs, const std::filesystem::path& executable);

// The profile's keys found in a TOML text, as text, by dotted key.
ActualSettings profile_values(std::string_view text);

// The expected settings: each profile key of the rendered profile, sorted by key; base_url is
// BaseUrl, models Models, the others Plain.
std::vector<ExpectedSetting> expected_settings(const reapply::RenderedInputs& inputs,
                                               const std::filesystem::path& executable);

// Merges the generated profile at `profile` into `target` (its folder created when missing),
// then deletes `profile`; a failure to delete it is only logged. A value of another shape where
// the profile needs a table fails with the foreign-value error and leaves `target` untouched.
// The administrator's values under the keys the profile owns are kept first in
// ".nimbrel-replaced.json" beside `target`; one of a kind that record cannot hold (a float, a
// date, an inline table, a mixed list) fails with InvalidData "{target}: `{key}` holds a {kind}
// that removal could not put back; not replacing it".
std::expected<void, HostAppError> install_profile(const std::filesystem::path& profile,
                                                  const std::filesystem::path& target);

// Takes the program's keys out of `target` and puts back the administrator's values that
// install kept; the file goes when nothing else is left in it.
std::expected<RemovalOutcome, HostAppError> remove_profile(const std::filesystem::path& target);

// What a probe finds in `target`: no source for a missing file; else the path, the profile's
// values (real, for the comparison) and `issue` = "<path>: <error>" when it cannot be read.
struct ProbeReading {
    std::optional<std::string> source;
    ActualSettings values;
    std::optional<std::string> issue;
};
ProbeReading read_settings(const std::filesystem::path& target);

// The values as a probe shows them: the tenant as "<present, N chars>", sorted by key.
std::vector<std::pair<std::string, std::string>> displayed(const ActualSettings& values);

}  // namespace ostrel::integration::codex
