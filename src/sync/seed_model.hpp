// Seeding Claude Code's "model" setting with the organisation's default model, so that a fresh
// installation starts on it while a model someone chose stays.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "install/error.hpp"
#include "install/managed_mcp.hpp"
#include "platform/environment.hpp"

namespace ostrel::sync::seed_model {

// Puts `model` as "model" into the settings target (a new key last, other keys in their order)
// when the file names no model, or names the same model without the "[1m]" suffix `model`
// carries; any other value, strings and non-strings alike, is the user's and stays. True when
// the file was written. Errors: Resolve "the managed settings path" without a target, the read
// and JSON errors of read_settings_object (the file untouched), the verified write's.
std::expected<bool, install::InstallError> seed_default_model(
    std::string_view model, const platform::Environment& env = {},
    const std::filesystem::path& managed_dir = install::managed_mcp::managed_settings_dir());

}  // namespace ostrel::sync::seed_model
