// The Windows session-wide named mutex, on Linux: an exclusive `flock` on a file named after
// the mutex in the private runtime folder.
//
// The kernel drops the lock when the last descriptor of its open file closes, so a holder that
// ends in any way (a crash included) never blocks the next one. The descriptor is close-on-exec,
// so a program the holder starts does not keep the lock alive after the holder has gone. The
// file itself is never removed: after an unlink, a later opener would lock a fresh file while
// the current holder still locks the old one.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "io/error.hpp"
#include "platform/environment.hpp"
#include "platform/known_folders.hpp"
#include "platform/owner_only.hpp"

namespace ostrel::platform {

struct NamedLockError {
    struct RuntimeDir { RuntimeDirError source; };                 // the runtime folder's own text
    struct Open { std::filesystem::path path; io::Error source; };  // "open lock file {path}: {source}"
    struct Lock { std::filesystem::path path; io::Error source; };  // "lock {path}: {source}"
    std::variant<RuntimeDir, Open, Lock> kind;

    std::string text() const;
};

// Held while the object lives.
class NamedLock {
public:
    const std::filesystem::path& path() const { return path_; }

private:
    friend std::expected<std::optional<NamedLock>, NamedLockError> try_lock_named(std::string_view,
                                                                                  const Environment&);
    NamedLock(Fd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

    Fd fd_;
    std::filesystem::path path_;
};

// The lock file of `name`: the private runtime folder + the name with every character other
// than ASCII letters, digits, '.', '_' and '-' replaced by '_', + ".lock"; so
// "Local\NimbrelOstrelSingleton" is "Local_NimbrelOstrelSingleton.lock".
std::expected<std::filesystem::path, NamedLockError> named_lock_path(std::string_view name,
                                                                     const Environment& env = {});

// Takes the lock without waiting; none when another open of the file holds it (in practice,
// another process). The file is created with mode 0600 when missing.
std::expected<std::optional<NamedLock>, NamedLockError> try_lock_named(std::string_view name,
                                                                       const Environment& env = {});

}  // namespace ostrel::platform
