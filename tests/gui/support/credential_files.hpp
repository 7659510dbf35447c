// Where a sign-in writes in the scratch HOME of a GUI test: the configuration file every
// command reads and the personal-access-token file beside it.
#pragma once

#include <filesystem>
#include <string>

#include "basedirs.hpp"
#include "brand.hpp"

namespace ostrel::testing {

inline std::filesystem::path signed_in_config_file() { return *basedirs::config_file_path(); }

inline std::filesystem::path signed_in_pat_file() {
    return signed_in_config_file().parent_path() / std::string(brand::current().pat_file_name);
}

}  // namespace ostrel::testing
