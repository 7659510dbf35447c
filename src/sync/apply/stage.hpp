// One changed plugin staged: its archive unpacked, or its files fetched one by one where the
// gateway serves no archives.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "sync/apply/fetch.hpp"

namespace ostrel::sync::apply::stage {

struct StagedPlugin {
    std::string plugin_id;
    std::filesystem::path folder;
};

// Creates `staging` (Io "create stage {folder}") and fills it from the plugin's archive,
// read up to fetch::archive_limit and unpacked on `blocking`. A 404 falls back to file by file
// (DEBUG "gateway serves no plugin archives; fetching file by file"); a 409 is StaleManifest;
// another gateway failure PluginFetch.
boost::asio::awaitable<std::expected<StagedPlugin, ApplyError>> stage_plugin(
    const fetch::Source& source, const manifest::PluginEntry& plugin, const std::filesystem::path& staging,
    const std::filesystem::path& installed, boost::asio::any_io_executor blocking);

}  // namespace ostrel::sync::apply::stage
