/*
 * Runs the validation checks and gathers their results in one ValidationReport. run_validation
 * calls the check functions in the order their lines should appear; each adds its own lines and
 * returns, so a failed check does not stop the later ones. The policy checks read through a
 * PolicyStore, while the others inspect folders, the configuration, the token cache and the
 * signing key. The gateway URL is the one result that a check hands on to a later step: without it
 * the health request is left out.
 */
#include "validate/validation.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "auth/cache.hpp"
#include "basedirs.hpp"
#include "brand.hpp"
#include "buildinfo.hpp"
#include "config/profile.hpp"
#include "config/trust.hpp"
#include "fsutil/files.hpp"
#include "gateway/fetch.hpp"
#include "identifiers/text.hpp"
#include "integration/claude_desktop/windows/org_plugins.hpp"
#include "integration/cowork_artifacts/workspace_sink.hpp"
#include "integration/cowork_plugins/settings.hpp"
#include "integration/cowork_plugins/workspace_folders.hpp"
#include "json/strict.hpp"
#include "sync/state_files.hpp"
#include "sync/summary.hpp"
#include "windows_acl/repair.hpp"

namespace ostrel::validate {

namespace {

namespace fs = std::filesystem;
using config::store::PolicyHive;
using config::store::PolicyKey;
using config::store::PolicyStore;

// Stands in the report as a single Info line, in place of the Cowork and policy hive checks that
// run_validation then leaves out.
constexpr std::string_view kDesktopSkipped =
    "not installed on this machine — its Cowork prerequisites and the Claude policy hive were skipped";

std::string policy_label(std::string_view name) { return fmt::format("policy {}", name); }

// The value of `name`, or none after a "unreadable: {error}" Fail line.
std::optional<std::optional<std::string>> read_or_fail(ValidationReport& report, const PolicyStore& store,
                                                       std::string_view name) {
    // The outer optional tells whether the read worked, the inner one whether the value exists.
    // After a read error the Fail line is already added and callers just move on. An absent value
    // comes back as a filled outer and an empty inner optional with no line, because each caller
    // rates absence differently.
    auto value = store.read_policy_value(name);
    if (!value) {
        report.fail(policy_label(name), fmt::format("unreadable: {}", value.error().text()));
        return std::nullopt;
    }
    return std::move(*value);
}

struct Required {
    std::string_view name;
    std::string_view message;
};

// The array order is the order of the report lines. Each message is shown when its value is absent
// or blank.
constexpr std::array kRequired{
    Required{"allowedWorkspaceFolders",
             "missing — Cowork blocks on request_cowork_directory. Sync and approve the admin prompt."},
    Required{"inferenceProvider",
             "missing — Cowork is not routed through the gateway. Sync and approve the admin prompt."},
    Required{"inferenceGatewayBaseUrl",
             "missing — with inferenceProvider=gateway Cowork refuses to start any task. Sync and approve the admin "
             "prompt."},
    Required{"inferenceGatewayApiKey",
             "missing — Cowork cannot authenticate to the gateway. Sync and approve the admin prompt."},
};

struct Expected {
    std::string_view name;
    std::string_view value;
};

// These are compared as text after trimming, so "True" or "1" would not pass for "true".
constexpr std::array kExpected{
    Expected{"disableEssentialTelemetry", "true"},     Expected{"disableNonessentialTelemetry", "true"},
    Expected{"disableNonessentialServices", "false"},  Expected{"disableAutoUpdates", "true"},
    Expected{"disableDeploymentModeChooser", "true"},  Expected{"isLocalDevMcpEnabled", "false"},
};

// For these two, absence is the good case, unlike the values in the lists above.
constexpr std::array<std::string_view, 2> kToolPolicies{"disabledBuiltinTools", "builtinToolPolicy"};

// Reports presence only. A value made up of white space alone counts as missing, and a value that
// could not be read is skipped because read_or_fail has already reported it.
void check_required_values(ValidationReport& report, const PolicyStore& store) {
    for (const auto& [name, message] : kRequired) {
        const auto value = read_or_fail(report, store, name);
        if (!value) continue;
        // The inference API key is a secret: only whether it is set is ever shown.
        if (*value && !identifiers::trim_unicode(**value).empty()) report.ok(policy_label(name), "set");
        else report.fail(policy_label(name), std::string(message));
    }
}

// What Claude Desktop makes of "allowedWorkspaceFolders": the entries it drops and the roots
// its Code tab then allows.
void check_workspace_roots(ValidationReport& report, const PolicyStore& store) {
    constexpr std::string_view name = "allowedWorkspaceFolders";
    const auto value = store.read_policy_value(name);
    // This is a Warn because check_required_values reads the same name earlier and has already
    // added the Fail. An absent value returns without a line for the same reason.
    if (!value) return report.warn(std::string(name), fmt::format("could not be read: {}", value.error().text()));
    if (!*value) return;
    const std::string label = "policy workspace roots";
    const auto parsed = integration::cowork_plugins::parse_workspace_folders(**value);
    if (!parsed)
        return report.fail(label, fmt::format("allowedWorkspaceFolders is not a folder list: {}", parsed.error().text()));
    // Dropped entries are a Fail but do not end the check, since the valid ones still have to be
    // judged. A list with "~" and one malformed entry therefore gives two lines: a Fail that
    // begins "1 entry" and an Info that shows "~".
    if (const auto& problems = parsed->problems; !problems.empty()) {
        std::vector<std::string> shown;
        for (const auto& problem : problems) shown.push_back(fmt::format("{}: {}", problem.entry, problem.reason));
        report.fail(label, fmt::format("{} entr{} Claude Desktop drops as malformed: {}. Sync.", problems.size(),
                                       problems.size() == 1 ? "y" : "ies", fmt::join(shown, "; ")));
    }
    if (parsed->folders.empty())
        return report.fail(label, "no valid entry — the Claude Desktop Code tab blocks every folder. Sync.");
    std::vector<std::string_view> roots;
    for (const auto& folder : parsed->folders) roots.push_back(folder.path);
    // Only a parsed path of exactly "~" counts as home. A list whose sole root is "~/projects"
    // leads to the Warn below.
    if (std::ranges::find(roots, "~") != roots.end()) return report.info(label, fmt::format("{}", fmt::join(roots, ", ")));
    report.warn(label, fmt::format("{} — home is not allowed, so the Claude Code tab refuses every folder outside it. "
                                   "Sync.",
                                   fmt::join(roots, ", ")));
}

void check_managed_mcp_servers(ValidationReport& report, const PolicyStore& store) {
    constexpr std::string_view name = "managedMcpServers";
    const auto value = read_or_fail(report, store, name);
    if (!value) return;
    // An absent value is a Warn, an empty list an Info, and other text an Ok. Only the outer white
    // space is trimmed, so " [] " is the empty list while "[ ]" counts as set.
    if (!*value) report.warn(policy_label(name), "not written — sync");
    else if (identifiers::trim_unicode(**value) == "[]") report.info(policy_label(name), "none in manifest");
    else report.ok(policy_label(name), "set");
}

void check_expected_values(ValidationReport& report, const PolicyStore& store) {
    for (const auto& [name, expected] : kExpected) {
        const auto value = read_or_fail(report, store, name);
        if (!value) continue;
        // Unset is milder than wrong. For `disableAutoUpdates`, no value gives a Warn, "true "
        // passes as Info after trimming, and "false" is a Fail reading "is false, expected true".
        if (!*value) report.warn(policy_label(name), "not set — sync to enforce");
        else if (identifiers::trim_unicode(**value) == expected) report.info(policy_label(name), **value);
        else report.fail(policy_label(name), fmt::format("is {}, expected {} — sync to correct", **value, expected));
    }
}

void check_tool_policies(ValidationReport& report, const PolicyStore& store) {
    for (const auto name : kToolPolicies) {
        const auto value = read_or_fail(report, store, name);
        if (!value) continue;
        // The text is searched, not parsed: the match is case-sensitive and may sit anywhere, so a
        // longer name that contains "Bash" fails as well.
        if (!*value) report.ok(policy_label(name), "absent");
        else if ((*value)->find("Bash") != std::string::npos)
            report.fail(policy_label(name), fmt::format("names Bash ({}) — Cowork shell denied; remove it", **value));
        else report.info(policy_label(name), **value);
    }
}

void check_workspace_dir(ValidationReport& report) {
    // A brand without a workspace folder has nothing to look for and gets no line.
    if (brand::current().workspace_folder.empty()) return;
    constexpr std::string_view label = "workspace dir";
    const auto folder = basedirs::workspace_dir();
    if (!folder) return report.fail(std::string(label), "no home directory to resolve it under");
    std::error_code ec;
    // With `ec` passed, is_directory does not throw and gives false on an error, so a folder that
    // cannot be inspected lands in the Fail below.
    if (fs::is_directory(*folder, ec)) return report.ok(std::string(label), folder->string());
    report.fail(std::string(label), fmt::format("{} missing — Cowork will prompt for it. Sync.", folder->string()));
}

// Looks in `folder` for policy files that would shadow the Cowork tools. Names gathered in
// `shadowing` are merged into one Fail at the end, whereas an unreadable or foreign file adds a
// Warn at once and the check goes on, so several lines can carry the same label.
void check_claude_code_policy_dir(ValidationReport& report, const fs::path& folder) {
    const std::string label = "claude code policy dir";
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return report.ok(label, "absent");
    std::vector<std::string_view> shadowing;

    const auto mcp = folder / "managed-mcp.json";
    // `policy` stays in scope for the whole chain. The error branch has to come first because the
    // later ones dereference it.
    if (const auto policy = install::managed_mcp::read_managed_mcp(mcp); !policy)
        report.warn(label, fmt::format("{} unreadable: {}", mcp.string(), policy.error().text()));
    else if (*policy == install::managed_mcp::McpPolicy::Own)
        shadowing.push_back("managed-mcp.json");
    else if (*policy == install::managed_mcp::McpPolicy::Foreign)
        report.warn(label, fmt::format("{} is an MCP policy the ostrel did not write; sync leaves it in place",
                                       mcp.string()));

    const auto settings = folder / "managed-settings.json";
    // Claude Code takes a blank file for {}: it holds no allowlist and is no unreadable file.
    const bool blank = integration::cowork_plugins::file_is_blank(settings);
    // `blank` is tested first so that an empty settings file is not handed to the allowlist
    // lookup.
    if (!blank && install::managed_mcp::foreign_allowlist_present(settings))
        report.warn(label, fmt::format("{} carries an MCP allowlist the ostrel did not write; sync leaves it in place",
                                       settings.string()));
    using Rewrite = std::expected<std::optional<std::string>, io::Error>;
    // A blank file takes the nullopt route, meaning nothing to remove, and is not passed to
    // remove_allowlist. For other files an error becomes a Warn, and a returned text marks the
    // file as shadowing.
    if (const auto rewritten = blank ? Rewrite(std::nullopt) : install::managed_mcp::remove_allowlist(settings);
        !rewritten)
        report.warn(label, fmt::format("{} unreadable: {}", settings.string(), rewritten.error().text()));
    else if (*rewritten)
        shadowing.push_back("managed-settings.json");

    if (!shadowing.empty())
        return report.fail(label, fmt::format("{} holds {} — Cowork tools shadowed; sync removes them", folder.string(),
                                              fmt::join(shadowing, ", ")));
    // Reached only when nothing shadows. The doubled braces in the format string print as a
    // literal {}.
    if (blank)
        return report.ok(label, fmt::format("{} is empty (Claude Code reads it as {{}})", settings.string()));
    report.ok(label, "no MCP policy files");
}

// The dashboard pages the setup skills open, staged by sync into the workspace.
void check_workspace_dashboards(ValidationReport& report) {
    const auto folder = integration::cowork_artifacts::workspace_sink::workspace_dir();
    if (!folder) return;
    constexpr std::string_view label = "workspace dashboards";
    std::error_code ec;
    // manifest.json stands for the whole bundle; the other files are not looked at.
    if (fs::is_regular_file(*folder / "manifest.json", ec)) return report.ok(std::string(label), folder->string());
    report.warn(std::string(label), "not staged — sync stages the dashboard bundle for the setup skills");
}

void check_last_sync(ValidationReport& report, const fs::path& metadata) {
    constexpr std::string_view label = "last sync";
    // An error means the file could not be read; an empty optional means it does not exist, which
    // is shown as a sync that has never run.
    const auto text = fsutil::read_to_string_if_exists(metadata / sync::state_files::kLastSyncFile);
    if (!text) return report.warn(std::string(label), fmt::format("unreadable: {}", text.error().text()));
    if (!*text) return report.warn(std::string(label), "never — run `sync`");
    const auto state = json::read_text<sync::summary::LastSyncState>(**text);
    // A sync that was recorded but left host failures or malformed plugins is lowered to Warn, so
    // it does not fail the run.
    const bool partial = state && (!state->host_failures.empty() || !state->malformed_plugins.empty());
    report.add(partial ? CheckLevel::Warn : CheckLevel::Ok, std::string(label), last_sync_text(**text));
}

void check_install_paths(ValidationReport& report) {
    namespace org_plugins = integration::claude_desktop::windows::org_plugins;
    // The later lines are built from the two resolved paths, so if either cannot be resolved the
    // check ends early. Without an org-plugins folder, for instance, no metadata, last-sync or
    // plugin-count line follows.
    const auto chosen = org_plugins::resolve_org_plugins_dir();
    if (!chosen) return report.fail("org-plugins path", "unresolvable for this OS");
    report.ok("org-plugins path", fmt::format("{} (scope: {})", chosen->path.string(),
                                              chosen->scope == org_plugins::Scope::System ? "system" : "user"));

    const auto metadata = basedirs::metadata_dir();
    if (!metadata) return report.warn("metadata dir", "ostrel metadata dir unresolvable");
    std::error_code ec;
    // A metadata folder that resolves but does not exist is only a Warn, and the remaining lines
    // are still added.
    if (fs::is_directory(*metadata, ec)) report.ok("metadata dir", metadata->string());
    else report.warn("metadata dir", fmt::format("{} (missing — run `install`)", metadata->string()));

    check_last_sync(report, *metadata);
    if (const auto count = count_plugins_on_disk(chosen->path)) report.ok("plugins on disk", std::to_string(*count));
    else report.warn("plugins on disk", "could not enumerate");
}

// `gateway` is filled only when the configuration loads and names a URL. run_validation takes an
// empty one as the sign to leave out the health request, so it must stay unset on the failing
// paths.
void check_gateway_config(ValidationReport& report, std::optional<std::string>& gateway) {
    const auto config = config::profile::load_with_default_gateway();
    if (!config) return report.fail("config", config.error().text());
    if (!config->gateway_url) return report.fail("gateway_url", "not set in config");
    gateway = config->gateway_url->str();
    report.ok("gateway_url", *gateway);
}

}  // namespace

std::string last_sync_text(std::string_view contents) {
    const auto state = json::read_text<sync::summary::LastSyncState>(contents);
    if (!state) return "unparseable";
    auto text = sync::summary::describe_last_sync(*state);
    // The server count goes inside the closing bracket. A description such as "ok (3 plugins)"
    // with 2 servers becomes "ok (3 plugins, 2 MCP server(s))".
    if (text.ends_with(')')) text.pop_back();
    return fmt::format("{}, {} MCP server(s))", text, state->mcp_server_count);
}

std::expected<std::size_t, io::Error> count_plugins_on_disk(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(io::os_error(ec.value()));
    std::size_t count = 0;
    // A failed increment turns the iterator into the end iterator, so it leaves the loop just as a
    // normal end does. The check of `ec` after the loop tells the two apart and keeps a partial
    // count from being returned.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const auto name = it->path().filename().string();
        // A link is never followed: only a folder that is there counts as a plugin.
        const auto status = it->symlink_status(ec);
        if (ec) return std::unexpected(io::os_error(ec.value()));
        // With the folders "a" and ".cache", a file "b" and a link to a folder, the count is 1.
        if (fs::is_directory(status) && identifiers::is_valid_utf8(name) && !name.starts_with('.')) ++count;
    }
    if (ec) return std::unexpected(io::os_error(ec.value()));
    return count;
}

