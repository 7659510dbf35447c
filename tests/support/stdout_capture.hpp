// In-process commands print on the process's standard output: this runs one with descriptor 1
// pointed at a file and gives back what it printed.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ostrel::testing {

// What `body` returned and what it wrote on standard output (kept in `file`).
template <class Body>
auto with_stdout_to(const std::filesystem::path& file, Body body) -> std::pair<decltype(body()), std::string> {
    const int saved = ::dup(STDOUT_FILENO);
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(out, 0);
    ::dup2(out, STDOUT_FILENO);
    ::close(out);
    auto result = body();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    return {std::move(result), read_file(file)};
}

}  // namespace ostrel::testing
