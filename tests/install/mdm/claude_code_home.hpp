// A temporary home for the Claude Code settings tests: HOME, the XDG configuration and state
// folders, and the machine settings folder, all under one temporary folder.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "install/mdm/claude_code_settings/helper.hpp"
#include "install/mdm/claude_code_settings/model_picker/merge.hpp"
#include "install/mdm/claude_code_settings/skill_budget.hpp"
#include "platform/environment.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::testing {

// Writes `text` to `path`, creating the missing folders.
inline void write_with_folders(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, text);
}

struct ClaudeCodeHome {
    TempDir dir;
    std::filesystem::path managed = dir / "etc" / "claude-code";

    ClaudeCodeHome() {
        std::filesystem::create_directories(dir / "home");
        std::filesystem::create_directories(managed);
    }

    // The variables of this home; `extra` adds or replaces some.
    platform::Environment env(std::map<std::string, std::string, std::less<>> extra = {}) const {
        std::map<std::string, std::string, std::less<>> vars = {
            {"HOME", (dir / "home").string()},
            {"XDG_CONFIG_HOME", (dir / "config").string()},
            {"XDG_STATE_HOME", (dir / "state").string()},
        };
        for (auto& [name, value] : extra) vars[name] = value;
        return platform::Environment(std::move(vars));
    }

    std::filesystem::path user_settings() const { return dir / "home" / ".claude" / "settings.json"; }
    std::filesystem::path managed_settings() const { return managed / "managed-settings.json"; }
    std::filesystem::path standalone() const {
        return install::mdm::claude_code_settings::helper::standalone_settings_path(env()).value();
    }
    std::filesystem::path picker_record() const {
        return install::mdm::claude_code_settings::model_picker::merge::record_path(env()).value();
    }
    std::filesystem::path budget_record() const {
        return install::mdm::claude_code_settings::skill_budget::record_path(env()).value();
    }
};

}  // namespace ostrel::testing
