// The checks that keep root-run writers away from what an ordinary user planted.
//
// The Modify check asks whether the user this process acts for may modify a path and
// everything below it. The machine-path checks pin a path that only root should control: they
// return an O_PATH descriptor on exactly the file or folder they checked. A name cannot be
// pinned on Linux, so a caller works relative to that descriptor (openat, fstatat, unlinkat)
// and never through the path again. Nothing here changes a path: it only opens, reads and lists.
#pragma once

#include <expected>
#include <filesystem>

#include "io/error.hpp"
#include "platform/environment.hpp"
#include "platform/owner_only.hpp"

namespace ostrel::install::apply {

// Succeeds when the user may modify `path` and everything below it: a folder needs read, write
// and search, every other entry read and write. A process that is not root checks itself; a
// root process checks the user who started it (platform::invoking_uid in `env`) on a thread
// holding that user's uid, gid and groups, so the kernel's own rules, ACLs included, decide.
// Every entry is opened without following links and examined before anything is read through
// it; the first failure ends the check:
// - a link anywhere, `path` included: "refusing org-plugins link {link}";
// - access lacking: "{entry}: intended unelevated user lacks Modify access" (permission denied);
// - an entry that cannot be opened: "{entry}: {cause}" (a missing `path` is kind NotFound);
// - the invoking user or its credentials cannot be had: the lookup's or the call's error;
// - a folder that cannot be listed: the listing's error as it is.
std::expected<void, io::Error> check_path_access(const std::filesystem::path& path,
                                                 const platform::Environment& env = {});

// An O_PATH descriptor on `path`, which must be a plain folder when `folder` is set and a
// plain regular file otherwise; a link (never followed), a special file, or a file where a
// folder is expected and the reverse fail with "{path} is not a regular machine path". An
// open failure reads "open {path}: {cause}" and keeps the cause's kind.
std::expected<platform::Fd, io::Error> open_machine_path(const std::filesystem::path& path, bool folder);

// open_machine_path, and the path must be owned by root; any other owner fails with
// "machine path owner must be root; remove untrusted pre-existing
// directories before installing" (permission denied).
std::expected<platform::Fd, io::Error> require_machine_owner(const std::filesystem::path& path, bool folder);

}  // namespace ostrel::install::apply
