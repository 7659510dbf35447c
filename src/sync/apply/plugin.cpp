/*
 * Brings the plugin folders under a target root in line with a list of manifest entries.
 * reconcile_plugins splits the entries into unchanged and changed by their stamps, stages the
 * changed ones several at a time, then walks the whole list in order: changed plugins go through
 * promote_plugin, unchanged ones straight to finish, and record_result gathers both into one
 * ApplyOutcome. Folders that are not listed are deleted last. Stamps link one run to the next: a
 * stamp is removed before its folder is swapped and written after the last step, so a plugin that
 * failed between the two is staged again.
 */
#include "sync/apply/plugin.hpp"

#include <dirent.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "fsutil/files.hpp"
#include "host_sync.hpp"
#include "obs/event.hpp"
#include "obs/span.hpp"
#include "sync/apply/stage.hpp"
#include "sync/apply/swap.hpp"
#include "tasks/blocking.hpp"
#include "tasks/bounded.hpp"

namespace ostrel::sync::apply::plugin {

namespace {

constexpr std::string_view kSyncTarget = "nimbrel_ostrel::sync";
constexpr std::string_view kPluginTarget = "nimbrel_ostrel::sync::apply::plugin";
constexpr std::string_view kNodeTarget = "nimbrel_ostrel::sync::node";
// Limits staging only; promotion runs one plugin at a time.
constexpr std::size_t kPluginsInFlight = 4;

ApplyError io_failure(std::string context, io::Error source) {
    return ApplyError{ApplyError::Io{std::move(context), std::move(source)}};
}

// A stamp that does not exist counts as removed, which is the normal case for a plugin installed
// for the first time.
std::expected<void, ApplyError> remove_stamp(const fs::path& metadata, std::string_view plugin_id) {
    const auto path = stamp_path(metadata, plugin_id);
    if (auto removed = fsutil::remove_file_if_exists(path); !removed)
        return std::unexpected(io_failure(fmt::format("remove {}", path.string()), std::move(removed).error()));
    return {};
}

// Equal by components; a trailing separator names the same folder.
bool same_root(const fs::path& a, const fs::path& b) { return (a / "").lexically_normal() == (b / "").lexically_normal(); }

// Anything malformed gives nullopt, which read_unchanged_stamp treats as no stamp, so a damaged
// file costs a new staging and not an error. A missing "mcp_servers" is accepted as an empty list,
// but one of the wrong type is not.
std::optional<PluginStamp> parse_stamp(std::string_view text) {
    const auto parsed = json::parse(text, json::kLastWinsEverywhere);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& value = *parsed;
    const auto sha = value.find("sha256");
    const auto root = value.find("root");
    if (sha == value.end() || root == value.end() || !sha->is_string() || !root->is_string()) return std::nullopt;
    PluginStamp stamp{sha->get<std::string>(), root->get<std::string>(), {}};
    if (const auto servers = value.find("mcp_servers"); servers != value.end()) {
        if (!servers->is_array()) return std::nullopt;
        for (const auto& name : *servers) {
            if (!name.is_string()) return std::nullopt;
            stamp.mcp_servers.push_back(name.get<std::string>());
        }
    }
    return stamp;
}

// Without a cancel token the run cannot be cancelled.
bool cancelled(const ReconcileContext& context) { return context.cancel && context.cancel->is_cancelled(); }

// The "mcpServers" names of a ".mcp.json" in document order, or why they cannot be read.
std::expected<std::vector<std::string>, std::string> bundled_names(std::string_view text) {
    const auto value = json::parse(text, json::kLastWinsEverywhere);
    if (!value) return std::unexpected(value.error().text());
    if (!value->is_object()) return std::unexpected("expected a JSON object");
    std::vector<std::string> names;
    const auto servers = value->find("mcpServers");
    // An absent or null "mcpServers" means no servers and is not an error; an array or a string
    // is. {"mcpServers":{"a":{},"b":{}}} gives "a" and "b".
    if (servers == value->end() || servers->is_null()) return names;
    if (!servers->is_object()) return std::unexpected(R"("mcpServers" is not an object)");
    for (const auto& [name, _] : servers->items()) names.push_back(name);
    return names;
}

}  // namespace

bool is_safe_plugin_id(std::string_view id) {
    // A NUL would end the name early at the system call, so "x\0y" would be folder "x".
    const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
    // The id becomes a single folder name, so separators are refused, and ".." anywhere, even in
    // "a..b". A leading dot is refused as well: remove_stale skips such names and would never
    // clean the folder up.
    return !id.empty() && id.find("..") == std::string_view::npos && id.find('/') == std::string_view::npos &&
           id.find('\\') == std::string_view::npos && !id.starts_with('.') && std::ranges::none_of(id, control);
}

// Compares without hyphens and ASCII case and accepts one id as a prefix of the other. "1A2B-3C4D"
// becomes "1a2b3c4d" and matches "1a2b3c4d-5e6f". Below 8 remaining characters nothing matches,
// not even two equal ids, so an empty id matches no organisation.
bool org_ids_match(std::string_view a, std::string_view b) {
    const auto normal = [](std::string_view id) {
        std::string out;
        for (const char c : id)
            if (c != '-') out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        return out;
    };
    auto shorter = normal(a);
    auto longer = normal(b);
    if (shorter.size() > longer.size()) std::swap(shorter, longer);
    return shorter.size() >= 8 && longer.starts_with(shorter);
}

// The id goes into the path unchecked; reconcile_plugins runs is_safe_plugin_id on the listed ids
// before it gets here.
fs::path stamp_path(const fs::path& metadata, std::string_view plugin_id) {
    return metadata / "plugin-stamps" / (std::string(plugin_id) + ".json");
}

std::optional<PluginStamp> read_unchanged_stamp(const fs::path& metadata, const fs::path& target_root,
                                                const manifest::PluginEntry& plugin) {
    std::error_code ec;
    // A stamp without its folder proves nothing: if the folder was deleted by hand, the plugin has
    // to be staged again.
    if (!fs::is_directory(target_root / plugin.id.str(), ec)) return std::nullopt;
    auto text = fsutil::read_to_string_if_exists(stamp_path(metadata, plugin.id.str()));
    if (!text || !*text) return std::nullopt;
    auto stamp = parse_stamp(**text);
    // The root is compared too, because the stamps live in the metadata folder: after a move to
    // another target root, an old stamp must not vouch for a folder there.
    if (!stamp || stamp->sha256 != plugin.sha256.str() || !same_root(fs::path(stamp->root), target_root))
        return std::nullopt;
    return stamp;
}

std::expected<void, ApplyError> write_stamp(const fs::path& metadata, const manifest::PluginEntry& plugin,
                                            const PluginStamp& stamp) {
    const auto path = stamp_path(metadata, plugin.id.str());
    std::error_code ec;
    // An existing folder is no error here; ec is set only when the folder could not be made.
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(io_failure(fmt::format("create {}", path.parent_path().string()), io::os_error(ec.value())));
    std::string text;
    // Building and dumping the JSON can throw; the exception is turned into an ApplyError here,
    // because callers check only the returned value.
    try {
        json::Value value = json::Value::object();
        value["sha256"] = stamp.sha256;
        value["root"] = stamp.root;
        value["mcp_servers"] = stamp.mcp_servers;
        text = value.dump();
    } catch (const std::exception& error) {
        return std::unexpected(
            ApplyError{ApplyError::Serialize{fmt::format("sync stamp for {}", plugin.id.str()), error.what()}});
    }
    if (auto written = fsutil::write_file_atomic(path, text); !written)
        return std::unexpected(io_failure(fmt::format("write {}", path.string()), std::move(written).error()));
    return {};
}

// Sets the two fields "hooks" and "installationPreference" and keeps the others. A missing,
// unparsable or non-object file is a state that record_result reports later, while failing to read
// or write the file is an error that ends the run.
std::expected<PluginJsonState, ApplyError> rewrite_plugin_json(const fs::path& installed) {
    std::optional<fs::path> path;
    // The dotted folder wins when both exist, and the other one is then left alone.
    for (const auto* folder : {".claude-plugin", "claude-plugin"}) {
        std::error_code ec;
        if (fs::is_regular_file(installed / folder / "plugin.json", ec)) {
            path = installed / folder / "plugin.json";
            break;
        }
    }
    if (!path) return PluginJsonState{PluginJsonState::Kind::Missing, {}};
    auto text = fsutil::read_to_string_if_exists(*path);
    if (!text || !*text) {
        // An empty result without an error means the file went away after the check above; it gets
        // an error of its own so that the message has a cause.
        auto error = text ? io::error(io::ErrorKind::NotFound, "file vanished") : std::move(text).error();
        return std::unexpected(io_failure(fmt::format("read {}", path->string()), std::move(error)));
    }
    auto parsed = json::parse(**text, json::kLastWinsEverywhere);
    if (!parsed)
        return PluginJsonState{PluginJsonState::Kind::Unreadable,
                               fmt::format("{} is not valid JSON: {}", path->string(), parsed.error().text())};
    auto& value = *parsed;
    if (!value.is_object())
        return PluginJsonState{PluginJsonState::Kind::Unreadable, fmt::format("{} is not a JSON object", path->string())};
    const auto hooks = value.find("hooks");
    const auto preference = value.find("installationPreference");
    // finish also runs for unchanged plugins, so without this early return the file would be
    // rewritten on every sync. Both values have to match; one alone leads to a rewrite.
    if (hooks != value.end() && *hooks == "./hooks/hooks.json" && preference != value.end() && *preference == "required")
        return PluginJsonState{};
    value["hooks"] = "./hooks/hooks.json";
    value["installationPreference"] = "required";
    std::string out;
    try {
        out = value.dump(2);
    } catch (const std::exception& error) {
        return std::unexpected(ApplyError{ApplyError::Serialize{"plugin.json", error.what()}});
    }
    if (auto written = fsutil::write_file_atomic(*path, out); !written)
        return std::unexpected(io_failure(fmt::format("write {}", path->string()), std::move(written).error()));
    // The file is compared with the intended text after the write, so a successful return means
    // more than that the write call succeeded.
    if (auto verified = fsutil::verify_written(*path, out); !verified)
        return std::unexpected(io_failure(fmt::format("verify {}", path->string()), std::move(verified).error()));
    return PluginJsonState{};
}

// Reads the server names first and deletes the file afterwards, because the names cannot be had
// from the folder once it is gone.
std::expected<BundledMcp, ApplyError> strip_mcp_file(const fs::path& folder) {
    const auto path = folder / ".mcp.json";
    auto text = fsutil::read_to_string_if_exists(path);
    // Text that is not UTF-8 is as unreadable as text that is not JSON; only a failure to read
    // the file at all fails.
    if (!text && text.error().kind != io::ErrorKind::InvalidData)
        return std::unexpected(io_failure(fmt::format("read {}", path.string()), std::move(text).error()));
    // No file: no servers and nothing to report, unlike a file that cannot be understood.
    if (text && !*text) return BundledMcp{};
    auto names = text ? bundled_names(**text) : std::unexpected(text.error().text());
    // Runs whether or not the names could be read; the reason for unreadable text travels back in
    // the result instead of stopping here.
    if (auto removed = fsutil::remove_file_if_exists(path); !removed)
        return std::unexpected(io_failure(fmt::format("strip bundled {}", path.string()), std::move(removed).error()));
    if (!names) return BundledMcp{{}, std::move(names.error())};
    return BundledMcp{std::move(*names), std::nullopt};
}

void forget_hook_tokens(auth::plugin_oauth::token::HookTokenCache& cache, std::string_view plugin_id) {
    auth::plugin_oauth::token::forget_plugin_tokens(cache, plugin_id);
}

// Folds one plugin's result into the totals. It takes the result by value and moves parts out of
// it, while plugin_id is copied each time because the log lines and warnings further down still
// need it.
void record_result(ApplyOutcome& outcome, PluginResult result) {
    // Added for each result, kept plugins included, since finish writes their hook file again too.
    outcome.receipts.push_back(std::move(result.hook_file));
    if (result.node_warning) {
        outcome.warnings.push_back(host_sync::warning(
            host_sync::HostWarningKind::NodePackages, host_sync::PluginTarget::org_plugins(),
            fmt::format("plugin {}: Node packages not installed — {}", result.plugin_id, *result.node_warning)));
    }
    // A kept plugin enters neither list, so these two name only the folders that were swapped in
    // during this run.
    if (result.kind == PluginResult::Kind::Installed) outcome.installed_plugins.push_back(result.plugin_id);
    if (result.kind == PluginResult::Kind::Updated) outcome.updated_plugins.push_back(result.plugin_id);
    if (!result.mcp_servers.empty()) outcome.plugin_mcp_servers.emplace_back(result.plugin_id, std::move(result.mcp_servers));
    if (result.plugin_json.kind == PluginJsonState::Kind::Missing) {
        LOG_WARN(kPluginTarget, "synced plugin is missing claude-plugin/plugin.json — Claude Desktop will skip it",
                 {"plugin_id", result.plugin_id});
        outcome.malformed_plugins.push_back(result.plugin_id);
    } else if (result.plugin_json.kind == PluginJsonState::Kind::Unreadable) {
        LOG_WARN(kPluginTarget, "synced plugin.json cannot be read; delivered verbatim and reported",
                 {"plugin_id", result.plugin_id}, {"detail", result.plugin_json.detail});
        outcome.malformed_plugins.push_back(result.plugin_id);
    }
    if (result.mcp_unreadable) {
        LOG_WARN(kPluginTarget, "synced plugin's .mcp.json cannot be read; removed, its MCP servers are unknown",
                 {"plugin_id", result.plugin_id}, {"detail", *result.mcp_unreadable});
        outcome.warnings.push_back(host_sync::warning(
            host_sync::HostWarningKind::Manifest, host_sync::PluginTarget::org_plugins(),
            fmt::format("plugin {}: .mcp.json is not valid JSON ({}); it was removed and the plugin's MCP servers are "
                        "unknown",
                        result.plugin_id, *result.mcp_unreadable)));
    }
}

// Runs the blocking install away from the coroutine's thread of control and turns a failed one
// into warning text, so missing Node packages do not fail the plugin.
boost::asio::awaitable<std::expected<std::optional<std::string>, ApplyError>> node_step(const ReconcileContext& context,
                                                                                       std::string plugin_id,
                                                                                       fs::path folder) {
    auto options = context.node;
    // The folder and options are captured by value, so the work does not depend on this frame's
    // variables.
    auto work = [folder, options] { return node_deps::install(folder, options); };
    auto outcome = co_await tasks::run_blocking(context.blocking, std::move(work));
    using Kind = node_deps::NodeInstallOutcome::Kind;
    if (outcome.kind == Kind::Installed) {
        LOG_INFO(kNodeTarget, "installed the plugin's Node packages from its lockfile", {"plugin_id", plugin_id},
                 {"tool", outcome.tool});
    }
    if (outcome.kind == Kind::NotInstalled) co_return std::optional<std::string>(std::move(outcome.warning));
    co_return std::optional<std::string>{};
}

namespace {

// The hook file, "plugin.json" and the Node packages of an installed folder, in this order.
boost::asio::awaitable<std::expected<PluginResult, ApplyError>> finish(const ReconcileContext& context,
                                                                       const manifest::PluginEntry& plugin,
                                                                       const std::vector<manifest::HookEntry>& payload_hooks,
                                                                       const fs::path& installed, PluginResult result) {
    // Works on the folder in its final place. The first failing step returns its error and the
    // later ones are skipped; for a newly promoted plugin that also means no stamp is written.
    auto receipt = hooks::write_hook_file(context.loopback, plugin, installed, payload_hooks);
    if (!receipt) co_return std::unexpected(std::move(receipt).error());
    result.hook_file = std::move(*receipt);
    auto state = rewrite_plugin_json(installed);
    if (!state) co_return std::unexpected(std::move(state).error());
    result.plugin_json = std::move(*state);
    auto node = co_await node_step(context, plugin.id.str(), installed);
    if (!node) co_return std::unexpected(std::move(node).error());
    result.node_warning = std::move(*node);
    co_return result;
}

}  // namespace

boost::asio::awaitable<std::expected<PluginResult, ApplyError>> promote_plugin(
    const ReconcileContext& context, const manifest::PluginEntry& plugin,
    const std::vector<manifest::HookEntry>& payload_hooks) {
    const std::string& id = plugin.id.str();
    // Asked before the first change on disk, so a refusal leaves the old folder and its stamp as
    // they were.
    if (context.publish_check) {
        if (auto checked = context.publish_check(); !checked) co_return std::unexpected(std::move(checked).error());
    }
    // From here until write_stamp the plugin has no stamp. Were the old one kept, a failure after
    // the swap could leave a stamp that does not describe the folder.
    if (auto removed = remove_stamp(context.metadata_dir, id); !removed)
        co_return std::unexpected(std::move(removed).error());
    // Stripped while still staged: host apps never see a managed plugin's own servers, and a
    // file that does not parse goes as well instead of failing every sync on this plugin.
    const auto staged = context.staging_dir / id;
    auto bundled = strip_mcp_file(staged);
    if (!bundled) co_return std::unexpected(std::move(bundled).error());
    const auto installed = context.target_root / id;
    auto replaced = swap::promote_staged(staged, installed, id);
    if (!replaced) co_return std::unexpected(std::move(replaced).error());
    PluginResult result;
    // promote_staged answers whether a folder was already there and got replaced.
    result.kind = *replaced ? PluginResult::Kind::Updated : PluginResult::Kind::Installed;
    result.plugin_id = id;
    // Copied, not moved, because the same names go into the stamp below. The stamp is their only
    // record once .mcp.json is gone, and reconcile_plugins reads them from there while the plugin
    // is unchanged.
    result.mcp_servers = bundled->names;
    result.mcp_unreadable = std::move(bundled->unreadable);
    auto finished = co_await finish(context, plugin, payload_hooks, installed, std::move(result));
    if (!finished) co_return std::unexpected(std::move(finished).error());
    // Written last, after the hook file, plugin.json and the Node step. A Node warning does not
    // hold it back, since unchanged plugins go through node_step again on the next run.
    if (auto stamped = write_stamp(context.metadata_dir, plugin,
                                   PluginStamp{plugin.sha256.str(), context.target_root.string(), std::move(bundled->names)});
        !stamped) {
        co_return std::unexpected(std::move(stamped).error());
    }
    co_return std::move(*finished);
}

std::expected<std::vector<std::string>, ApplyError> remove_stale(const ReconcileContext& context,
                                                                 const std::vector<manifest::PluginEntry>& plugins) {
    // Compared by exact name. An empty plugin list therefore removes every real folder in the root
    // whose name has no leading dot.
    std::set<std::string, std::less<>> listed;
    for (const auto& plugin : plugins) listed.insert(plugin.id.str());
    const auto enumerate_failed = [&](std::error_code ec) {
        return std::unexpected(io_failure(fmt::format("enumerate {}", context.target_root.string()), io::os_error(ec.value())));
    };
    std::vector<std::string> removed;
    std::error_code ec;
    fs::directory_iterator entries(context.target_root, ec);
    if (ec) return enumerate_failed(ec);
    for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return enumerate_failed(ec);
        const auto name = it->path().filename().string();
        if (name.starts_with('.') || listed.contains(name)) continue;
        // A link is never followed: only a real folder counts as a plugin.
        const auto status = it->symlink_status(ec);
        if (ec) return enumerate_failed(ec);
        if (!fs::is_directory(status)) continue;
        // Plain files and links were passed over above, so only whole folders are deleted. The
        // first failure ends the pass, and folders deleted before it stay deleted.
        fs::remove_all(it->path(), ec);
        if (ec) return std::unexpected(io_failure(fmt::format("remove stale {}", name), io::os_error(ec.value())));
        removed.push_back(name);
    }
    // When increment fails, the iterator becomes the end iterator and the loop stops before its
    // own check, so the error has to be picked up here. Otherwise a listing cut short would pass
    // for a complete one.
    if (ec) return enumerate_failed(ec);
    // Folders go before their stamps. If the run stops in between, the stamp left behind does no
    // harm, because read_unchanged_stamp requires the folder.
    for (const auto& name : removed) {
        if (auto gone = remove_stamp(context.metadata_dir, name); !gone) return std::unexpected(std::move(gone).error());
        if (context.hook_tokens) forget_hook_tokens(*context.hook_tokens, name);
    }
    return removed;
}