std::optional<fs::path> config_folder() {
    const auto file = basedirs::config_file_path();
    // A config path that is a bare file name has no parent and also gives nothing, so callers do
    // not receive an empty path.
    if (!file || !file->has_parent_path()) return std::nullopt;
    return file->parent_path();
}

std::expected<DirOwner, io::Error> config_dir_owner(const fs::path& folder) {
    std::error_code ec;
    // symlink_status looks at the entry itself, so a dangling link counts as present and goes on
    // to the owner lookup.
    const auto status = fs::symlink_status(folder, ec);
    // A missing folder can arrive as an error code; it is let through here and becomes Absent on
    // the next line. Other errors, such as denied access, are returned.
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(io::os_error(ec.value()));
    if (!fs::exists(status)) return DirOwner{DirOwner::Kind::Absent, {}};
    auto owner = windows_acl::repair::file_owner_sid(folder);
    if (!owner) return std::unexpected(std::move(owner.error()));
    if (*owner == sysproc::current_user_sid()) return DirOwner{DirOwner::Kind::CurrentUser, {}};
    // `owner_sid` is filled only for this kind, so it should be read only after checking for
    // Other.
    return DirOwner{DirOwner::Kind::Other, std::move(*owner)};
}

std::expected<HiveState, config::store::StoreError> claude_policy_hive_state(const PolicyStore& store, bool elevated) {
    // The state rests on these two values alone; folders that differ in other settings still count
    // as matching.
    static const std::array<std::string, 2> names{"inferenceGatewayBaseUrl", "managedMcpServers"};
    auto machine = store.read_values(PolicyHive::Machine, PolicyKey::Claude, names);
    if (!machine) return std::unexpected(std::move(machine.error()));
    auto user = store.read_values(PolicyHive::User, PolicyKey::Claude, names);
    if (!user) return std::unexpected(std::move(user.error()));
    if (machine->empty() && user->empty()) return HiveState::Absent;
    // `elevated` matters only in this case, where the user folder holds the policy and the machine
    // folder does not.
    if (machine->empty()) return elevated ? HiveState::UserOnlyElevated : HiveState::UserOnly;
    if (user->empty()) return HiveState::MachineOnly;
    // If the machine folder holds just the base URL and the user folder holds both values, neither
    // side is empty and they differ, so the result is Shadowed.
    return *machine == *user ? HiveState::Matching : HiveState::Shadowed;
}

