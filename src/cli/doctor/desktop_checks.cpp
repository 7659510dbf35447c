/*
 * Inspects the Claude Desktop, Cowork and Claude Code setup on this machine and turns each finding
 * into a doctor line with a status and, where possible, the command that repairs it. The checks
 * share no state: each reads the policy store, the file system or the environment afresh and
 * returns one line, or an empty optional when it does not apply. Shared helpers list plugin
 * folders and recorded marketplaces, so related checks look at the same set. Checks stop at the
 * first condition that makes later questions pointless, so the order of their early returns
 * decides which message is shown.
 */
#include "cli/doctor/desktop_checks.hpp"

#include <algorithm>
#include <system_error>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brand.hpp"
#include "cli/doctor/proxy_checks.hpp"
#include "config/store/windows_registry.hpp"
#include "fsutil/files.hpp"
#include "install/mdm/desktop_policy.hpp"
#include "install/mdm/desktop_policy_read.hpp"
#include "install/policy_writer/spool.hpp"
#include "integration/claude_code_cli.hpp"
#include "integration/claude_code_cli/marketplace.hpp"
#include "integration/claude_desktop/windows/org_plugins.hpp"
#include "integration/cowork_plugins/session.hpp"
#include "json/strict.hpp"
#include "obs/event.hpp"
#include "overloaded.hpp"
#include "sync/apply/node_deps.hpp"
#include "sysproc.hpp"
#include "validate/report.hpp"
#include "validate/validation.hpp"

namespace ostrel::cli::doctor {

namespace {

namespace fs = std::filesystem;
namespace org_plugins = integration::claude_desktop::windows::org_plugins;
namespace desktop_policy = ostrel::install::mdm::desktop_policy;

constexpr std::string_view kTarget = "ostrel::doctor";
// The names from here to kSentinel label report lines. DoctorCheck keeps only a string_view of its
// name, so they must refer to text that lives as long as the program, as these literals do.
constexpr std::string_view kFleet = "Desktop fleet policy";
constexpr std::string_view kDesktopVersion = "Desktop version";
constexpr std::string_view kHive = "claude policy hive";
constexpr std::string_view kWriter = "policy writer";
constexpr std::string_view kHookUrls = "hook urls";
constexpr std::string_view kMarketplace = "org marketplace";
constexpr std::string_view kScope = "cowork org-plugins scope";
constexpr std::string_view kEnable = "cowork enable";
constexpr std::string_view kAutoInstall = "plugin auto-install";
constexpr std::string_view kSentinel = "personal-session sentinel";
// This is no line name: check_cowork_enable appends it after "@" to build the key of a plugin in
// the Cowork settings.
constexpr std::string_view kOrgProvisioned = "org-provisioned";

// The sub-folders of `folder` that are real folders, not links to one; nothing when it cannot
// be listed.
std::vector<fs::path> real_subfolders(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    // The increment that takes an error code reports a failure through ec instead of throwing. A
    // failure halfway ends the loop and keeps the folders found so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        // is_directory follows links, so the link test has to come first. The separate error code
        // keeps one unreadable entry from ending the whole listing.
        if (it->is_symlink(kind) || !it->is_directory(kind)) continue;
        out.push_back(it->path());
    }
    return out;
}

std::string slug() { return std::string(brand::current().app_slug); }

}  // namespace

