#include "sync/apply/fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sodium/crypto_hash_sha256.h>

#include "digest.hpp"
#include "gateway/fetch.hpp"
#include "obs/event.hpp"
#include "obs/fd_write.hpp"
#include "platform/owner_only.hpp"
#include "sync/apply/libarchive.hpp"
#include "tasks/bounded.hpp"

namespace ostrel::sync::apply::fetch {

namespace {

constexpr std::string_view kTarget = "nimbrel_ostrel::sync::fetch";
constexpr std::size_t kFilesInFlight = 8;
constexpr std::size_t kArchiveChunk = 64 * 1024;

ApplyError unsafe(std::string text) { return ApplyError{ApplyError::UnsafePath{std::move(text)}}; }

ApplyError io_failure(std::string context, io::Error source) {
    return ApplyError{ApplyError::Io{std::move(context), std::move(source)}};
}

std::string archive_action(std::string_view action, std::string_view plugin_id) {
    return fmt::format("{} for plugin {}", action, plugin_id);
}

std::expected<void, ApplyError> create_parent(const fs::path& target) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(io_failure(fmt::format("create parent {}", target.parent_path().string()),
                                              io::os_error(ec.value())));
    return {};
}

std::expected<void, ApplyError> check_digest(const manifest::PluginEntry& plugin, std::string_view path,
                                             std::string actual, const manifest::Sha256Digest& expected) {
    if (actual == expected.str()) return {};
    return std::unexpected(ApplyError{ApplyError::HashMismatch{
        fmt::format("file {}/{}", plugin.id.str(), path), std::string(expected.str()), std::move(actual)}});
}

// Opens a staged file for writing: created or truncated, a link there not followed.
platform::Fd open_staged(const fs::path& path) {
    return platform::Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
}

ApplyError write_failure(const fs::path& path) {
    return io_failure(fmt::format("write {}", path.string()), io::last_os_error());
}

// The installed file's bytes when they are exactly the manifest's; none on any failure.
std::optional<std::string> reusable(const fs::path& installed, const manifest::PluginFile& file) {
    auto path = safe_join(installed, file.path);
    if (!path) return std::nullopt;
    platform::Fd fd(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info{};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) != file.size) {
        return std::nullopt;
    }
    std::string bytes(file.size, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (got <= 0) return std::nullopt;
        filled += static_cast<std::size_t>(got);
    }
    if (sha256_hex(bytes) != file.sha256.str()) return std::nullopt;
    return bytes;
}

struct ArchiveReader {
    struct archive* handle = archive_read_new();
    ~ArchiveReader() {
        if (handle) archive_read_free(handle);
    }
    std::string error() const {
        const char* text = handle ? archive_error_string(handle) : nullptr;
        return text ? text : "unreadable archive";
    }
};

