/*
 * Builds a plugin's hooks.json in memory, writes it, checks it on disk and returns its path and
 * digest. Hooks are grouped by event name and added in three steps: gateway events, comms-drain
 * commands, included manifest hooks. The later steps append to the lists the first one set, so
 * their order matters. A failing step returns at once with an error naming its stage, and the file
 * is not touched until its whole text exists.
 */
#include "sync/apply/hooks.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "digest.hpp"
#include "fsutil/files.hpp"
#include "integration/claude_code_cli/bundle.hpp"
#include "obs/event.hpp"
#include "proxy/scoped_token.hpp"
#include "proxy/secret.hpp"
#include "shell_quote.hpp"
#include "sync/apply/loopback.hpp"

namespace ostrel::sync::apply::hooks {

namespace {

namespace bundle = integration::claude_code_cli::bundle;

constexpr std::string_view kTarget = "nimbrel_ostrel::sync::apply::hooks";
// Used for the gateway's HTTP hooks and the comms-drain commands; an included manifest hook brings
// its own timeout.
constexpr std::uint32_t kTimeout = 10;
constexpr std::array<std::string_view, 13> kGatewayEvents = {
    "PreToolUse",   "PostToolUse",   "PostToolUseFailure", "SessionStart",  "SessionEnd",
    "UserPromptSubmit", "Stop",      "SubagentStart",      "SubagentStop",  "Notification",
    "TaskCompleted", "TeammateIdle", "PermissionRequest",
};

ApplyError io_failure(std::string context, io::Error source) {
    return ApplyError{ApplyError::Io{std::move(context), std::move(source)}};
}

}  // namespace

std::expected<FileReceipt, ApplyError> write_hook_file(const LoopbackHooks& loopback, const manifest::PluginEntry& plugin,
                                                       const std::filesystem::path& installed,
                                                       const std::vector<manifest::HookEntry>& payload_hooks) {
    const std::string& id = plugin.id.str();
    const auto folder = installed / "hooks";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(io_failure(fmt::format("create {}", folder.string()), io::os_error(ec.value())));

    // Stays empty when nothing is selected, yet is still written below, so entries from an earlier
    // pass do not linger.
    bundle::HooksFile file;
    const auto& selection = plugin.hooks;
    // The secret is loaded or minted only when there are hooks to write. Comms alone does not get
    // in here, as its commands are added only under governance.
    if (selection.governance || !selection.include.empty()) {
        auto secret = loopback.secret ? std::expected<std::string, io::Error>(*loopback.secret)
                                      : proxy::secret::load_or_mint(loopback.env);
        if (!secret) {
            return std::unexpected(
                io_failure(fmt::format("loopback secret for hooks.json ({})", id), std::move(secret).error()));
        }
        // The token is derived from the secret and the plugin id, so the file carries the derived
        // token and not the secret itself.
        const auto bearer = "Bearer " + proxy::scoped_token::hook_token(*secret, id);
        const auto base = fmt::format("http://127.0.0.1:{}", loopback.port);
        if (selection.governance) {
            for (const auto event : kGatewayEvents) {
                // PreToolUse alone goes to the governance URL, with async left unset. The other
                // twelve events go to the tracking URL with async set to true.
                const bool governs = event == "PreToolUse";
                bundle::HttpHook http{
                    .url = governs ? loopback::governance_url(base, id) : loopback::tracking_url(base, id),
                    .headers = {{"Authorization", bearer}},
                    .allowed_env_vars = {},
                    .timeout = kTimeout,
                    .async = governs ? std::nullopt : std::optional<bool>(true),
                    .event = std::nullopt,
                };
                // This assigns the event's list where the later steps use push_back, so running it
                // after them would drop their entries.
                file.hooks[std::string(event)] = {loopback::wildcard_matcher({std::move(http)})};
            }
            if (selection.comms && loopback.executable) {
                const auto command = shell_quote::single_quoted(loopback.executable->native()) + " comms-drain";
                file.hooks["UserPromptSubmit"].push_back(
                    loopback::wildcard_matcher(loopback::command_hook(command, "UserPromptSubmit", std::nullopt, kTimeout)));
                file.hooks["Stop"].push_back(
                    loopback::wildcard_matcher(loopback::command_hook(command, "Stop", true, kTimeout)));
            }
        }
        // Hooks are added in the order of the include list, after any gateway entry for the same
        // event. An include on "Stop" with governance and comms on comes third there, behind the
        // tracking hook and the drain command.
        for (const auto& wanted : selection.include) {
            const auto found = std::find_if(payload_hooks.begin(), payload_hooks.end(),
                                            [&](const manifest::HookEntry& hook) { return hook.id.str() == wanted; });
            if (found == payload_hooks.end()) {
                LOG_WARN(kTarget, "plugin references a hook that is not in the manifest; skipping", {"plugin_id", id},
                         {"hook_id", wanted});
                continue;
            }
            const std::string event(manifest::text(found->event));
            auto entry = loopback::command_hook(found->command, event,
                                                found->is_async ? std::optional<bool>(true) : std::nullopt, found->timeout);
            // An empty matcher is written as "*". A hook that is not async gets no async value at
            // all, rather than false.
            file.hooks[event].push_back({found->matcher.empty() ? "*" : found->matcher, {std::move(entry)}});
        }
    }

    std::string text;
    // Exceptions from the conversion or the dump are turned into an ApplyError here, so they do
    // not leave the function.
    try {
        json::Value value;
        to_json(value, file);
        text = value.dump(2);
    } catch (const std::exception& error) {
        return std::unexpected(ApplyError{ApplyError::Serialize{fmt::format("hooks.json for {}", id), error.what()}});
    }
    const auto path = folder / "hooks.json";
    // Rewritten on every pass; an unchanged file is left alone.
    if (auto written = fsutil::write_private_file_if_changed(path, text); !written)
        return std::unexpected(io_failure(fmt::format("write {}", path.string()), std::move(written).error()));
    // Runs even when the write found the file unchanged, so each receipt stands for content
    // checked in this pass.
    if (auto verified = fsutil::verify_written(path, text); !verified)
        return std::unexpected(io_failure(fmt::format("verify {}", path.string()), std::move(verified).error()));
    // The digest is taken from the text in memory, which is why the check against the file has to
    // come first.
    return FileReceipt{path, sha256_hex(text)};
}

}  // namespace ostrel::sync::apply::hooks
