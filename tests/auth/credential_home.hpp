// A private home for credential tests: HOME, the cache and configuration folders under one
// temporary folder, a PAT file, and configurations naming a gateway.
#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "brand.hpp"
#include "config/file.hpp"
#include "platform/environment.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::testing {

class CredentialHome {
public:
    static constexpr std::string_view kGeneration = "67e55044-10b1-426f-9247-bb680e5fe0c8";

    CredentialHome() {
        std::filesystem::create_directories(dir / "home");
        std::filesystem::create_directories(dir / "config");
        std::filesystem::create_directories(cache_file().parent_path());
    }

    // The variables of this home; `extra` adds or replaces some.
    platform::Environment env(std::map<std::string, std::string, std::less<>> extra = {}) const {
        std::map<std::string, std::string, std::less<>> vars = {
            {"HOME", (dir / "home").string()},
            {"XDG_CACHE_HOME", (dir / "cache").string()},
            {"XDG_CONFIG_HOME", (dir / "config").string()},
            {brand::env_var("CONFIG"), config_path().string()},
        };
        for (auto& [name, value] : extra) vars[name] = value;
        return platform::Environment(std::move(vars));
    }

    // The configuration `config()` writes for bearer_for_session to load.
    std::filesystem::path config_path() const { return dir / "config" / "ostrel.toml"; }
    std::filesystem::path cache_file() const { return dir / "cache" / std::string(brand::current().brand_dir) / "cache.json"; }

    // Writes "home/pat.txt" holding `pat`.
    void write_pat(std::string_view pat) const { write_file(dir / "home" / "pat.txt", pat); }

    // A configuration for `gateway`: "[pat] file" when `pat_file` is not empty, an enabled
    // session with kGeneration when `session`.
    config::Config config(std::string_view gateway, std::string_view pat_file, bool session) const {
        std::string text = fmt::format("gateway_url = \"{}\"\n", gateway);
        if (!pat_file.empty()) text += fmt::format("[pat]\nfile = \"{}\"\n", pat_file);
        if (session) text += fmt::format("[session]\nenabled = true\ngeneration = \"{}\"\n", kGeneration);
        auto parsed = config::Config::parse(text);
        if (!parsed) throw std::runtime_error(parsed.error().text());
        write_file(config_path(), text);
        return *parsed;
    }

    TempDir dir;
};

}  // namespace ostrel::testing