// The current entry's data into `target`, read and hashed in bounded chunks: the size the
// header and the manifest claim is compared, never allocated, so an archive that ends early
// costs one chunk. The file is removed again when the entry fails.
std::expected<void, ApplyError> copy_entry(const ArchiveReader& reader, const manifest::PluginEntry& plugin,
                                           std::string_view path, const manifest::PluginFile& file,
                                           const fs::path& target, std::span<char> chunk) {
    const auto failed = [&](ApplyError error) {
        std::error_code ignored;
        fs::remove(target, ignored);
        return std::unexpected(std::move(error));
    };
    const auto unreadable = [&](std::string text) {
        return failed(io_failure(archive_action("read archive file", plugin.id.str()), io::other(std::move(text))));
    };
    platform::Fd fd = open_staged(target);
    if (fd.get() < 0) return failed(write_failure(target));
    crypto_hash_sha256_state digest;
    crypto_hash_sha256_init(&digest);
    std::uint64_t copied = 0;
    for (;;) {
        const la_ssize_t got = archive_read_data(reader.handle, chunk.data(), chunk.size());
        if (got < 0) {
            return unreadable(fmt::format("archive entry {} ends early after {} of {} bytes: {}", path, copied,
                                          file.size, reader.error()));
        }
        if (got == 0) break;
        const std::string_view piece(chunk.data(), static_cast<std::size_t>(got));
        if (piece.size() > file.size - copied)
            return unreadable(fmt::format("archive entry {} is longer than its header says", path));
        crypto_hash_sha256_update(&digest, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
        if (!obs::write_all(fd.get(), piece)) return failed(write_failure(target));
        copied += piece.size();
    }
    if (copied != file.size)
        return unreadable(fmt::format("archive entry {} ends early after {} of {} bytes", path, copied, file.size));
    if (::close(fd.release()) != 0) return failed(write_failure(target));
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> hash{};
    crypto_hash_sha256_final(&digest, hash.data());
    if (auto checked = check_digest(plugin, path, hex_lower(hash), file.sha256); !checked)
        return failed(std::move(checked).error());
    return {};
}

// The entry's path with "." parts dropped; none when a part is empty-rooted or "..".
std::optional<std::string> normalise_entry(std::string_view path) {
    if (path.starts_with('/')) return std::nullopt;
    std::string out;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        const auto part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        if (!out.empty()) out += '/';
        out += part;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace

std::expected<std::string, ApplyError> safe_relative_path(std::string_view text) {
    if (text.empty() || text.starts_with('/') || text.starts_with('\\')) return std::unexpected(unsafe(std::string(text)));
    std::string joined;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = text.size();
        const auto part = text.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == "." || part == ".." || part.find(':') != std::string_view::npos ||
            part.find('\0') != std::string_view::npos) {
            return std::unexpected(unsafe(std::string(text)));
        }
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    return joined;
}

std::expected<fs::path, ApplyError> safe_join(const fs::path& base, std::string_view text) {
    auto relative = safe_relative_path(text);
    if (!relative) return std::unexpected(std::move(relative).error());
    return base / *relative;
}

std::size_t archive_limit(const manifest::PluginEntry& plugin) {
    // Per file a header, a pax extension record with its own header, padding, and a few
    // folder entries; the end-of-archive blocks and gzip's own framing on top.
    constexpr std::size_t per_file = 8 * 512;
    constexpr std::size_t fixed = 64 * 1024;
    std::size_t limit = fixed;
    for (const auto& file : plugin.files) {
        const std::size_t add = static_cast<std::size_t>(file.size) + per_file;
        if (add < per_file || limit + add < limit) return SIZE_MAX;
        limit += add;
    }
    return limit;
}

std::expected<void, ApplyError> write_staged_file(const fs::path& path, std::string_view bytes) {
    platform::Fd fd = open_staged(path);
    if (fd.get() < 0 || !obs::write_all(fd.get(), bytes) || ::close(fd.release()) != 0)
        return std::unexpected(write_failure(path));
    return {};
}

std::expected<void, ApplyError> unpack_archive(std::string_view bytes, const manifest::PluginEntry& plugin,
                                               const fs::path& staging) {
    const std::string_view id = plugin.id.str();
    std::map<std::string, const manifest::PluginFile*, std::less<>> expected;
    for (const auto& file : plugin.files) expected.emplace(file.path, &file);

    if (const auto& loaded = libarchive::load(); !loaded)
        return std::unexpected(io_failure(archive_action("read archive", id), io::other(loaded.error().text())));
    ArchiveReader reader;
    std::vector<char> chunk(kArchiveChunk);
    if (!reader.handle || archive_read_support_filter_gzip(reader.handle) != ARCHIVE_OK ||
        archive_read_support_format_tar(reader.handle) != ARCHIVE_OK ||
        archive_read_open_memory(reader.handle, bytes.data(), bytes.size()) != ARCHIVE_OK) {
        return std::unexpected(io_failure(archive_action("read archive", id), io::other(reader.error())));
    }
    for (;;) {
        struct archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.handle, &entry);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN)
            return std::unexpected(io_failure(archive_action("read archive entry", id), io::other(reader.error())));
        const char* raw_path = archive_entry_pathname(entry);
        if (!raw_path)
            return std::unexpected(io_failure(archive_action("read archive entry path", id), io::other(reader.error())));
        const std::string written_path(raw_path);
        const auto refused = [&] { return std::unexpected(unsafe(fmt::format("{}: archive entry {}", id, written_path))); };
        const auto path = normalise_entry(written_path);
        if (!path) return refused();
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFDIR) continue;
        if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr) return refused();
        const auto found = expected.find(*path);
        if (found == expected.end()) return refused();
        const manifest::PluginFile& file = *found->second;
        expected.erase(found);

        if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0 ||
            static_cast<std::uint64_t>(archive_entry_size(entry)) != file.size) {
            return std::unexpected(io_failure(
                archive_action("read archive file", id),
                io::error(io::ErrorKind::InvalidData,
                          fmt::format("archive entry {} is {} bytes; the manifest says {}", *path,
                                      archive_entry_size(entry), file.size))));
        }
        auto target = safe_join(staging, *path);
        if (!target) return std::unexpected(std::move(target).error());
        if (auto made = create_parent(*target); !made) return made;
        if (auto copied = copy_entry(reader, plugin, *path, file, *target, chunk); !copied) return copied;
    }
    if (!expected.empty()) {
        return std::unexpected(io_failure(archive_action("complete archive", id),
                                          io::error(io::ErrorKind::NotFound,
                                                    fmt::format("archive lacks manifest file {}", expected.begin()->first))));
    }
    return {};
}

