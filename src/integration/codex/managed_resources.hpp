// Where Codex keeps the files the program manages for it: the Codex home (CODEX_HOME as it is
// set, else ~/.codex, else the relative ".codex"), the program's own marketplace folder in it,
// and the key under which Codex lists the managed plugin. Computed at each call.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/environment.hpp"

namespace ostrel::integration::codex::managed_resources {

inline constexpr std::string_view kMarketplaceName = "nimbrel";
inline constexpr std::string_view kPluginName = "nimbrel-managed";

std::filesystem::path codex_home(const platform::Environment& env = {});
// codex_home() + ".nimbrel" + "marketplace".
std::filesystem::path marketplace_root(const platform::Environment& env = {});
// "nimbrel-managed@nimbrel".
std::string_view managed_plugin_key();

}  // namespace ostrel::integration::codex::managed_resources
