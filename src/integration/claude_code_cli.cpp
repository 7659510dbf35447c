#include "integration/claude_code_cli.hpp"

#include "basedirs.hpp"

namespace ostrel::integration::claude_code_cli {

std::optional<std::filesystem::path> config_dir_override(const platform::Environment& env) {
    auto value = env.get("CLAUDE_CONFIG_DIR");
    if (!value) return std::nullopt;
    return std::filesystem::path(*value);
}

std::optional<std::filesystem::path> settings_path(const platform::Environment& env) {
    if (auto dir = config_dir_override(env)) return *dir / "settings.json";
    if (auto home = basedirs::home_dir(env)) return *home / ".claude" / "settings.json";
    return std::nullopt;
}

}  // namespace ostrel::integration::claude_code_cli