// The check applies only when the snapshots contain Claude Desktop with at least one profile key.
// An unreadable signed policy is a failure under the fleet policy name; every later outcome is
// reported under the Desktop version name.
std::optional<DoctorCheck> check_desktop_fleet_policy(const std::vector<integration::HostAppSnapshot>& snapshots) {
    const auto desktop = std::ranges::find(snapshots, models::HostKind::ClaudeDesktop, &integration::HostAppSnapshot::host_id);
    if (desktop == snapshots.end() || desktop->profile_keys.empty()) return std::nullopt;
    const auto signed_policy = desktop_policy::read_signed_policy();
    if (!signed_policy) return DoctorCheck::fail(kFleet, signed_policy.error().text());
    const auto version = desktop_policy::installed_desktop_version();
    if (!version)
        return DoctorCheck::warn(kDesktopVersion, "Could not determine the installed version; verify the fleet "
                                                  "settings in Desktop's configuration window.");
    // Without a catalog there are no minimum versions to compare against, so the check gives no
    // line.
    const auto& catalog = desktop_policy::settings_catalog();
    if (!catalog) return std::nullopt;
    // The object stays empty when there is no signed policy, when it carries no settings, or when
    // its text is not a JSON object. No setting then counts as configured and the loop below finds
    // nothing unsupported.
    json::Value settings = json::Value::object();
    if (*signed_policy && (*signed_policy)->settings)
        if (auto parsed = json::parse(*(*signed_policy)->settings); parsed && parsed->is_object())
            settings = std::move(*parsed);
    std::vector<std::string> unsupported;
    // A setting is listed only if it is configured, has a minimum version and the installed
    // version does not reach it. A catalog entry without a minimum is accepted for any version.
    for (const auto& setting : catalog->settings)
        if (settings.contains(setting.key) && setting.min_version &&
            !desktop_policy::version_at_least(*version, *setting.min_version))
            unsupported.push_back(setting.key);
    if (!unsupported.empty())
        return DoctorCheck::warn(kDesktopVersion, fmt::format("{} does not support: {}. Update Desktop before testing "
                                                              "these settings.",
                                                              *version, fmt::join(unsupported, ", ")));
    return DoctorCheck::ok(kDesktopVersion, fmt::format("{} supports the configured fleet settings.", *version));
}

DoctorCheck check_claude_policy_hive(const config::store::PolicyStore& store, bool elevated) {
    using ostrel::validate::HiveState;
    const auto state = ostrel::validate::claude_policy_hive_state(store, elevated);
    if (!state) return DoctorCheck::fail(kHive, fmt::format("registry unreadable: {}", state.error().text()));
    const std::string detail(ostrel::validate::describe(*state));
    // The switch names each state and has no default, so a compiler that warns about unhandled
    // enumerators can point here when a state is added. Such a state would otherwise fall through
    // to the ok line. UserOnly passes, while UserOnlyElevated is a warning.
    switch (*state) {
    case HiveState::Absent:
    case HiveState::UserOnlyElevated: return DoctorCheck::warn(kHive, detail);
    case HiveState::Shadowed: return DoctorCheck::fail(kHive, detail);
    case HiveState::MachineOnly:
    case HiveState::UserOnly:
    case HiveState::Matching: break;
    }
    return DoctorCheck::ok(kHive, detail);
}

DoctorCheck check_policy_writer(const config::store::PolicyStore& store) {
    namespace availability = ostrel::install::policy_writer::spool::availability;
    // An error while opening the key counts as no key, because value_or supplies false. An
    // unregistered writer is then reported as ok rather than as a warning.
    const auto machine_key =
        store.open_host_key(config::store::PolicyHive::Machine, config::store::PolicyKey::Claude).value_or(false);
    // The visitor needs a handler for every alternative that probe can return, otherwise this does
    // not compile. Only the NotRegistered case looks at machine_key: a missing writer matters once
    // a machine-wide policy exists.
    return std::visit(
        Overloaded{
            [](const availability::Available&) {
                return DoctorCheck::ok(kWriter, "registered; connector changes reach Claude Desktop without a prompt");
            },
            [&](const availability::NotRegistered&) {
                if (machine_key)
                    return DoctorCheck::warn(kWriter, "not registered; every connector change will ask for "
                                                      "administrator authentication — run install --apply as root "
                                                      "(sudo or pkexec) with a pinned gateway key");
                return DoctorCheck::ok(kWriter, "not registered");
            },
            [](const availability::Unavailable& failed) { return DoctorCheck::fail(kWriter, failed.reason); },
        },
        ostrel::install::policy_writer::spool::probe());
}

bool desktop_data_resolvable(const platform::Environment& env) {
    return config::store::windows_registry::claude_desktop_data_dir(env).has_value();
}

