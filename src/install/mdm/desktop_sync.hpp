// The Claude Desktop managed policy enforced on every sync: the values that point Claude
// Desktop and Cowork at the local proxy, written through the policy writer when the user is
// not elevated and the writer is installed, else directly into the machine hive (elevated) or
// the user's. Before rendering, the MCP tool catalog is refreshed from a probe of the managed
// MCP servers, so wildcard tool policies can be spelled out.
//
// The host token Claude Desktop presents sits in the policy by design (Claude Desktop reads it
// only from there); logs show its fingerprint only.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/store/store.hpp"
#include "host_sync.hpp"
#include "install/error.hpp"
#include "install/mdm/policy.hpp"
#include "install/mdm/sync.hpp"
#include "install/mdm/sync_tool_catalog.hpp"
#include "install/policy_receipt.hpp"
#include "install/policy_writer/error.hpp"
#include "integration/reapply/profile_inputs.hpp"
#include "mcp_registry.hpp"
#include "platform/environment.hpp"
#include "proxy/handle.hpp"
#include "proxy/mcp_probe.hpp"
#include "sync/apply_error.hpp"
#include "sync/manifest.hpp"

namespace ostrel::install::mdm::sync {

using ostrel::sync::ApplyError;
using Warnings = std::vector<host_sync::HostWarning>;

// What the policy values are rendered from besides the endpoint.
struct DesktopPolicyContext {
    std::shared_ptr<const mcp_registry::McpRegistryTable> registry;
    integration::ProtocolOverrides overrides;
    platform::Environment env;
    config::store::StoreLayout layout;  // where the pinned signing key is read
};

// The Claude Desktop policy values: the endpoint's loopback secret (else the one on file,
// minted when absent: Io "read loopback secret" with the key file's path), the profile inputs
// for Claude Desktop (their failure as ProfileFacts), then inference_models_value.
std::expected<std::vector<policy::ValueEntry>, InstallError> desktop_policy_values(
    const proxy::handle::LoopbackEndpoint& endpoint, const DesktopPolicyContext& context,
    const std::optional<std::vector<std::string>>& egress_hosts = std::nullopt);

// The values for inputs already rendered for Claude Desktop (its host token, headers,
// organisation, MCP tool policies and models), through inference_models_value.
std::expected<std::vector<policy::ValueEntry>, InstallError> rendered_policy_values(
    const integration::reapply::RenderedInputs& rendered, const platform::Environment& env,
    const config::store::StoreLayout& layout, const std::optional<std::vector<std::string>>& egress_hosts = std::nullopt);

// The same as registry lines.
std::expected<std::vector<RegistryLine>, InstallError> desktop_policy_registry_lines(
    const proxy::handle::LoopbackEndpoint& endpoint, const DesktopPolicyContext& context,
    const std::optional<std::vector<std::string>>& egress_hosts = std::nullopt);

// What the policy writer is asked to write: the kept signed manifest decides what may be
// written, the rest only fills the policy's slots.
struct DesktopWriterRequest {
    std::string requester_sid;
    std::string gateway;
    ostrel::sync::manifest::SignedManifestEnvelope envelope;
    proxy::handle::LoopbackEndpoint endpoint;  // `secret` is Claude Desktop's host token
    std::map<std::string, std::string> headers;
    std::optional<std::string> models;
    std::optional<std::string> organization_uuid;
    ToolCatalog tool_catalog;
};

struct WriterProbe {
    enum class State { Available, NotRegistered, Unavailable };
    State state = State::NotRegistered;
    std::string reason;  // Unavailable only
};

// The policy writer as the sync reaches it: its availability, and a blocking request that
// yields the receipts of the writer's accepted result.
class PolicyWriterPort {
public:
    virtual ~PolicyWriterPort() = default;
    virtual WriterProbe probe() const = 0;
    virtual std::expected<std::vector<PolicyReceipt>, policy_writer::PolicyWriterError> request_write(
        const DesktopWriterRequest& request) const = 0;
};

struct DesktopSync {
    config::store::PolicyStore* store = nullptr;
    proxy::handle::LoopbackEndpoint endpoint;
    std::string gateway;
    DesktopPolicyContext context;
    bool elevated = false;
    // None: no writer is registered on this computer.
    const PolicyWriterPort* writer = nullptr;
    boost::asio::any_io_executor blocking;
    // The two awaited steps: the profile refresh (its failure's text) and the probe of every
    // managed MCP server through the local proxy.
    std::function<boost::asio::awaitable<std::expected<void, std::string>>()> refresh_profile;
    std::function<boost::asio::awaitable<std::vector<proxy::mcp_probe::McpServerAuth>>()> probe_servers;
};

// One sync's enforcement of the policy. Failures: Step "refresh the ostrel profile"; Io "tool
// catalog not refreshed ({error}) and could not be invalidated; desktop policy withheld";
// Step "render the desktop policy for the elevated writer"; Step "derive the elevated
// writer's request from the desktop policy"; for the direct write, ElevationRequired "the
// Claude Desktop machine policy" (not elevated, refused for want of rights or by a different
// machine policy) or Step "mdm refresh". A failed catalog refresh or writer request is a
// warning ("tool_catalog", "policy_writer"), and the sync goes on.
boost::asio::awaitable<std::expected<Warnings, ApplyError>> sync_desktop_policy(DesktopSync sync);

// Resets the managed MCP server list: "managedMcpServers" = "[]" in the machine hive (and the
// user's copy deleted) when elevated, in the user's hive otherwise. Not elevated, a machine
// policy holding another list is left alone (the user's copy is deleted, one WARN names the
// machine policy) and the clear succeeds. Failure: Step "mdm clear".
std::expected<void, ApplyError> clear_managed_mcp_servers(config::store::PolicyStore& store, bool elevated);

// The lines as policy store entries, in order.
std::vector<config::store::PolicyEntry> store_entries(std::span<const RegistryLine> lines);
// The system-wide org-plugins folder is there and the user may modify all of it. Failures:
// OrgPlugins "location" (no usable path), OrgPluginsMissing, OrgPlugins "access check".
std::expected<void, InstallError> check_org_plugins(const platform::Environment& env);
// Creates the brand's workspace folder in the home folder; its path, none when the brand has
// no workspace. Failures: Resolve "USERPROFILE" (no home), Io "create workspace".
std::expected<std::optional<std::filesystem::path>, InstallError> ensure_workspace(const platform::Environment& env);
// "{outcome}: {location} [{names}]", e.g.
// "Written(User): /home/u/.config/<slug>/policy/SOFTWARE/Policies/Claude [a, b]".
std::string receipt_line(const PolicyReceipt& receipt);

}  // namespace ostrel::install::mdm::sync
