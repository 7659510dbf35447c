// Where Hermes keeps its files: HERMES_HOME as it is set, else ~/.hermes (where Hermes itself
// looks on Linux), else the relative ".hermes". Computed at each call.
#pragma once

#include <filesystem>

#include "platform/environment.hpp"

namespace ostrel::integration::hermes {

std::filesystem::path home(const platform::Environment& env = {});
// home() + "config.yaml".
std::filesystem::path config_path(const platform::Environment& env = {});
// home() + ".env".
std::filesystem::path env_path(const platform::Environment& env = {});

}  // namespace ostrel::integration::hermes