// check_required_values has to stay ahead of check_workspace_roots, which relies on it to report
// an absent or unreadable "allowedWorkspaceFolders". The calls share nothing but the report, and
// their order is the order of its lines.
void check_cowork_prerequisites(ValidationReport& report, const PolicyStore& store, const fs::path& claude_code_dir) {
    check_required_values(report, store);
    check_workspace_roots(report, store);
    check_managed_mcp_servers(report, store);
    check_expected_values(report, store);
    check_tool_policies(report, store);
    check_workspace_dir(report);
    check_claude_code_policy_dir(report, claude_code_dir);
    check_workspace_dashboards(report);
}

void check_claude_policy_hive(ValidationReport& report, const PolicyStore& store, bool elevated) {
    constexpr std::string_view label = "claude policy hive";
    const auto state = claude_policy_hive_state(store, elevated);
    if (!state) return report.fail(std::string(label), fmt::format("registry unreadable: {}", state.error().text()));
    // Each case adds one line and returns. A new HiveState needs a case here, or the check would
    // pass over it without a line.
    switch (*state) {
        case HiveState::Absent:
        case HiveState::UserOnlyElevated: return report.warn(std::string(label), std::string(describe(*state)));
        case HiveState::Shadowed: return report.fail(std::string(label), std::string(describe(*state)));
        case HiveState::MachineOnly:
        case HiveState::UserOnly:
        case HiveState::Matching: return report.ok(std::string(label), std::string(describe(*state)));
    }
}

