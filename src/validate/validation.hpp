// The self-check of one machine: the binary, the folders sync writes and the last sync, the
// Claude Desktop and Cowork policies, the Claude Code policy folder, the configuration folder's
// owner, the gateway and its health, the cached token and the pinned manifest key. It changes
// nothing; every finding is a line.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/store/store.hpp"
#include "install/managed_mcp.hpp"
#include "integration/host_app.hpp"
#include "io/error.hpp"
#include "net/client.hpp"
#include "sysproc.hpp"
#include "validate/report.hpp"

namespace ostrel::validate {

// Who owns a folder; `owner_sid` is set for Other.
struct DirOwner {
    enum class Kind { Absent, CurrentUser, Other } kind;
    std::string owner_sid;

    friend bool operator==(const DirOwner&, const DirOwner&) = default;
};

// The last sync in one line: its description with ", {n} MCP server(s)" inside the closing
// parenthesis; "unparseable" for `contents` that are not a last-sync record.
std::string last_sync_text(std::string_view contents);

// The plugins in the org-plugins `folder`: the folders (a link does not count) whose name is
// valid text and does not start with ".". Any entry that cannot be read is an error.
std::expected<std::size_t, io::Error> count_plugins_on_disk(const std::filesystem::path& folder);

// The configuration file's folder; none when the file path or its folder cannot be resolved.
std::optional<std::filesystem::path> config_folder();

// Compares the folder owner's SID with this process user's SID; a folder that does not exist
// is Absent.
std::expected<DirOwner, io::Error> config_dir_owner(const std::filesystem::path& folder);

// From "inferenceGatewayBaseUrl" and "managedMcpServers" under the Claude key of each hive:
// neither hive holds any is Absent; only the user hive UserOnly (UserOnlyElevated when
// `elevated`); only the machine hive MachineOnly; both Matching when the values are equal,
// else Shadowed.
std::expected<HiveState, config::store::StoreError> claude_policy_hive_state(const config::store::PolicyStore& store,
                                                                              bool elevated);

// The Claude Desktop and Cowork policy values with the workspace roots they allow, read through
// `store` (the first hive holding the key decides); the workspace folder, the Claude Code policy
// folder `claude_code_dir` and the dashboards staged in the workspace.
void check_cowork_prerequisites(ValidationReport& report, const config::store::PolicyStore& store,
                                const std::filesystem::path& claude_code_dir);

// "claude policy hive": Absent and UserOnlyElevated warn, Shadowed and a read error fail.
void check_claude_policy_hive(ValidationReport& report, const config::store::PolicyStore& store, bool elevated);

// "config dir owner" of the configuration file's folder.
void check_config_dir_owner(ValidationReport& report);

// "cached token": the credential cache entry of the gateway in force with 30 seconds left.
void check_cached_token(ValidationReport& report);

// "pinned manifest pubkey" from the effective trust of the configured gateway.
void check_manifest_pubkey(ValidationReport& report);

struct ValidationInputs {
    const net::HttpClient& http;  // the gateway health request's client
    const config::store::PolicyStore& store;
    bool elevated = sysproc::is_elevated();
    std::filesystem::path claude_code_dir = install::managed_mcp::managed_settings_dir();
    // Whether Claude Desktop (and with it Cowork) is on this machine; Unknown runs its checks.
    integration::InstalledState claude_desktop = integration::InstalledState::Unknown;
};

// Every check in order; only the gateway health request is awaited. Where Claude Desktop is
// not installed, the Cowork prerequisites and the Claude policy hive are not judged: one Info
// line "claude desktop" says so, and nothing Cowork needs can fail the run.
boost::asio::awaitable<ValidationReport> run_validation(ValidationInputs inputs);

}  // namespace ostrel::validate