boost::asio::awaitable<std::expected<Reconciled, ApplyError>> reconcile_plugins(
    const ReconcileContext& context, const std::vector<manifest::PluginEntry>& plugins,
    const std::vector<manifest::HookEntry>& payload_hooks) {
    // All ids are checked before anything is written, as they become path components below; one
    // bad id stops the run with nothing changed.
    for (const auto& plugin : plugins) {
        if (!is_safe_plugin_id(plugin.id.str()))
            co_return std::unexpected(ApplyError{ApplyError::UnsafePluginId{plugin.id.str()}});
    }
    std::map<std::string, PluginStamp, std::less<>> unchanged;
    // Holds pointers into the caller's list, which has to stay alive and unmodified until this
    // coroutine ends.
    std::vector<const manifest::PluginEntry*> changed;
    for (const auto& plugin : plugins) {
        if (auto stamp = read_unchanged_stamp(context.metadata_dir, context.target_root, plugin))
            unchanged.emplace(plugin.id.str(), std::move(*stamp));
        else changed.push_back(&plugin);
    }
    LOG_INFO(kSyncTarget, "plugins compared against their installed stamps", {"unchanged", unchanged.size()},
             {"changed", changed.size()});

    std::uint64_t staged_count = 0;
    // Captures this frame by reference, so the staging run has to be awaited to its end before the
    // frame goes away, as it is below.
    const auto stage_one = [&](std::size_t i) -> boost::asio::awaitable<std::expected<stage::StagedPlugin, ApplyError>> {
        const auto& plugin = *changed[i];
        const auto staging = context.staging_dir / plugin.id.str();
        const auto installed = context.target_root / plugin.id.str();
        auto staged = co_await stage::stage_plugin(context.source, plugin, staging, installed, context.blocking);
        co_return staged;
    };
    // The position counts finished plugins on top of the unchanged ones and ignores the index:
    // with 10 plugins of which 7 are unchanged, the first to finish reports 8 of 10, whichever it
    // is.
    const auto staged = [&](std::size_t, stage::StagedPlugin& done) {
        ++staged_count;
        if (context.progress)
            context.progress(SyncProgress{"plugins", done.plugin_id, unchanged.size() + staged_count, plugins.size()});
    };
    auto staging = tasks::run_bounded<stage::StagedPlugin, ApplyError>(changed.size(), kPluginsInFlight, stage_one,
                                                                       staged, context.cancel);
    auto ended = co_await std::move(staging);
    // Staging finishes as a whole before the first promotion, so a failure or cancellation up to
    // here leaves the installed folders as they were, and the count is 0.
    if (!ended) co_return std::unexpected(std::move(ended).error());
    if (*ended == tasks::BoundedEnd::Cancelled) co_return Reconciled{Cancelled{0}};

    ApplyOutcome outcome;
    std::uint64_t walked = 0;
    // One plugin at a time and in manifest order, which is also the order of the lists in the
    // outcome.
    for (const auto& plugin : plugins) {
        if (cancelled(context)) co_return Reconciled{Cancelled{walked}};
        std::expected<PluginResult, ApplyError> result;
        // An unchanged folder is not swapped, but finish still runs on it: the hook file depends
        // on payload_hooks and the loopback settings, which the stamp does not cover, and a Node
        // install that failed earlier gets another try.
        if (const auto found = unchanged.find(plugin.id.str()); found != unchanged.end()) {
            PluginResult kept;
            kept.kind = PluginResult::Kind::Kept;
            kept.plugin_id = plugin.id.str();
            kept.mcp_servers = found->second.mcp_servers;
            const auto installed = context.target_root / plugin.id.str();
            result = co_await finish(context, plugin, payload_hooks, installed, std::move(kept));
        } else {
            obs::Span span(kPluginTarget, "promote_plugin");
            result = co_await promote_plugin(context, plugin, payload_hooks);
            span.close({{"plugin_id", plugin.id.str()}});
        }
        // Plugins handled before the error stay installed and stamped, so the next run finds them
        // unchanged and goes on from there.
        if (!result) co_return std::unexpected(std::move(result).error());
        record_result(outcome, std::move(*result));
        ++walked;
    }
    // Checked once more because the walk's last check came before its last plugin, and deleting
    // folders should not start after a cancellation.
    if (cancelled(context)) co_return Reconciled{Cancelled{walked}};
    auto removed = remove_stale(context, plugins);
    if (!removed) co_return std::unexpected(std::move(removed).error());
    outcome.removed_plugins = std::move(*removed);
    co_return Reconciled{std::move(outcome)};
}

}  // namespace ostrel::sync::apply::plugin