void check_config_dir_owner(ValidationReport& report) {
    constexpr std::string_view label = "config dir owner";
    const auto found = config_folder();
    if (!found) return report.fail(std::string(label), "no config dir resolvable");
    const auto& folder = *found;
    const auto owner = config_dir_owner(folder);
    if (!owner)
        return report.fail(std::string(label),
                           fmt::format("{}: owner unreadable: {}", folder.string(), owner.error().text()));
    // An absent folder passes too, since no other account owns it.
    if (owner->kind != DirOwner::Kind::Other)
        return report.ok(std::string(label), fmt::format("{} is this account's", folder.string()));
    report.fail(std::string(label),
                fmt::format("{} is owned by {}, not this account — repair as administrator or delete the folder as "
                            "an administrator and sign in again",
                            folder.string(), owner->owner_sid));
}

void check_cached_token(ValidationReport& report) {
    // The configuration is loaded afresh here, so one that cannot be loaded adds a second "config"
    // Fail next to the one from check_gateway_config.
    const auto config = config::profile::load_with_default_gateway();
    if (!config) return report.fail("config", config.error().text());
    constexpr std::string_view label = "cached token";
    // The URL is passed on as an optional, set or not; deciding about an unset one is left to
    // resolve_gateway.
    const auto gateway = config::profile::resolve_gateway(config->gateway_url);
    if (!gateway) return report.fail(std::string(label), gateway.error().text());
    const auto entry = auth::cache::load_fresh(*config, *gateway, 30);
    if (!entry) return report.fail(std::string(label), entry.error().text());
    // A lookup that worked but found no usable token is only a Warn, because the helper can obtain
    // a new one on its next run. A lookup error has already returned as a Fail.
    if (!*entry)
        return report.warn(std::string(label),
                           "absent, expired, or minted for another gateway — helper will probe providers on next run");
    // Only the token's length is shown, never the token.
    report.ok(std::string(label), fmt::format("ttl={}s, len={}", (*entry)->ttl, (*entry)->token.size()));
}

