// Replacing the running executable E: the new build takes E's name and the old one stays
// beside it as "E.old" until the next start removes it. E never goes missing: E.old is made a
// hard link of E (a copy where linking fails) before the new file is renamed over E.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <system_error>

#include "update.hpp"

namespace ostrel::update::install::windows {

// The rename the swap uses; replaceable so the failure of the final step can be exercised.
using Rename = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;

// rename(2).
std::error_code rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Puts `staged` in place of `executable`: removes a stale E.old (Io naming it), copies the
// staged file to E.new with E's mode, synced with its folder (Io naming E.new, which is then
// removed), makes E.old the previous bytes (Io naming E), then renames E.new over E. When
// that fails, E.new is removed, E.old is removed (E still holds the previous bytes) and the
// result is Io naming E. Success logs INFO "update: binary replaced" and returns E.
std::expected<std::filesystem::path, UpdateError> swap_binary(const std::filesystem::path& staged,
                                                              const std::filesystem::path& executable,
                                                              const Rename& rename = rename_path);

// Removes E.old beside this process's executable, if there is one: INFO "update: removed
// previous binary", or DEBUG "update: previous binary still locked; will retry next start".
void finish_pending_swap();

// The same beside `executable`.
void finish_pending_swap(const std::filesystem::path& executable);

}  // namespace ostrel::update::install::windows
