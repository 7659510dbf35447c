// What a sync gives OpenCode, all under its config folder: managed skills, managed MCP servers
// in opencode.json, the hook plugin "plugins/nimbrel-hooks.js", the rules block of AGENTS.md,
// agents, plugin scripts and themes from plugin content, OpenCode defaults in opencode.json and
// the theme choice in cli.json. The files taken from plugin content are listed in the ledger
// ".nimbrel-owned.json", so a later sync removes those the manifest dropped and a clear removes
// them all, never a file the user put beside them.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host_sync.hpp"
#include "platform/environment.hpp"
#include "sync/apply_context.hpp"
#include "sync/apply_error.hpp"
#include "sync/manifest.hpp"

namespace ostrel::integration::opencode::managed_resources {

using IntegrationError = sync::ApplyError;

inline constexpr std::string_view kLedgerName = ".nimbrel-owned.json";
inline constexpr std::string_view kHookScript = "plugins/nimbrel-hooks.js";
// Where older releases put the hook plugin; removed whenever the current one is written or not.
inline constexpr std::string_view kLegacyHookScript = "plugin/nimbrel-hooks.js";
// OpenCode's limit for the rules block of AGENTS.md, in characters.
inline constexpr std::size_t kRulesBudget = 24000;

// The desired files of one emit: relative path ("/" separators) to bytes, ordered by path.
using OwnedFiles = std::map<std::string, std::string, std::less<>>;

// Not empty, and every "/"-separated component a plain name: no root, no empty, "." or ".."
// component, no "\" or ":".
bool is_safe_relative_path(std::string_view path);

// Removes the ledger's files that `desired` no longer holds (safe paths only), writes the
// desired files whose bytes differ (read back after the write), then rewrites the ledger, or
// removes it when `desired` is empty. A desired path where a file the ledger does not list
// already is (the user's) is left out, that file untouched; those paths are yielded. Errors: Io
// "read <ledger>", Serialize <ledger> for a ledger that is not one, Io "remove <path>",
// UnsafePath for a desired path, Io "create <folder>", "write <path>", "verify <path>".
std::expected<std::vector<std::string>, IntegrationError> sync_owned_files(const std::filesystem::path& root,
                                                                          const OwnedFiles& desired);

// Replaces the managed block of "<root>/AGENTS.md" with the block for `rules` (none: removes
// it); writes only when the text changes and removes a file left empty. Errors: Io "read
// <path>", "create <folder>", "write <path>", "remove <path>".
std::expected<void, IntegrationError> update_agents_md(const std::filesystem::path& root,
                                                       std::span<const sync::manifest::RuleEntry> rules);

// The emit, in order: skills, MCP servers (none while an administrator's config defines the
// provider), hook plugin, AGENTS.md, plugin content, owned files, OpenCode defaults (what they
// replace or add is kept in the replaced-values record beside opencode.json; a default the
// manifest dropped is taken back; no other key is touched), cli.json theme (only where the user
// has none; recorded the same way). A file the emit creates is recorded as its own. A failing step ends
// it and keeps what earlier steps wrote; per-file problems of plugin content and an over-long
// rules block are the returned "manifest" warnings.
std::expected<std::vector<host_sync::HostWarning>, IntegrationError> apply(const sync::ApplyContext& context,
                                                                          const platform::Environment& env = {});

// Removes the managed skills, the AGENTS.md block, every owned file with the ledger, the OpenCode
// defaults and the cli.json theme the sync set (a value the user had before is put back, one
// they changed since stays) and both hook plugin files; opencode.json and cli.json go when the
// sync created them and nothing is left in them. The MCP entries are the caller's (the
// emitter's clear, or the profile removal, which strips them itself).
std::expected<void, IntegrationError> clear(const platform::Environment& env = {});

}  // namespace ostrel::integration::opencode::managed_resources
