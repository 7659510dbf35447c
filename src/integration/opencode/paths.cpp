#include "integration/opencode/paths.hpp"

#include "basedirs.hpp"

namespace ostrel::integration::opencode {

std::filesystem::path config_dir(const platform::Environment& env) {
    if (auto xdg = env.absolute_path("XDG_CONFIG_HOME")) return *xdg / "opencode";
    if (auto home = basedirs::home_dir(env)) return *home / ".config" / "opencode";
    return std::filesystem::path(".config") / "opencode";
}

std::filesystem::path config_path(const platform::Environment& env) { return config_dir(env) / "opencode.json"; }

}  // namespace ostrel::integration::opencode
