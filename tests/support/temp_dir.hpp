// A fresh temporary folder for one test, removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ostrel::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

private:
    std::filesystem::path path_;
};

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Creates or replaces a file with `content`.
void write_file(const std::filesystem::path& path, std::string_view content);

// The same, creating the folders above the file first.
void write_file_in(const std::filesystem::path& path, std::string_view content);

// The permission bits (07777) of `path` itself, not of a link's target. Throws
// std::runtime_error when it cannot be examined.
mode_t mode_of(const std::filesystem::path& path);

// The names of the entries of `dir`.
std::set<std::string> names_in(const std::filesystem::path& dir);

// Every path below `root`, relative to it and sorted, links not followed; a folder's ends in "/".
std::vector<std::string> tree_listing(const std::filesystem::path& root);

}  // namespace ostrel::testing
