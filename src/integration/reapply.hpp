// The shared file routines of the host integrations: what a verified write hands back.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "io/error.hpp"

namespace ostrel::integration::reapply {

// A file written and read back: its path and the SHA-256 of the bytes written (64 lower-case
// hexadecimal digits). Collected as installation evidence.
struct FileReceipt {
    std::filesystem::path path;
    std::string sha256;
    friend bool operator==(const FileReceipt&, const FileReceipt&) = default;
};

// For a file the caller has just written: reads it back and compares it with `bytes` ("{path}:
// contents did not match the requested write" when they differ), then yields the receipt.
std::expected<FileReceipt, io::Error> write_with_receipt(const std::filesystem::path& path, std::string_view bytes);

}  // namespace ostrel::integration::reapply