void check_manifest_pubkey(ValidationReport& report) {
    const auto trust = config::trust::effective_trust();
    if (!trust) return report.fail("manifest pubkey", trust.error().text());
    const std::string label = "pinned manifest pubkey";
    using Trust = config::trust::SigningTrust;
    // get_if gives null unless the state holds that alternative, so the function tries a pin in
    // effect, then a pin for another gateway, and treats what is left as not pinned. Only the
    // first is Ok, and it shows the key's length and origin, not the key.
    if (const auto* pinned = std::get_if<Trust::Pinned>(&trust->state))
        return report.ok(label, fmt::format("{} chars, from the {}", pinned->key.size(),
                                            config::trust::pin_origin(pinned->from_config)));
    if (const auto* elsewhere = std::get_if<Trust::PinnedElsewhere>(&trust->state))
        return report.fail(label, fmt::format("pinned for {} but the gateway is {} — the pin is not in effect; "
                                              "explicitly pin the key with `install --apply --pubkey <base64>`",
                                              elsewhere->pin.gateway, elsewhere->configured));
    report.fail(label,
                "not pinned — provide it out of band via MDM (`install --apply --pubkey <base64>`) or rerun `sync "
                "--allow-tofu`");
}

// `inputs` is taken by value so that it lives in the coroutine frame. A reference parameter could
// dangle once the caller's argument is gone and the coroutine resumes after its co_await.
boost::asio::awaitable<ValidationReport> run_validation(ValidationInputs inputs) {
    ValidationReport report;
    const auto& brand = brand::current();
    report.info("binary", fmt::format("{} v{} ({}-{})", brand.app_slug, brand.version, buildinfo::target_os(),
                                      buildinfo::target_arch()));
    check_install_paths(report);
    // Only NotInstalled skips these checks; another state, whatever it is, runs them. The skip is
    // an Info line, so a machine without Claude Desktop can still end with OK.
    if (inputs.claude_desktop == integration::InstalledState::NotInstalled) {
        report.info("claude desktop", std::string(kDesktopSkipped));
    } else {
        check_cowork_prerequisites(report, inputs.store, inputs.claude_code_dir);
        check_claude_policy_hive(report, inputs.store, inputs.elevated);
    }
    check_config_dir_owner(report);

    std::optional<std::string> gateway;
    check_gateway_config(report, gateway);
    // An empty `gateway` means check_gateway_config has already added a Fail that explains why, so
    // no health line is needed.
    if (gateway) {
        auto health = gateway::fetch::health(gateway::GatewayClient{*gateway, inputs.http});
        // This is the one point where the run suspends. The lines added before it stay in the
        // local report, and the remaining checks start only after the answer or error arrives,
        // which keeps the order fixed.
        if (const auto answered = co_await std::move(health); answered) report.ok("gateway /health", "reachable");
        else report.fail("gateway /health", answered.error().text());
    }

    // Runs even when no gateway URL was found, because it loads the configuration and resolves the
    // gateway by itself.
    check_cached_token(report);
    check_manifest_pubkey(report);
    co_return report;
}

}  // namespace ostrel::validate
