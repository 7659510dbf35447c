// The Claude Desktop policy values as registry lines, what the policy writer's request reads
// back from them, the model list the policy offers, and the managed-policy side's read of what
// the last sync accepted (the manifest envelope cache).
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/store/store.hpp"
#include "gateway/profile_fetch.hpp"
#include "install/error.hpp"
#include "install/mdm/policy.hpp"
#include "install/policy_writer/error.hpp"
#include "io/error.hpp"
#include "platform/environment.hpp"
#include "sync/manifest_cache.hpp"

namespace ostrel::install::mdm::sync {

inline constexpr std::string_view kRegSz = "REG_SZ";

// One value as the registry holds it: every policy value is a REG_SZ text.
struct RegistryLine {
    std::string name;
    std::string type;  // kRegSz
    std::string text;
    friend bool operator==(const RegistryLine&, const RegistryLine&) = default;
};

// A value's registry text: a Text as it is, a Flag "true" or "false", JSON compact.
std::string registry_text(const policy::ValueEntry& entry);

// One line per entry, in the entries' order.
std::vector<RegistryLine> reg_sz_lines(std::span<const policy::ValueEntry> entries);

using NamePair = std::pair<std::string, std::string>;

// (name, text) of each line.
std::vector<NamePair> name_text_pairs(std::span<const RegistryLine> lines);

// The value of the first pair named exactly `name`.
std::optional<std::string> lookup_pair(std::span<const NamePair> pairs, std::string_view name);

// What the policy writer's request carries beside the signed manifest, read back from a
// rendered profile.
struct ProfileReadBack {
    std::map<std::string, std::string> custom_headers;  // empty when the profile has none
    std::optional<std::string> models;
    std::optional<std::string> organization_uuid;
    friend bool operator==(const ProfileReadBack&, const ProfileReadBack&) = default;
};

// From "inferenceCustomHeaders" (a JSON object of texts), "inferenceModels" and
// "deploymentOrganizationUuid". Headers that do not read are the writer's Io error "parse
// inferenceCustomHeaders from the staged profile: {cause}" (kind InvalidData).
std::expected<ProfileReadBack, policy_writer::PolicyWriterError> custom_headers_from_profile(
    std::span<const NamePair> pairs);

// The inferenceModels text: the ids in their order, then "{id}[1m]" for each id whose context
// window (looked up under the id without its "[1m]", then as it is) exceeds 999,999 tokens and
// whose "[1m]" form is not listed yet. A list that cannot be written as JSON (text that is not
// UTF-8) is ConfigJson "inferenceModels".
std::expected<std::string, InstallError> inference_models_text(
    std::span<const std::string> ids, const std::map<std::string, gateway::profile_fetch::AdvertisedLimits>& limits);

// The Claude Desktop policy values with the model list computed from `ids` (none: the default
// model) and `limits` as inference_models_text does, then render_desktop_policy over `inputs`
// (whose `egress_hosts` is the caller's explicit list, when it has one); failures of both are
// passed on.
std::expected<std::vector<policy::ValueEntry>, InstallError> inference_models_value(
    const std::optional<std::vector<std::string>>& ids,
    const std::map<std::string, gateway::profile_fetch::AdvertisedLimits>& limits, policy::RenderInputs inputs,
    const platform::Environment& env, const config::store::StoreLayout& layout);

// The stored envelope record, whatever gateway it names; none without a metadata folder or
// without the file. Errors: the read error, or "parse {path}: {reason}" (InvalidData).
std::expected<std::optional<ostrel::sync::manifest_cache::EnvelopeFragment>, io::Error> read_manifest_envelope(
    const platform::Environment& env = {});

}  // namespace ostrel::install::mdm::sync