// Gives the names of the plugin folders directly under org_plugins, leaving out links, plain files
// and names that start with a dot. For folders "notes", ".tmp" and "audit" the result is "audit",
// "notes". An empty optional gives an empty list, which callers treat as nothing synced.
std::vector<std::string> synced_plugin_dirs(const std::optional<fs::path>& org_plugins) {
    if (!org_plugins) return {};
    std::vector<std::string> names;
    for (const auto& folder : real_subfolders(*org_plugins)) {
        auto name = folder.filename().string();
        if (!name.starts_with(".")) names.push_back(std::move(name));
    }
    // Directory iteration has no defined order; sorting keeps the messages, and the plugin
    // reported first, the same from run to run.
    std::ranges::sort(names);
    return names;
}

std::optional<DoctorCheck> check_cowork_org_plugins_scope(const platform::Environment& env) {
    const auto chosen = org_plugins::resolve_org_plugins_dir(env);
    // The mismatch exists only when the user scope was chosen although a system path is known. Any
    // other combination gives no line, including a folder that does not resolve.
    if (!chosen || chosen->scope != org_plugins::Scope::User || !chosen->system_path) return std::nullopt;
    return DoctorCheck::fail(kScope, fmt::format("sync writes to {} but Cowork only reads {} — re-run `{} sync` elevated "
                                                 "(administrator) so plugins land where Cowork scans",
                                                 chosen->path.string(), chosen->system_path->string(), slug()));
}

// Compares the plugins on disk with the enabledPlugins object in the active session's settings
// file. It asks in turn for a session, for synced plugins and for the settings file, and the first
// one missing decides the line. A session lookup that fails is a failure, while finding no session
// is only a warning.
std::optional<DoctorCheck> check_cowork_enable(const platform::Environment& env) {
    const auto resolved = integration::cowork_plugins::session_dir(env);
    if (!resolved) return DoctorCheck::fail(kEnable, resolved.error().text());
    if (!*resolved)
        return DoctorCheck::warn(kEnable, "no active Cowork session detected — open Claude Cowork at least once before "
                                          "sync");
    const auto settings_file = (*resolved)->session.path / "cowork_settings.json";
    const auto chosen = org_plugins::resolve_org_plugins_dir(env);
    const auto plugins = synced_plugin_dirs(chosen ? std::optional(chosen->path) : std::nullopt);
    if (plugins.empty())
        return DoctorCheck::warn(kEnable, fmt::format("no synced plugin dirs found — run `{} sync`", slug()));
    const auto text = fsutil::read_to_string_if_exists(settings_file);
    // A read error and an absent file both end here with the same warning; the second test covers
    // a read that succeeded but found no file.
    if (!text || !*text)
        return DoctorCheck::warn(kEnable, fmt::format("{} not yet written — run `{} sync`", settings_file.string(), slug()));
    // If the text is not a JSON object or has no enabledPlugins object, this stays empty. Every
    // synced plugin then counts as unset and the check fails, listing them all.
    json::Value enabled = json::Value::object();
    if (auto parsed = json::parse(**text); parsed && parsed->is_object())
        if (const auto found = parsed->find("enabledPlugins"); found != parsed->end() && found->is_object())
            enabled = *found;
    std::vector<std::string> unset;
    for (const auto& name : plugins) {
        // A folder named "notes" is looked up as "notes@org-provisioned", and that full key is
        // what the failure message lists.
        auto key = fmt::format("{}@{}", name, kOrgProvisioned);
        const auto value = enabled.find(key);
        // Only the JSON value true enables a plugin; the text "true" does not.
        if (value == enabled.end() || !value->is_boolean() || !value->get<bool>()) unset.push_back(std::move(key));
    }
    if (!unset.empty())
        return DoctorCheck::fail(kEnable, fmt::format("{} not set in {} — Cowork will not load those synced plugins",
                                                      fmt::join(unset, ", "), settings_file.string()));
    return DoctorCheck::ok(kEnable, fmt::format("{} plugin(s) enabled in {}", plugins.size(), settings_file.string()));
}

