// Writing fixture files into folders that do not exist yet.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/temp_dir.hpp"

namespace ostrel::testing {

// Writes a file, creating its folders.
inline void write_file_in(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, content);
}

}  // namespace ostrel::testing
