// The Windows per-user folders, on Linux.
//
// The Windows variables LOCALAPPDATA and USERPROFILE count when set, so a Windows-style layout
// keeps its places; otherwise the XDG defaults under the home folder ($HOME, when absolute)
// stand in. Nothing here is created, except by `private_runtime_dir`.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include <sys/types.h>

#include "platform/environment.hpp"

namespace ostrel::platform {

namespace fs = std::filesystem;

// The roaming application-data folder: ~/.config.
std::optional<fs::path> roaming_app_data(const Environment& env = {});

// Linux keeps apart what the local application-data folder holds together.
enum class LocalData { Data, State, Cache };

// LOCALAPPDATA, used unchanged, when set; else ~/.local/share, ~/.local/state or ~/.cache.
std::optional<fs::path> local_app_data(LocalData kind, const Environment& env = {});

// The user's profile folder: USERPROFILE when set, else $HOME when absolute.
std::optional<fs::path> profile_dir(const Environment& env = {});

// Why no private runtime folder could be had.
struct RuntimeDirError {
    struct Create { fs::path path; std::error_code source; };
    struct Open { fs::path path; std::error_code source; };
    struct Link { fs::path path; };
    struct NotFolder { fs::path path; };
    struct Owner { fs::path path; uid_t owner; };
    struct Mode { fs::path path; mode_t mode; };
    std::variant<Create, Open, Link, NotFolder, Owner, Mode> kind;

    std::string text() const;
};

// A folder only this user can reach, for locks, markers and private temporary files, which
// must never sit under a fixed name in a shared folder:
//   - $XDG_RUNTIME_DIR when it is absolute and a real folder of ours with mode 0700;
//   - else "ostrel-<uid>" in the temporary folder ($TMPDIR when absolute, else /tmp), made
//     with mode 0700 when missing. Whether made now or found, it must be a folder, not a
//     link, owned by this user with mode 0700; anything else is refused, as someone else
//     may have put it there.
std::expected<fs::path, RuntimeDirError> private_runtime_dir(const Environment& env = {});

}  // namespace ostrel::platform