std::optional<DoctorCheck> check_plugin_auto_install(const platform::Environment& env) {
    const auto chosen = org_plugins::resolve_org_plugins_dir(env);
    if (!chosen) return DoctorCheck::warn(kAutoInstall, "no org-plugins location resolvable");
    const auto plugins = synced_plugin_dirs(chosen->path);
    if (plugins.empty())
        return DoctorCheck::warn(kAutoInstall, fmt::format("no synced plugin dirs under {} — run `{} sync`",
                                                           chosen->path.string(), slug()));
    // The loop returns at the first plugin that breaks a rule, so one run names one problem and
    // the next appears after that is fixed. The ok line below is reached only when every manifest
    // passed.
    for (const auto& name : plugins) {
        const auto path = chosen->path / name / ".claude-plugin" / "plugin.json";
        const auto shown = path.string();
        const auto text = fsutil::read_to_string_if_exists(path);
        if (!text || !*text) return DoctorCheck::fail(kAutoInstall, fmt::format("{} not present", shown));
        // The strict parser refuses a repeated key, so a second installationPreference is invalid.
        const auto parsed = json::parse(**text);
        if (!parsed || !parsed->is_object()) return DoctorCheck::fail(kAutoInstall, fmt::format("{}: invalid JSON", shown));
        const auto preference = parsed->find("installationPreference");
        if (preference == parsed->end())
            return DoctorCheck::fail(kAutoInstall, fmt::format("{}: installationPreference is missing — Cowork will "
                                                               "default to \"available\" (manual install, owner-gated)",
                                                               shown));
        // A value of another type, such as true or 1, must be refused before get_ref, which throws
        // when the stored type is not a string.
        if (!preference->is_string()) return DoctorCheck::fail(kAutoInstall, fmt::format("{}: invalid JSON", shown));
        const auto& value = preference->get_ref<const std::string&>();
        // These two values satisfy the check. "available" gets its own message because it is a
        // valid choice that still needs a manual install, unlike an unknown word.
        if (value == "required" || value == "auto_install") continue;
        if (value == "available")
            return DoctorCheck::fail(kAutoInstall,
                                     fmt::format("{}: installationPreference=available — Cowork will require a manual "
                                                 "install click, which surfaces \"Contact an organization owner\" "
                                                 "under MDM",
                                                 shown));
        return DoctorCheck::fail(kAutoInstall, fmt::format("{}: installationPreference={} is not one of "
                                                           "required|auto_install|available",
                                                           shown, value));
    }
    return DoctorCheck::ok(kAutoInstall,
                           fmt::format("{} plugin(s) carry installationPreference=required|auto_install", plugins.size()));
}

// Looks two levels below the data folder, account and then session, for a folder named
// kPersonalSession. No line is given when the data folder cannot be resolved, and a resolved
// folder that does not exist is a warning.
std::optional<DoctorCheck> check_personal_session_sentinel(const platform::Environment& env) {
    const auto root = config::store::windows_registry::claude_desktop_data_dir(env);
    if (!root) return std::nullopt;
    const auto shown = root->string();
    std::error_code ec;
    if (!fs::is_directory(*root, ec))
        return DoctorCheck::warn(kSentinel, fmt::format("{} not present — open Cowork at least once", shown));
    // The count runs over all accounts together: two accounts with one and two session folders
    // give 3. It separates having no sessions yet, a warning, from having sessions of which none
    // matches, a failure.
    std::size_t count = 0;
    bool personal = false;
    for (const auto& account : real_subfolders(*root))
        for (const auto& session : real_subfolders(account)) {
            ++count;
            // One match under any account is enough, and it stays set for the rest of the scan.
            personal = personal || session.filename() == integration::cowork_plugins::kPersonalSession;
        }
    if (count == 0)
        return DoctorCheck::warn(kSentinel, fmt::format("{} has no org session dirs yet — open Cowork to bootstrap", shown));
    if (personal)
        return DoctorCheck::ok(kSentinel, fmt::format("{} present under {} — ostrel resolver matches Cowork's hard-coded "
                                                      "constant",
                                                      integration::cowork_plugins::kPersonalSession, shown));
    return DoctorCheck::fail(kSentinel,
                             fmt::format("{} Cowork org dir(s) under {} but none matches PERSONAL_SESSION_UUID ({}) — "
                                         "Cowork may have bumped the constant; update bin/ostrel/src/cowork_compat to "
                                         "whatever literal Cowork now hard-codes (search app.asar for the new value)",
                                         count, shown, integration::cowork_plugins::kPersonalSession));
}

