/*
 * Turns a lock name into a file path and takes an exclusive `flock` on that file without waiting.
 * `try_lock_named` gets the path from `named_lock_path`, opens the file and moves both descriptor
 * and path into the returned `NamedLock`, so the lock lasts as long as that object. Being busy is
 * kept apart from failing: the first gives an empty optional, the second an error that says which
 * step failed.
 */
#include "platform/named_lock.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>

#include <fmt/format.h>

namespace ostrel::platform {

namespace fs = std::filesystem;

namespace {

bool safe_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

}  // namespace

std::string NamedLockError::text() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, RuntimeDir>) return e.source.text();
            else if constexpr (std::is_same_v<T, Open>)
                return fmt::format("open lock file {}: {}", e.path.string(), e.source.text());
            else return fmt::format("lock {}: {}", e.path.string(), e.source.text());
        },
        kind);
}

std::expected<fs::path, NamedLockError> named_lock_path(std::string_view name, const Environment& env) {
    auto dir = private_runtime_dir(env);
    if (!dir) return std::unexpected(NamedLockError{NamedLockError::RuntimeDir{std::move(dir.error())}});
    std::string file(name);
    // Replacing '/' keeps the file directly inside the runtime folder. Different names can meet in
    // one lock: "a/b" and "a_b" both give "a_b.lock".
    for (char& c : file)
        if (!safe_char(c)) c = '_';
    return *dir / (file + ".lock");
}

std::expected<std::optional<NamedLock>, NamedLockError> try_lock_named(std::string_view name,
                                                                       const Environment& env) {
    auto path = named_lock_path(name, env);
    if (!path) return std::unexpected(std::move(path.error()));
    Fd fd(::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return std::unexpected(NamedLockError{NamedLockError::Open{*path, io::last_os_error()}});
    int rc;
    do rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Someone else holds the lock; returning closes our descriptor, which leaves their lock
        // untouched.
        if (errno == EWOULDBLOCK) return std::optional<NamedLock>{};
        return std::unexpected(NamedLockError{NamedLockError::Lock{*path, io::last_os_error()}});
    }
    return std::optional<NamedLock>{NamedLock(std::move(fd), std::move(*path))};
}

}  // namespace ostrel::platform
