/*
 * Chooses where managed plugins go and lists the folders they may be in. The choice is made by
 * trying: if a short-lived file can be created in the system-wide folder or its nearest existing
 * parent, that folder wins, else the per-user one. Nothing is cached, so each call reflects the
 * rights held at that moment.
 */
#include "integration/claude_desktop/windows/org_plugins.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "basedirs.hpp"
#include "brand.hpp"
#include "fsutil/remove.hpp"

namespace ostrel::integration::claude_desktop::windows::org_plugins {

namespace fs = std::filesystem;

namespace {

// Whether a file can be created in `dir`, the folder itself or, while it is missing, its
// nearest existing parent. The kernel decides (ACLs included); nothing is left behind.
bool writable_here_or_above(const fs::path& dir) {
    // With only /opt present, /opt/Claude/org-plugins and /opt/Claude are passed over and the
    // probe lands in /opt.
    for (fs::path at = dir;; at = at.parent_path()) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return false;
            const auto probe = at / (".nb-ostrel-writeprobe-" + std::to_string(::getpid()));
            // O_EXCL turns an existing file of that name into a refusal, so the probe never opens
            // or removes a file it did not create.
            const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) return false;
            ::close(fd);
            fsutil::remove::remove_leftover_file(probe);
            return true;
        }
        // The parent of "/" is "/" itself, so without this stop the climb would never end.
        if (!at.has_relative_path()) return false;
    }
}

}  // namespace

fs::path system_org_plugins_dir(const platform::Environment& env) {
    if (auto configured = env.get(brand::env_var("ORG_PLUGINS_SYSTEM"))) return fs::path(*configured);
    return fs::path(kDefaultSystemDir);
}

std::optional<fs::path> user_org_plugins_dir(const platform::Environment& env) {
    auto data = basedirs::data_home(env);
    if (!data) return std::nullopt;
    return *data / "Claude" / "org-plugins";
}

std::optional<OrgPluginsDir> resolve_org_plugins_dir(const platform::Environment& env) {
    auto system = system_org_plugins_dir(env);
    if (writable_here_or_above(system)) return OrgPluginsDir{std::move(system), Scope::System, std::nullopt};
    auto user = user_org_plugins_dir(env);
    if (!user) return std::nullopt;
    return OrgPluginsDir{std::move(*user), Scope::User, std::move(system)};
}

std::vector<fs::path> candidate_dirs(const platform::Environment& env) {
    // No write probe here: the system-wide folder is listed even when this process cannot write to
    // it.
    std::vector<fs::path> dirs{system_org_plugins_dir(env)};
    if (auto user = user_org_plugins_dir(env)) dirs.push_back(std::move(*user));
    return dirs;
}

}  // namespace ostrel::integration::claude_desktop::windows::org_plugins
