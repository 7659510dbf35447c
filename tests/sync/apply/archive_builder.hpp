// Builds gzip-compressed tar archives for tests, with libarchive's writer, and a truncated one
// by hand.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "sync/apply/libarchive.hpp"

namespace ostrel::testing {

struct ArchiveEntry {
    std::string path;
    std::string content;
    unsigned type = AE_IFREG;
    std::string link;        // symlink target, or hard-link target with `hard`
    bool hard = false;
    long long header_size = -1;  // the size the header claims; -1: the content's
};

inline ArchiveEntry file_entry(std::string path, std::string content, long long header_size = -1) {
    return {std::move(path), std::move(content), AE_IFREG, "", false, header_size};
}
inline ArchiveEntry typed_entry(std::string path, unsigned type) { return {std::move(path), "", type, "", false, -1}; }
inline ArchiveEntry link_entry(std::string path, std::string target, bool hard) {
    return {std::move(path), "", hard ? AE_IFREG : AE_IFLNK, std::move(target), hard, -1};
}

inline std::string build_archive(const std::vector<ArchiveEntry>& entries) {
    if (!sync::apply::libarchive::load()) return {};
    std::string buffer(1u << 22, '\0');
    size_t used = 0;
    struct archive* out = archive_write_new();
    archive_write_add_filter_gzip(out);
    archive_write_set_format_pax_restricted(out);
    archive_write_open_memory(out, buffer.data(), buffer.size(), &used);
    for (const auto& e : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, 0644);
        if (!e.link.empty()) {
            if (e.hard) archive_entry_set_hardlink(entry, e.link.c_str());
            else archive_entry_set_symlink(entry, e.link.c_str());
        }
        const bool has_data = e.type == AE_IFREG && e.link.empty();
        archive_entry_set_size(entry, has_data ? (e.header_size >= 0 ? e.header_size : static_cast<long long>(e.content.size())) : 0);
        archive_write_header(out, entry);
        if (has_data) archive_write_data(out, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(out);
    archive_write_free(out);
    buffer.resize(used);
    return buffer;
}

// An uncompressed tar holding one file `path` whose header claims `claimed` bytes (in the
// base-256 size form, so any size fits) but that carries only `data` and then ends: the
// archive a writer cannot make, since it pads every entry to its claimed size.
inline std::string truncated_tar(const std::string& path, std::uint64_t claimed, const std::string& data) {
    std::string header(512, '\0');
    const auto field = [&](std::size_t at, std::string_view text) { header.replace(at, text.size(), text); };
    field(0, path);
    field(100, "0000644");
    field(108, "0000000");
    field(116, "0000000");
    header[124] = static_cast<char>(0x80);
    for (int i = 0; i < 8; ++i) header[135 - i] = static_cast<char>((claimed >> (8 * i)) & 0xff);
    field(136, "00000000000");
    header[156] = '0';
    field(257, std::string_view("ustar\0" "00", 8));
    field(148, "        ");
    unsigned sum = 0;
    for (const char c : header) sum += static_cast<unsigned char>(c);
    char checksum[8];
    std::snprintf(checksum, sizeof checksum, "%06o", sum);
    field(148, std::string_view(checksum, 6));
    header[154] = '\0';
    header[155] = ' ';
    return header + data;
}

}  // namespace ostrel::testing
