/*
 * Builds OpenCode's file paths from environment variables and the home folder. config_dir and
 * auth_store_path fall back from the XDG variable to the home folder to a relative path, so they
 * always have an answer, and the other user paths build on config_dir. managed_config_dir can come
 * back empty, because it loads the program's configuration first.
 */
#include "integration/opencode/paths.hpp"

#include "basedirs.hpp"
#include "brand.hpp"
#include "config/file.hpp"

namespace ostrel::integration::opencode {

std::filesystem::path config_dir(const platform::Environment& env) {
    if (auto xdg = env.absolute_path("XDG_CONFIG_HOME")) return *xdg / "opencode";
    if (auto home = basedirs::home_dir(env)) return *home / ".config" / "opencode";
    return std::filesystem::path(".config") / "opencode";
}

std::filesystem::path config_path(const platform::Environment& env) { return config_dir(env) / "opencode.json"; }

std::filesystem::path token_path(const platform::Environment& env) { return config_dir(env) / "nimbrel.token"; }

std::filesystem::path skills_dir(const platform::Environment& env) { return config_dir(env) / "skills"; }

std::filesystem::path jsonc_path(const platform::Environment& env) {
    return config_path(env).parent_path() / "opencode.jsonc";
}

std::filesystem::path auth_store_path(const platform::Environment& env) {
    std::filesystem::path data;
    if (auto xdg = env.absolute_path("XDG_DATA_HOME")) data = *xdg;
    else if (auto home = basedirs::home_dir(env)) data = *home / ".local" / "share";
    else data = std::filesystem::path(".local") / "share";
    return data / "opencode" / "auth.json";
}

std::optional<std::filesystem::path> managed_config_dir(const platform::Environment& env) {
    auto config = config::Config::load(env);
    if (!config) return std::nullopt;
    // The configured folder wins over the environment variable and is taken as written: no check
    // here asks for an absolute path.
    if (config->opencode && config->opencode->managed_dir) return std::filesystem::path(*config->opencode->managed_dir);
    return env.absolute_path(brand::env_var("OPENCODE_MANAGED_DIR")).value_or("/etc/opencode");
}

}  // namespace ostrel::integration::opencode