namespace hooks {

// Collects hooks/hooks.json from each entry in the "plugins" folder of every given marketplace. A
// marketplace whose folder cannot be listed adds nothing and does not stop the others. Unlike
// real_subfolders, this accepts linked plugin folders too.
std::vector<fs::path> hook_files(const fs::path& plugins, const std::vector<std::string>& marketplaces) {
    std::vector<fs::path> out;
    for (const auto& id : marketplaces) {
        std::error_code ec;
        const auto folder = integration::claude_code_cli::marketplace_dir(plugins, id) / "plugins";
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            auto file = it->path() / "hooks" / "hooks.json";
            std::error_code exists;
            if (fs::is_regular_file(file, exists)) out.push_back(std::move(file));
        }
    }
    return out;
}

// Walks the whole document recursively and appends each text stored under a "url" key, at whatever
// depth. {"url": 5, "a": [{"url": "x"}]} adds only "x". Repeated texts are kept, and out is
// extended, not cleared, so one vector can gather several files.
void collect_urls(const json::Value& document, std::vector<std::string>& out) {
    if (document.is_object()) {
        for (const auto& [key, value] : document.items()) {
            if (key == "url" && value.is_string()) out.push_back(value.get<std::string>());
            collect_urls(value, out);
        }
    } else if (document.is_array()) {
        for (const auto& value : document) collect_urls(value, out);
    }
}

// URLs for which loopback_port finds no port are ignored. With the proxy on 4000 and loopback
// ports 4000, 5000 and 5000, the result is just 5000: the set merges repeats and keeps the ports
// ascending for the message.
std::set<std::uint16_t> mismatched_ports(const std::vector<std::string>& urls, std::uint16_t proxy_port) {
    std::set<std::uint16_t> out;
    for (const auto& url : urls)
        if (const auto port = loopback_port(url); port && *port != proxy_port) out.insert(*port);
    return out;
}

// Gives no line when there is nothing to compare: no plugins folder, no recorded marketplace or no
// hook URL found. Files that cannot be read or parsed are passed over, so the verdict rests on the
// remaining ones.
std::optional<DoctorCheck> check_hook_urls(std::uint16_t proxy_port, const platform::Environment& env) {
    const auto plugins = integration::claude_code_cli::plugins_dir(env);
    if (!plugins) return std::nullopt;
    const auto marketplaces = marketplace::recorded_marketplaces(*plugins);
    if (!marketplaces || marketplaces->empty()) return std::nullopt;
    std::vector<std::string> urls;
    for (const auto& file : hook_files(*plugins, *marketplaces)) {
        const auto text = fsutil::read_to_string_if_exists(file);
        if (!text || !*text) continue;
        if (const auto parsed = json::parse(**text)) collect_urls(*parsed, urls);
    }
    if (urls.empty()) return std::nullopt;
    const auto ports = mismatched_ports(urls, proxy_port);
    if (!ports.empty())
        return DoctorCheck::fail(kHookUrls, fmt::format("hook URLs name port(s) {} but the proxy is on {} — every tool "
                                                        "call in the agent host fails to connect. Fix with `{} sync`.",
                                                        fmt::join(ports, ", "), proxy_port, slug()));
    return DoctorCheck::ok(kHookUrls, fmt::format("{} hook URLs point at 127.0.0.1:{}", urls.size(), proxy_port));
}

}  // namespace hooks

