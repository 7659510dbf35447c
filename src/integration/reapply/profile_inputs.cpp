/*
 * Collects what a host app needs to talk to the local proxy and shapes it for one host kind at a
 * time. profile_inputs takes a single snapshot of the secret, tool policies and cached profile;
 * render_inputs_for then reads that snapshot as const, so one snapshot can serve several hosts.
 * Rendering picks protocols first, because they decide both the request header and which models
 * survive profile_models and partition_models. The bearer helpers go through the minting secret
 * lookup, while the fingerprint and the snapshot use the lookup that requires an existing secret.
 */
#include "integration/reapply/profile_inputs.hpp"

#include <algorithm>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "auth/profile.hpp"
#include "brand.hpp"
#include "fsutil/files.hpp"
#include "install/mdm/policy_mcp.hpp"
#include "overloaded.hpp"
#include "platform/known_folders.hpp"
#include "proxy/scoped_token.hpp"
#include "proxy/secret.hpp"

namespace ostrel::integration {

namespace {

bool contains(const auto& range, const auto& value) {
    return std::find(range.begin(), range.end(), value) != range.end();
}

}  // namespace

void to_json(json::Value& out, const GeneratedProfile& profile) {
    out = json::Value::object();
    out["path"] = profile.path;
    out["bytes"] = profile.bytes;
    out["payload_uuid"] = profile.payload_uuid;
    out["profile_uuid"] = profile.profile_uuid;
}

// Unites the clients of each provider listing the id, in provider order and without repeats: if
// one provider serves Claude and a second serves Claude and OpenAi, the model gets {Claude,
// OpenAi}. An id that no provider lists keeps an empty protocol list, so partition_models later
// drops it.
std::vector<ProfileModel> profile_models(const OstrelProfileResponse& profile) {
    std::vector<ProfileModel> out;
    for (const auto& id : profile.models) {
        ProfileModel model;
        model.id = model.name = id;
        for (const auto& provider : profile.providers)
            if (contains(provider.models, id))
                for (auto protocol : provider.clients)
                    if (!contains(model.protocols, protocol)) model.protocols.push_back(protocol);
        if (auto name = profile.model_names.find(id); name != profile.model_names.end())
            model.display_name = name->second;
        out.push_back(std::move(model));
    }
    return out;
}

// One shared protocol is enough to keep a model: with {OpenAi} asked for, a model offering
// {Claude, OpenAi} stays and one offering only {Claude} goes. An empty `protocols` matches
// nothing, so the whole result is then empty.
ModelPartition partition_models(std::span<const ProfileModel> models, std::span<const ModelProtocol> protocols) {
    ModelPartition out;
    std::vector<std::string> seen_names;
    for (const auto& model : models) {
        if (std::none_of(model.protocols.begin(), model.protocols.end(),
                         [&](ModelProtocol p) { return contains(protocols, p); }))
            continue;
        // The protocol test applied to the group as a whole; its members are taken without one of
        // their own. The group's own id enters neither ids nor names, and a group without members
        // leaves has_members false.
        if (model.group) {
            for (const auto& member : model.members)
                if (!contains(out.member_names, member)) out.member_names.push_back(member);
            if (!model.members.empty()) out.has_members = true;
            continue;
        }
        out.ids.push_back(model.id);
        // Repeats are judged by name, not by the display text that gets stored. Unlisted models
        // still count in ids, so ids and names can differ in length and must not be paired by
        // index.
        if (model.listed && !contains(seen_names, model.name)) {
            seen_names.push_back(model.name);
            out.names.push_back(model.display_name.value_or(model.name));
        }
    }
    return out;
}

std::pair<std::string, std::string> new_profile_uuids() {
    boost::uuids::random_generator generate;
    return {boost::uuids::to_string(generate()), boost::uuids::to_string(generate())};
}

std::expected<std::filesystem::path, io::Error> write_profile_file(std::string_view prefix, std::string_view extension,
                                                                   std::string_view bytes,
                                                                   const platform::Environment& env) {
    // The runtime folder's error has another type, so only its text is carried over into an
    // io::Error.
    auto runtime = platform::private_runtime_dir(env);
    if (!runtime) return std::unexpected(io::other(runtime.error().text()));
    const auto folder = *runtime / brand::current().brand_dir;
    if (auto created = fsutil::create_private_dir_all(folder); !created) return std::unexpected(created.error());
    // A fresh UUID in the name gives each call its own file, so an earlier profile is not
    // overwritten. No dot is added before the extension, so the caller's `extension` has to bring
    // it.
    const auto path = folder / fmt::format("{}-{}{}", prefix, new_profile_uuids().first, extension);
    if (auto written = fsutil::write_private_file(path, bytes); !written) return std::unexpected(written.error());
    return path;
}

}  // namespace ostrel::integration

