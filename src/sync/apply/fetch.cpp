#include "sync/apply/fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "digest.hpp"
#include "gateway/fetch.hpp"
#include "obs/event.hpp"
#include "platform/owner_only.hpp"
#include "sync/apply/libarchive.hpp"
#include "tasks/bounded.hpp"

namespace ostrel::sync::apply::fetch {

namespace {

constexpr std::string_view kTarget = "nimbrel_ostrel::sync::fetch";
constexpr std::size_t kFilesInFlight = 8;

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
                                             std::string_view bytes, const manifest::Sha256Digest& expected) {
    auto actual = sha256_hex(bytes);
    if (actual == expected.str()) return {};
    return std::unexpected(ApplyError{ApplyError::HashMismatch{
        fmt::format("file {}/{}", plugin.id.str(), path), std::string(expected.str()), std::move(actual)}});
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
    const auto failed = [&] { return std::unexpected(io_failure(fmt::format("write {}", path.string()), io::last_os_error())); };
    platform::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) return failed();
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t put = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (put < 0) {
            if (errno == EINTR) continue;
            return failed();
        }
        written += static_cast<std::size_t>(put);
    }
    if (::close(fd.release()) != 0) return failed();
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
        std::string content(file.size, '\0');
        std::size_t filled = 0;
        for (;;) {
            char probe;
            char* into = filled < content.size() ? content.data() + filled : &probe;
            const std::size_t room = filled < content.size() ? content.size() - filled : 1;
            const la_ssize_t got = archive_read_data(reader.handle, into, room);
            if (got < 0)
                return std::unexpected(io_failure(archive_action("read archive file", id), io::other(reader.error())));
            if (got == 0) break;
            if (filled >= content.size())
                return std::unexpected(io_failure(archive_action("read archive file", id),
                                                  io::other(fmt::format("archive entry {} is longer than its header says", *path))));
            filled += static_cast<std::size_t>(got);
        }
        if (filled != content.size())
            return std::unexpected(io_failure(archive_action("read archive file", id),
                                              io::other(fmt::format("archive entry {} ends early", *path))));
        if (auto checked = check_digest(plugin, *path, content, file.sha256); !checked) return checked;
        auto target = safe_join(staging, *path);
        if (!target) return std::unexpected(std::move(target).error());
        if (auto made = create_parent(*target); !made) return made;
        if (auto written = write_staged_file(*target, content); !written) return written;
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
        if (auto checked = check_digest(plugin, file.path, *fetched, file.sha256); !checked)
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
