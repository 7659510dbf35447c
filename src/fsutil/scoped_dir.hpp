// A private working folder that lives as long as its owner: made fresh with a random name so
// nobody can have prepared it, and removed with everything in it at the end, whatever path the
// work took.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>

#include "io/error.hpp"

namespace ostrel::fsutil {

class ScopedDir {
public:
    explicit ScopedDir(std::filesystem::path path) : path_(std::move(path)) {}
    ScopedDir(ScopedDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    ScopedDir(const ScopedDir&) = delete;
    ScopedDir& operator=(const ScopedDir&) = delete;
    ScopedDir& operator=(ScopedDir&&) = delete;
    ~ScopedDir();

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// "{prefix}" and six random letters or digits inside `dir`, created with mode 0700.
std::expected<ScopedDir, io::Error> make_scoped_dir(const std::filesystem::path& dir, std::string_view prefix);

}  // namespace ostrel::fsutil