namespace ostrel::integration::reapply {

std::string ProfileFactsError::text() const {
    // Indexed by the numeric value of Kind, so the order here must follow the enum: CachedProfile
    // is 2 and picks "cached ostrel profile". A Kind added to the enum needs its stage at the same
    // position, otherwise the index runs past the array or names the wrong stage.
    constexpr std::string_view stages[] = {"load config",
                                           "loopback secret",
                                           "cached ostrel profile",
                                           "resolve managed MCP servers",
                                           "stored manifest envelope",
                                           "decode stored manifest"};
    return fmt::format("{}: {}", stages[static_cast<int>(kind)], cause);
}

std::string ProfileError::text() const {
    // The visit needs a lambda for each alternative of the variant, so adding one without its text
    // fails to compile. ProfileFactsError already puts its stage in front and is passed through
    // without a second prefix.
    return std::visit(
        Overloaded{
            [](const Config& e) { return "load config: " + e.cause; },
            [](const ForeignProxy& e) {
                return fmt::format("127.0.0.1:{} is served by a different {} install ({}); a profile written now "
                                   "would authenticate against the wrong proxy",
                                   e.port, e.name, e.detail);
            },
            [](const ProfileFetch& e) { return "fetch ostrel profile: " + e.cause; },
            [](const ProfileFactsError& e) { return e.text(); },
        },
        value);
}

std::string loopback_base_url(const LoopbackEndpoint& endpoint) {
    return fmt::format("http://127.0.0.1:{}", endpoint.port);
}

std::string loopback_mcp_url(const LoopbackEndpoint& endpoint, std::string_view route_id) {
    return fmt::format("{}/mcp/{}", loopback_base_url(endpoint), route_id);
}

std::expected<std::string, io::Error> loopback_secret_or_mint(const std::optional<std::string>& secret,
                                                              const platform::Environment& env) {
    // A secret passed in wins outright, and `env` is not consulted.
    if (secret) return *secret;
    return proxy::secret::load_or_mint(env);
}

std::expected<std::string, io::Error> loopback_secret_existing(const std::optional<std::string>& secret,
                                                               const platform::Environment& env) {
    if (secret) return *secret;
    return proxy::secret::load_existing(env);
}

std::expected<std::string, io::Error> secret_bearer_header(const std::optional<std::string>& secret,
                                                           const platform::Environment& env) {
    auto value = TRY(loopback_secret_or_mint(secret, env));
    return "Bearer " + value;
}

// The header carries a token derived from the secret and the kind, not the secret itself, so two
// callers must use the same secret and kind to agree on it.
std::expected<std::string, io::Error> host_bearer_header(const std::optional<std::string>& secret, HostKind kind,
                                                         const platform::Environment& env) {
    const auto value = TRY(loopback_secret_or_mint(secret, env));
    return "Bearer " + proxy::scoped_token::host_token(value, kind);
}

std::expected<std::string, io::Error> hook_bearer_header(const std::optional<std::string>& secret,
                                                         std::string_view scope, const platform::Environment& env) {
    const auto value = TRY(loopback_secret_or_mint(secret, env));
    return "Bearer " + proxy::scoped_token::hook_token(value, scope);
}

std::expected<std::string, io::Error> secret_fingerprint(const std::optional<std::string>& secret,
                                                         const platform::Environment& env) {
    // Uses the lookup that does not mint: asking for a fingerprint must not create a secret as a
    // side effect.
    const auto value = TRY(loopback_secret_existing(secret, env));
    return proxy::secret::fingerprint(value);
}

KindProtocols model_protocols_for(HostKind kind, const ProtocolOverrides& overrides) {
    // An override replaces the default list instead of extending it, and an empty one counts too:
    // the host then gets no protocol header and no models.
    if (auto it = overrides.find(kind); it != overrides.end()) return {it->second, true};
    if (kind == HostKind::ClaudeCode || kind == HostKind::ClaudeDesktop) return {{ModelProtocol::Claude}, false};
    return {{ModelProtocol::OpenAi}, false};
}

std::vector<std::string> model_protocol_names(std::span<const ModelProtocol> protocols) {
    std::vector<std::string> out;
    for (auto protocol : protocols) out.emplace_back(models::model_protocol::name(protocol));
    return out;
}

std::expected<ProfileInputs, ProfileFactsError> profile_inputs(
    const LoopbackEndpoint& endpoint, std::shared_ptr<const mcp_registry::McpRegistryTable> registry,
    ProtocolOverrides overrides, const platform::Environment& env) {
    using Kind = ProfileFactsError::Kind;
    ProfileInputs out;
    auto secret = loopback_secret_existing(endpoint.secret, env);
    if (!secret) return std::unexpected(ProfileFactsError{Kind::LoopbackSecret, secret.error().text()});
    out.secret = std::move(*secret);
    // Set before the policies are built, since tool_policies takes this URL.
    out.base_url = loopback_base_url(endpoint);
    if (mcp_registry::cache_exists(env)) {
        // Stands in for a null registry, so the policies are still computed when the cache file
        // exists but the caller passed no table.
        const mcp_registry::McpRegistryTable empty;
        auto policies = install::mdm::policy_mcp::tool_policies(out.base_url, registry ? *registry : empty, env);
        if (!policies) return std::unexpected(ProfileFactsError{Kind::ManagedMcpServers, policies.error().text()});
        out.tool_policies = std::move(*policies);
    }
    auto profile = auth::profile::cached_ostrel_profile(env);
    if (!profile) return std::unexpected(ProfileFactsError{Kind::CachedProfile, profile.error().text()});
    out.profile = std::move(*profile);
    // Moved only now because the tool policies above still read through the pointer.
    out.registry = std::move(registry);
    out.overrides = std::move(overrides);
    return out;
}

RenderedInputs render_inputs_for(const ProfileInputs& inputs, HostKind kind) {
    RenderedInputs out;
    auto [protocols, overridden] = model_protocols_for(kind, inputs.overrides);
    // Names are joined by a bare comma without a space. With no protocols the header is left out
    // altogether instead of being sent empty.
    if (!protocols.empty())
        out.extra_headers.emplace("x-inference-protocol", fmt::format("{}", fmt::join(model_protocol_names(protocols), ",")));
    if (inputs.profile) {
        const auto& profile = *inputs.profile;
        const auto partition = partition_models(profile_models(profile), protocols);
        // The gateway's profile lists plain model ids; group members are named only when the
        // profile has groups.
        out.models = partition.has_members ? partition.member_names : partition.ids;
        // These fields are copied whole, not narrowed to the models kept above, so limits and
        // names may cover ids that out.models lacks.
        out.default_model = profile.default_model;
        out.organization_id = profile.organization_uuid;
        out.providers = profile.providers;
        out.model_limits = profile.model_limits;
        out.model_names = profile.model_names;
    }
    out.base_url = inputs.base_url;
    // Each host receives its own scoped token; the raw loopback secret stays in the inputs.
    out.api_key = proxy::scoped_token::host_token(inputs.secret, kind);
    // The move has to come after the header and the partition, which both read the list.
    out.protocols = std::move(protocols);
    out.protocols_overridden = overridden;
    out.tool_policies = inputs.tool_policies;
    return out;
}

}  // namespace ostrel::integration::reapply