boost::asio::awaitable<std::expected<void, ApplyError>> stage_files(const Source& source,
                                                                   const manifest::PluginEntry& plugin,
                                                                   const fs::path& staging, const fs::path& installed) {
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) co_return std::unexpected(io_failure(fmt::format("create stage {}", staging.string()), io::os_error(ec.value())));
    std::vector<fs::path> targets;
    for (const auto& file : plugin.files) {
        auto target = safe_join(staging, file.path);
        if (!target) co_return std::unexpected(std::move(target).error());
        if (auto made = create_parent(*target); !made) co_return std::unexpected(std::move(made).error());
        targets.push_back(std::move(*target));
    }
    std::vector<std::optional<std::string>> reuse;
    for (const auto& file : plugin.files) reuse.push_back(reusable(installed, file));

    const auto one = [&](std::size_t i) -> boost::asio::awaitable<std::expected<bool, ApplyError>> {
        const auto& file = plugin.files[i];
        if (reuse[i]) {
            LOG_DEBUG(kTarget, "installed file matches the manifest digest; reused without download",
                      {"plugin_id", plugin.id.str()}, {"path", file.path});
            auto written = write_staged_file(targets[i], *reuse[i]);
            if (!written) co_return std::unexpected(std::move(written).error());
            co_return true;
        }
        auto fetched = co_await gateway::fetch::fetch_plugin_file(file.path, source.client, plugin.id, source.bearer,
                                                                  static_cast<std::size_t>(file.size));
        if (!fetched) co_return std::unexpected(ApplyError{ApplyError::PluginFetch{std::move(fetched).error()}});
        if (auto checked = check_digest(plugin, file.path, sha256_hex(*fetched), file.sha256); !checked)
            co_return std::unexpected(std::move(checked).error());
        auto written = write_staged_file(targets[i], *fetched);
        if (!written) co_return std::unexpected(std::move(written).error());
        co_return true;
    };
    auto run = tasks::run_bounded<bool, ApplyError>(plugin.files.size(), kFilesInFlight, one, [](std::size_t, bool&) {});
    auto ended = co_await std::move(run);
    if (!ended) co_return std::unexpected(std::move(ended).error());
    co_return std::expected<void, ApplyError>{};
}

}  // namespace ostrel::sync::apply::fetch
