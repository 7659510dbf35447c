// Stamping a plugin's hooks file for the host that will run it, so the proxy can tell which
// host called a hook.
#pragma once

#include <expected>
#include <filesystem>

#include "models/host.hpp"
#include "sync/apply_error.hpp"

namespace ostrel::integration::cowork_plugins {

// In every HTTP hook of the hooks file at `path`: sets "x-nimbrel-host" to the host's id and
// drops "x-nimbrel-device-credential". The file is written back in the hooks file's own form
// (unknown keys gone) as a private file, since its headers carry hook tokens. A missing file is
// nothing to do, and so is a file already stamped. Errors (Io): "read <path>", "parse <path>" (InvalidData), "write <path>";
// Serialize "stamped <path>".
std::expected<void, sync::ApplyError> stamp_hooks_for_host(const std::filesystem::path& path, models::HostKind host);

}  // namespace ostrel::integration::cowork_plugins
