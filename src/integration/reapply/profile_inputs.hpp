// Host profile inputs: what points a host app at the local proxy (loopback base URL, a
// credential the proxy accepts, the gateway's models for the app's protocols, the managed MCP
// servers), gathered once per operation and rendered per host kind; the loopback URL and bearer
// helpers; and the generated profile file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "gateway/profile_fetch.hpp"
#include "install/mdm/policy.hpp"
#include "io/error.hpp"
#include "mcp_registry.hpp"
#include "models/host.hpp"
#include "models/model_protocol.hpp"
#include "platform/environment.hpp"
#include "proxy/handle.hpp"

namespace ostrel::integration {

using gateway::profile_fetch::OstrelProfileResponse;
using models::HostKind;
using models::ModelProtocol;
using ProtocolOverrides = std::map<HostKind, std::vector<ModelProtocol>>;

// One model as the partition walks it.
struct ProfileModel {
    std::string id;
    std::string name;
    std::vector<ModelProtocol> protocols;
    std::vector<std::string> members;  // a group's member names
    std::optional<std::string> display_name;
    bool group = false;
    bool listed = true;
};

// The gateway profile's models: each id, served through the clients of every provider that
// lists it, shown by its name in `model_names`.
std::vector<ProfileModel> profile_models(const OstrelProfileResponse& profile);

struct ModelPartition {
    std::vector<std::string> member_names;  // group members, each once, first seen first
    std::vector<std::string> ids;           // kept models that are not groups
    std::vector<std::string> names;         // display names of the listed ones among them, each once
    bool has_members = false;
};

// Keeps the models that list one of `protocols`, in order.
ModelPartition partition_models(std::span<const ProfileModel> models, std::span<const ModelProtocol> protocols);

// Two fresh random UUID texts: payload id, profile id.
std::pair<std::string, std::string> new_profile_uuids();

// Generated profiles carry host tokens: they go to the private runtime folder + the brand's
// folder name (created 0700), as "{prefix}-{uuid}{extension}", written as a private file.
inline constexpr std::string_view kClaudeDesktopProfilePrefix = "claude-ostrel";
inline constexpr std::string_view kCodexProfilePrefix = "codex-ostrel-managed_config";
inline constexpr std::string_view kOpenCodeProfilePrefix = "opencode-ostrel-opencode";
inline constexpr std::string_view kHermesProfilePrefix = "hermes-ostrel-config";
std::expected<std::filesystem::path, io::Error> write_profile_file(std::string_view prefix, std::string_view extension,
                                                                   std::string_view bytes,
                                                                   const platform::Environment& env = {});

// The result of `generate_profile`.
struct GeneratedProfile {
    std::string path;
    std::uint64_t bytes = 0;
    std::string payload_uuid;
    std::string profile_uuid;
    friend bool operator==(const GeneratedProfile&, const GeneratedProfile&) = default;
};

// {path, bytes, payload_uuid, profile_uuid}.
void to_json(json::Value& out, const GeneratedProfile& profile);

}  // namespace ostrel::integration

