// The program's entries in the user configuration of Codex ("config.toml" in the Codex home)
// and OpenCode ("opencode.json"): the managed marketplace and plugin (Codex) and one MCP entry
// per managed server, pointing at the local proxy with the host's bearer token. Each writer
// takes back exactly the entries its MCP sidecar recorded last time, adds the current ones,
// and rewrites the file only when its content changes, so every foreign value survives.
//
// The files hold a bearer token while they list a server: a new one is created private (0600),
// an existing one keeps its owner and loses its group and other permissions until the last
// server is taken out, which puts the user's mode back (integration::reapply::write_host_file).
// The sidecar is written before the host file with the old and new slugs together, and after
// it with the new ones only, so a failed write never forgets an entry that still carries an
// old token.
//
// Two servers whose names give one slug share one entry: the later wins, a WARN names both,
// and the slug is recorded once. A server whose slug names an entry the sidecar does not list
// is the user's: it is left out, that entry untouched, and its slug yielded.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.hpp"
#include "proxy/handle.hpp"
#include "sync/apply_error.hpp"
#include "sync/manifest/mcp_server.hpp"
#include "toml/document.hpp"

namespace ostrel::install::mdm::policy {

using ManagedServers = std::span<const ostrel::sync::manifest::ManagedMcpServerWire>;

// Io "edit {path}" with the editor's failure as invalid data.
ostrel::sync::ApplyError toml_edit_error(const std::filesystem::path& path, const toml::PathError& failure);

// Removes the top-level `key` when it holds an empty table; anything else stays.
std::expected<void, toml::PathError> prune_empty_table(toml::Document& document, std::string_view key);

// With `enabled`: registers the managed marketplace and enables the managed plugin, and writes
// mcp_servers.{slug} = {url, http_headers.Authorization} for each server. Without: removes the
// marketplace, the plugin key and every recorded server, and drops "plugins", "marketplaces"
// and "mcp_servers" when that leaves them empty. Failures: Io "read config.toml {path}";
// Toml "parse {path}"; toml_edit_error; Io "derive codex host token for mcp_servers"; the
// sidecar's; Io "create config dir {path}"; Io "write config.toml {path}".
std::expected<std::vector<std::string>, ostrel::sync::ApplyError> write_codex_config(
    const proxy::handle::LoopbackEndpoint& endpoint, bool enabled, ManagedServers servers,
    const platform::Environment& env = {});

// "mcp"."servers".{slug} = {"type": "remote", "url", "headers": {"Authorization"}, "oauth":
// false} for each server, after the recorded entries (also those directly under "mcp") are
// taken back. Failures: read_json_object's; the sidecar's; Io "derive opencode host token for
// mcp"; ForeignShape where "mcp" or "servers" is not an object; Serialize "OpenCode MCP
// server {slug}"; write_json_atomic's.
std::expected<std::vector<std::string>, ostrel::sync::ApplyError> opencode_mcp_servers(
    const proxy::handle::LoopbackEndpoint& endpoint, ManagedServers servers, const platform::Environment& env = {});

}  // namespace ostrel::install::mdm::policy
