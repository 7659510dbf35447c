// Moving a staged plugin into its installed folder, with the previous version set aside as
// "<id>..old" and moved back when the new one does not land.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "sync/apply_error.hpp"

namespace ostrel::sync::apply::swap {

namespace fs = std::filesystem;

// "<installed>..old", a name no safe plugin id can take.
fs::path displaced_path(const fs::path& installed);

// Blocking. Removes a leftover displaced folder (Io "remove leftover {path}"), then renames
// `staged` to `installed`, setting an installed folder aside first (Io "set aside installed
// {id}") and removing it once the new one landed and its "node_modules" was carried over
// (Io "remove displaced {path}"). Where the two folders are on different file systems the
// staged tree is copied into a dot-named folder of the target root and renamed from there.
// A move that fails restores the installed folder and fails with Io "promote staged {id}".
// Whether an installed folder was replaced.
std::expected<bool, ApplyError> promote_staged(const fs::path& staged, const fs::path& installed,
                                               std::string_view plugin_id);

// Blocking. Renames `displaced` back to `installed`: WARN "promotion failed; the installed
// plugin was restored", or ERROR "promotion failed and the installed plugin could not be moved
// back" when that fails too.
void restore_displaced(const fs::path& displaced, const fs::path& installed, std::string_view plugin_id);

}  // namespace ostrel::sync::apply::swap
