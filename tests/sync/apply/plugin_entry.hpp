// Manifest plugin entries for the plugin store tests: each file listed with the digest and
// size of its content, the plugin's own digest derived from its id and version.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "digest.hpp"
#include "sync/manifest/plugin.hpp"

namespace ostrel::testing {

inline sync::manifest::PluginEntry plugin_entry(std::string id, const std::vector<std::pair<std::string, std::string>>& files,
                                                std::string version = "1.0.0") {
    sync::manifest::PluginEntry plugin{identifiers::PluginId::parse(id).value(), version,
                                       identifiers::Sha256Digest::parse(sha256_hex(id + version)).value(), {}, {},
                                       std::nullopt};
    for (const auto& [path, content] : files)
        plugin.files.push_back({path, identifiers::Sha256Digest::parse(sha256_hex(content)).value(), content.size()});
    return plugin;
}

}  // namespace ostrel::testing
