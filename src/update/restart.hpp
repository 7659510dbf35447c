// The restart hand-off between a self-update and the process it relaunches.
#pragma once

#include <expected>
#include <filesystem>

#include "brand.hpp"
#include "platform/environment.hpp"
#include "platform/known_folders.hpp"

namespace ostrel::update {

// The marker a relaunching update leaves: the instance lock path with the extension
// "handoff" ("ostrel.handoff" beside "ostrel.lock").
std::expected<std::filesystem::path, platform::RuntimeDirError> restart_handoff_path(
    const platform::Environment& env = {}, const brand::Brand& brand = brand::current());

}  // namespace ostrel::update
