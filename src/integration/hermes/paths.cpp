/*
 * Resolves the Hermes folder and joins both file names onto it, so config.yaml and .env move
 * together; the last fallback is relative to the working directory.
 */
#include "integration/hermes/paths.hpp"

#include "basedirs.hpp"

namespace ostrel::integration::hermes {

std::filesystem::path home(const platform::Environment& env) {
    if (auto set = env.get("HERMES_HOME")) return *set;
    if (auto user_home = basedirs::home_dir(env)) return *user_home / ".hermes";
    return ".hermes";
}

std::filesystem::path config_path(const platform::Environment& env) { return home(env) / "config.yaml"; }

std::filesystem::path env_path(const platform::Environment& env) { return home(env) / ".env"; }

}  // namespace ostrel::integration::hermes