namespace ostrel::integration::reapply {

using proxy::handle::LoopbackEndpoint;

// Why profile facts or inputs could not be gathered: "{stage}: {cause}".
struct ProfileFactsError {
    enum class Kind { Config, LoopbackSecret, CachedProfile, ManagedMcpServers, StoredEnvelope, StoredDecode };
    Kind kind;
    std::string cause;
    std::string text() const;
    friend bool operator==(const ProfileFactsError&, const ProfileFactsError&) = default;
};

// Why the reapply context could not be built.
struct ProfileError {
    // "load config: {cause}"
    struct Config {
        std::string cause;
    };
    // "127.0.0.1:{port} is served by a different {name} install ({detail}); a profile written now
    // would authenticate against the wrong proxy"
    struct ForeignProxy {
        std::uint16_t port;
        std::string name;
        std::string detail;
    };
    // "fetch ostrel profile: {cause}"
    struct ProfileFetch {
        std::string cause;
    };
    std::variant<Config, ForeignProxy, ProfileFetch, ProfileFactsError> value;
    std::string text() const;
};

// Gathered once per operation; each consumer renders its own copy.
struct ProfileInputs {
    std::string base_url;
    std::string secret;  // the existing loopback secret, never minted here
    // Present only when the MCP registry cache file exists.
    std::optional<std::vector<install::mdm::policy::ManagedMcpEntry>> tool_policies;
    std::optional<OstrelProfileResponse> profile;
    std::shared_ptr<const mcp_registry::McpRegistryTable> registry;
    ProtocolOverrides overrides;
};

// Profile inputs specialised for one host kind: the argument of `profile_keys` and
// `generate_profile`.
struct RenderedInputs {
    std::string base_url;
    std::string api_key;  // the host-scoped token of the kind
    std::vector<ModelProtocol> protocols;
    bool protocols_overridden = false;
    std::map<std::string, std::string> extra_headers;
    std::vector<std::string> models;
    std::optional<std::string> default_model;
    std::optional<std::string> organization_id;
    std::vector<gateway::profile_fetch::ProviderHealth> providers;
    std::map<std::string, gateway::profile_fetch::AdvertisedLimits> model_limits;
    std::map<std::string, std::string> model_names;
    std::optional<std::vector<install::mdm::policy::ManagedMcpEntry>> tool_policies;
};

// "http://127.0.0.1:{port}"
std::string loopback_base_url(const LoopbackEndpoint& endpoint);
// "{base}/mcp/{route_id}"
std::string loopback_mcp_url(const LoopbackEndpoint& endpoint, std::string_view route_id);

// The given secret, else the one on file, minted when there is none.
std::expected<std::string, io::Error> loopback_secret_or_mint(const std::optional<std::string>& secret,
                                                              const platform::Environment& env = {});
// The given secret, else the one on file; none fails with "loopback secret unavailable; proxy
// has not been started".
std::expected<std::string, io::Error> loopback_secret_existing(const std::optional<std::string>& secret,
                                                               const platform::Environment& env = {});
// "Bearer " and the secret, the host token of `kind`, or the hook token of `scope`; these mint.
std::expected<std::string, io::Error> secret_bearer_header(const std::optional<std::string>& secret,
                                                           const platform::Environment& env = {});
std::expected<std::string, io::Error> host_bearer_header(const std::optional<std::string>& secret, HostKind kind,
                                                         const platform::Environment& env = {});
std::expected<std::string, io::Error> hook_bearer_header(const std::optional<std::string>& secret,
                                                         std::string_view scope,
                                                         const platform::Environment& env = {});
// The fingerprint of the existing secret; never mints.
std::expected<std::string, io::Error> secret_fingerprint(const std::optional<std::string>& secret,
                                                         const platform::Environment& env = {});

struct KindProtocols {
    std::vector<ModelProtocol> protocols;
    bool overridden = false;
};
// The override for `kind`, else [claude] for the Claude hosts and [openai] for the others.
KindProtocols model_protocols_for(HostKind kind, const ProtocolOverrides& overrides);
std::vector<std::string> model_protocol_names(std::span<const ModelProtocol> protocols);

// In order, stopping at the first failure: the existing loopback secret, the tool policies
// (only when the MCP registry cache file exists), the base URL, the cached gateway profile.
// Nothing is minted and nothing goes to the network.
std::expected<ProfileInputs, ProfileFactsError> profile_inputs(
    const LoopbackEndpoint& endpoint, std::shared_ptr<const mcp_registry::McpRegistryTable> registry,
    ProtocolOverrides overrides, const platform::Environment& env = {});

// Cannot fail: what is missing stays empty.
RenderedInputs render_inputs_for(const ProfileInputs& inputs, HostKind kind);

}  // namespace ostrel::integration::reapply
