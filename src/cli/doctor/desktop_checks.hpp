// The doctor's checks of what a sync delivers beside the host profiles: the Claude Desktop fleet
// policy against the installed version, the Claude policy hive and the policy writer, the hook
// URLs inside installed plugins, the org marketplaces of Claude Code with the Node tools their
// plugins need, and the Cowork chain (org-plugins scope, enabled plugins, install preference,
// session folder layout). None writes anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/doctor/check.hpp"
#include "config/store/store.hpp"
#include "integration/host_app.hpp"
#include "platform/environment.hpp"

namespace ostrel::cli::doctor {

// "Desktop fleet policy" / "Desktop version": none without a Claude Desktop adapter or without
// a managed Desktop policy in its snapshot.
std::optional<DoctorCheck> check_desktop_fleet_policy(const std::vector<integration::HostAppSnapshot>& snapshots);

// "claude policy hive" from the validation's hive state.
DoctorCheck check_claude_policy_hive(const config::store::PolicyStore& store, bool elevated);

// "policy writer": the writer's availability; a Warn only while the machine-wide Claude key
// exists.
DoctorCheck check_policy_writer(const config::store::PolicyStore& store);

// The Cowork checks apply only when Claude Desktop's session root resolves.
bool desktop_data_resolvable(const platform::Environment& env = {});

// The sub-folders of the org-plugins folder, sorted; dot names and links to folders left out.
std::vector<std::string> synced_plugin_dirs(const std::optional<std::filesystem::path>& org_plugins);

std::optional<DoctorCheck> check_cowork_org_plugins_scope(const platform::Environment& env = {});
std::optional<DoctorCheck> check_cowork_enable(const platform::Environment& env = {});
std::optional<DoctorCheck> check_plugin_auto_install(const platform::Environment& env = {});
std::optional<DoctorCheck> check_personal_session_sentinel(const platform::Environment& env = {});

namespace hooks {

// "{entry}/hooks/hooks.json" of every plugin of every recorded marketplace that has one.
std::vector<std::filesystem::path> hook_files(const std::filesystem::path& plugins,
                                              const std::vector<std::string>& marketplaces);
// Every string value of a key "url", at any depth.
void collect_urls(const json::Value& document, std::vector<std::string>& out);
// The loopback ports among `urls` other than `proxy_port`.
std::set<std::uint16_t> mismatched_ports(const std::vector<std::string>& urls, std::uint16_t proxy_port);

// "hook urls": none without a plugins folder, a recorded marketplace or a URL.
std::optional<DoctorCheck> check_hook_urls(std::uint16_t proxy_port, const platform::Environment& env = {});

}  // namespace hooks

namespace marketplace {

// The marketplaces the plugins folder's sidecar records; none when it cannot be read (logged).
std::optional<std::vector<std::string>> recorded_marketplaces(const std::filesystem::path& plugins);

// One Warn per marketplace whose plugins need a Node tool that is not on PATH.
std::vector<DoctorCheck> check_node_tools(const std::filesystem::path& plugins,
                                          const std::vector<std::string>& marketplaces,
                                          const platform::Environment& env = {});

// "org marketplace": one line, the worst of the catalogue and Node tool findings.
DoctorCheck check_org_marketplace(const platform::Environment& env = {});

}  // namespace marketplace

}  // namespace ostrel::cli::doctor
