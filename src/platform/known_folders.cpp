/*
 * Works out per-user folders from environment variables and finds a private runtime folder. The
 * lookups only build paths and do not check that they exist. private_runtime_dir tries the XDG
 * folder, then one in the temporary folder, and puts both through check_private, whose first
 * failed test becomes the RuntimeDirError that text words for the user.
 */
#include "platform/known_folders.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "overloaded.hpp"
#include "platform/user.hpp"

namespace ostrel::platform {

namespace {

// `rest` must be relative, as joining an absolute path would replace the home folder.
std::optional<fs::path> under_home(const Environment& env, const fs::path& rest) {
    auto home = env.absolute_path("HOME");
    if (!home) return std::nullopt;
    return *home / rest;
}

// Reads errno, so it has to come before any other call that may change it.
std::error_code last_error() { return {errno, std::system_category()}; }

// Succeeds when `path` is a folder (not a link) of this user with mode 0700.
std::expected<void, RuntimeDirError> check_private(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(RuntimeDirError{RuntimeDirError::Open{path, last_error()}});
    if (S_ISLNK(st.st_mode)) return std::unexpected(RuntimeDirError{RuntimeDirError::Link{path}});
    // Checked again on a descriptor, so a folder swapped in after the lstat is seen as it is.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) return std::unexpected(RuntimeDirError{RuntimeDirError::Link{path}});
        if (errno == ENOTDIR) return std::unexpected(RuntimeDirError{RuntimeDirError::NotFolder{path}});
        return std::unexpected(RuntimeDirError{RuntimeDirError::Open{path, last_error()}});
    }
    int rc = ::fstat(fd, &st);
    // Taken before close, which may set errno itself; it means something only when `rc` is not 0.
    auto fstat_error = last_error();
    ::close(fd);
    if (rc != 0) return std::unexpected(RuntimeDirError{RuntimeDirError::Open{path, fstat_error}});
    if (!S_ISDIR(st.st_mode)) return std::unexpected(RuntimeDirError{RuntimeDirError::NotFolder{path}});
    if (st.st_uid != effective_uid()) return std::unexpected(RuntimeDirError{RuntimeDirError::Owner{path, st.st_uid}});
    // Only the nine permission bits are compared, so 0750 is refused while a sticky bit makes no
    // difference. The error carries the special bits too.
    if ((st.st_mode & 0777) != 0700) return std::unexpected(RuntimeDirError{RuntimeDirError::Mode{path, st.st_mode & 07777}});
    return {};
}


}  // namespace

std::optional<fs::path> roaming_app_data(const Environment& env) { return under_home(env, ".config"); }

std::optional<fs::path> local_app_data(LocalData kind, const Environment& env) {
    // The variable answers for all three kinds alike, so data, state and cache then share one
    // folder. Unlike HOME, it may be relative.
    if (auto local = env.get("LOCALAPPDATA")) return fs::path(*local);
    switch (kind) {
        case LocalData::Data: return under_home(env, ".local/share");
        case LocalData::State: return under_home(env, ".local/state");
        case LocalData::Cache: return under_home(env, ".cache");
    }
    // Reached only by a value that is none of the enumerators.
    return std::nullopt;
}

std::optional<fs::path> profile_dir(const Environment& env) {
    if (auto profile = env.get("USERPROFILE")) return fs::path(*profile);
    return env.absolute_path("HOME");
}

std::string RuntimeDirError::text() const {
    return std::visit(
        Overloaded{
            [](const Create& e) {
                return fmt::format("cannot create the private runtime folder {}: {}", e.path.string(), e.source.message());
            },
            [](const Open& e) {
                return fmt::format("cannot open the private runtime folder {}: {}", e.path.string(), e.source.message());
            },
            [](const Link& e) { return fmt::format("the private runtime folder {} is a symbolic link", e.path.string()); },
            [](const NotFolder& e) { return fmt::format("the private runtime folder {} is not a folder", e.path.string()); },
            [](const Owner& e) {
                return fmt::format("the private runtime folder {} belongs to uid {}, not to this user", e.path.string(), e.owner);
            },
            [](const Mode& e) {
                // Four octal digits with leading zeros, so mode 0755 is shown as "0755".
                return fmt::format("the private runtime folder {} has mode {:04o}, not 0700", e.path.string(), e.mode);
            },
        },
        kind);
}

std::expected<fs::path, RuntimeDirError> private_runtime_dir(const Environment& env) {
    // The reason for turning this folder down is dropped; the temporary folder is tried instead.
    if (auto runtime = env.absolute_path("XDG_RUNTIME_DIR"); runtime && check_private(*runtime)) return *runtime;
    fs::path temp = env.absolute_path("TMPDIR").value_or("/tmp");
    // The uid keeps users apart in a shared folder: uid 1000 gets "ostrel-1000".
    fs::path folder = temp / fmt::format("ostrel-{}", effective_uid());
    // The mode is given at creation, so the folder is at no moment open to others. One that
    // already exists is no error here, since check_private decides on it next.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(RuntimeDirError{RuntimeDirError::Create{folder, last_error()}});
    if (auto checked = check_private(folder); !checked) return std::unexpected(checked.error());
    return folder;
}

}  // namespace ostrel::platform