namespace marketplace {

// The error is logged here and the caller sees only an empty optional, so the hook check is
// dropped without a report line. check_org_marketplace reads the sidecar itself because it has to
// show that error.
std::optional<std::vector<std::string>> recorded_marketplaces(const fs::path& plugins) {
    auto owned = integration::claude_code_cli::marketplace::read_sidecar(plugins);
    if (!owned) {
        LOG_WARN(kTarget, "cannot read the claude-code marketplace sidecar; skipping the hook-url check",
                 {"error", owned.error().text()});
        return std::nullopt;
    }
    return std::move(owned->marketplaces);
}

// Gives at most one warning for each marketplace, naming every plugin whose package tool is not on
// the path. Plugins without a package.json or a lock file need no tool here and are skipped.
std::vector<DoctorCheck> check_node_tools(const fs::path& plugins, const std::vector<std::string>& marketplaces,
                                          const platform::Environment& env) {
    std::vector<DoctorCheck> out;
    for (const auto& id : marketplaces) {
        std::vector<fs::path> folders;
        std::error_code ec;
        const auto root = integration::claude_code_cli::marketplace_dir(plugins, id) / "plugins";
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) folders.push_back(it->path());
        // An error while opening or walking the folder skips this marketplace altogether, even if
        // some entries were already gathered.
        if (ec) continue;
        std::ranges::sort(folders);
        std::vector<std::string> additions;
        for (const auto& folder : folders) {
            std::error_code exists;
            if (!fs::exists(folder / "package.json", exists)) continue;
            const auto lock = ostrel::sync::apply::node_deps::find_lock_file(folder);
            if (!lock) continue;
            // The lock file's name decides the tool: "bun.lock" needs bun, and any name without
            // the "bun." prefix, such as "package-lock.json", needs npm.
            const std::string tool = lock->starts_with("bun.") ? "bun" : "npm";
            if (!sysproc::find_on_path(tool, env))
                additions.push_back(fmt::format("{} needs {} for its {}", folder.filename().string(), tool, *lock));
        }
        if (!additions.empty())
            out.push_back(DoctorCheck::warn(kMarketplace, fmt::format("{}: Node packages cannot be installed — {} — "
                                                                      "install the tool and re-run sync",
                                                                      id, fmt::join(additions, ", "))));
    }
    return out;
}

// Tests what the marketplaces depend on in order: the CLI, the plugins folder, a readable sidecar
// and at least one recorded marketplace. Only then are the marketplace and Node tool lines
// gathered and folded into the single line returned.
DoctorCheck check_org_marketplace(const platform::Environment& env) {
    if (!integration::claude_code_cli::is_installed(env))
        return DoctorCheck::warn(kMarketplace, fmt::format("the Claude Code CLI is not installed, so `{} sync` skips the "
                                                           "org marketplaces — install it (npm i -g "
                                                           "@anthropic-ai/claude-code) and re-run sync",
                                                           slug()));
    const auto plugins = integration::claude_code_cli::plugins_dir(env);
    if (!plugins)
        return DoctorCheck::fail(kMarketplace, "no home directory resolvable, so ~/.claude/plugins has no location");
    const auto owned = integration::claude_code_cli::marketplace::read_sidecar(*plugins);
    if (!owned)
        return DoctorCheck::fail(kMarketplace, fmt::format("cannot read the marketplace sidecar: {}", owned.error().text()));
    if (owned->marketplaces.empty())
        return DoctorCheck::warn(kMarketplace, fmt::format("no marketplace recorded under {} — run `{} sync`",
                                                           plugins->string(), slug()));
    auto lines = integration::claude_code_cli::marketplace::check_org_marketplaces(*plugins, slug(), owned->marketplaces);
    std::ranges::move(check_node_tools(*plugins, owned->marketplaces, env), std::back_inserter(lines));
    // A lone line is returned unchanged and keeps its own name; several are merged under the
    // marketplace name.
    if (lines.size() == 1) return lines.front();
    auto worst = CheckStatus::Ok;
    std::vector<std::string> details;
    for (const auto& line : lines) {
        // std::max works because CheckStatus is ordered from Ok to Fail. Lines with Ok, Warn and
        // Ok merge to Warn, and a single Fail makes the whole line Fail.
        worst = std::max(worst, line.status);
        details.push_back(line.detail);
    }
    return DoctorCheck{kMarketplace, fmt::format("{}", fmt::join(details, "; ")), worst};
}

}  // namespace marketplace

}  // namespace ostrel::cli::doctor
