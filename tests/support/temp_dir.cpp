/*
 * Gives tests a temporary folder that lives as long as its object, and small helpers to write,
 * read and inspect files in it. Listings come back sorted, so tests can compare them directly.
 */
#include "support/temp_dir.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace ostrel::testing {

TempDir::TempDir() {
    auto pattern = (std::filesystem::temp_directory_path() / "ostrel-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // If the file did not open, nothing is inserted and the result is an empty string.
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void write_file_in(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, content);
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path.string() + " failed");
    // The mask drops the file type bits: a regular file's 0100644 becomes 0644.
    return st.st_mode & 07777;
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

std::vector<std::string> tree_listing(const std::filesystem::path& root) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        auto name = std::filesystem::relative(entry.path(), root).string();
        // is_directory looks through links, so the second test keeps the slash off a link to a
        // folder.
        if (entry.is_directory() && !entry.is_symlink()) name += "/";
        out.push_back(std::move(name));
    }
    // Directory iteration has no specified order.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace ostrel::testing
