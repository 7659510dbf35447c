// A plugin's files from the gateway into its staging folder: file by file, or from the
// plugin's archive; every file checked against the manifest's digest and size, every path
// confined to the folder.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gateway/client.hpp"
#include "sync/apply_error.hpp"
#include "sync/manifest/plugin.hpp"

namespace ostrel::sync::apply::fetch {

namespace fs = std::filesystem;

// Where plugin content comes from: the gateway and the bearer token for it.
struct Source {
    gateway::GatewayClient client;
    std::string bearer;
};

// The text as a confined relative path ("\" read as "/"), joined with "/": not empty, no
// leading "/" or "\", no empty, "." or ".." part, no ":". Else UnsafePath with the text.
std::expected<std::string, ApplyError> safe_relative_path(std::string_view text);

// `base` joined with the safe relative path of `text`.
std::expected<fs::path, ApplyError> safe_join(const fs::path& base, std::string_view text);

// The most the compressed archive of `plugin` may hold: its files' sizes plus the tar
// headers and padding around them.
std::size_t archive_limit(const manifest::PluginEntry& plugin);

// Blocking. Unpacks the gzip-compressed tar `bytes` into `staging` (existing), which then
// holds exactly the manifest's files. An entry that is absolute, holds "..", is not a regular
// file or directory, is not in the manifest or repeats a path: UnsafePath "{id}: archive entry
// {path}"; an entry whose size differs from the manifest's fails before its data is read. Data
// is copied in bounded chunks, so no claimed size is ever allocated: an entry that stops short
// is Io "read archive file for plugin {id}" ("archive entry {path} ends early after {n} of
// {size} bytes"), a digest mismatch HashMismatch "file {id}/{path}", and the failed file is
// removed; a missing file: Io "complete archive for plugin {id}" ("archive lacks manifest file
// {path}").
std::expected<void, ApplyError> unpack_archive(std::string_view bytes, const manifest::PluginEntry& plugin,
                                               const fs::path& staging);

// Stages `plugin` file by file: files `installed` already holds at the manifest digest are
// copied from there, the others downloaded (at most 8 at a time, each read up to its manifest
// size) and checked. Every path is checked before anything is downloaded.
boost::asio::awaitable<std::expected<void, ApplyError>> stage_files(const Source& source,
                                                                   const manifest::PluginEntry& plugin,
                                                                   const fs::path& staging, const fs::path& installed);

// Writes `bytes` to `path` (created or truncated; a link there is not followed).
// Io "write {path}".
std::expected<void, ApplyError> write_staged_file(const fs::path& path, std::string_view bytes);

}  // namespace ostrel::sync::apply::fetch
