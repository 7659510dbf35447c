#include "integration/codex/managed_resources.hpp"

#include "basedirs.hpp"

namespace ostrel::integration::codex::managed_resources {

std::filesystem::path codex_home(const platform::Environment& env) {
    if (auto set = env.get("CODEX_HOME")) return *set;
    if (auto home = basedirs::home_dir(env)) return *home / ".codex";
    return ".codex";
}

std::filesystem::path marketplace_root(const platform::Environment& env) {
    return codex_home(env) / ".nimbrel" / "marketplace";
}

std::string_view managed_plugin_key() { return "nimbrel-managed@nimbrel"; }

}  // namespace ostrel::integration::codex::managed_resources
