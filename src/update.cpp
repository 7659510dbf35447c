/*
 * Turns the gateway's release manifest into a decision and, on request, into a replaced
 * executable. compare_release weighs the advertised version against the running one;
 * download_and_stage streams the artifact into a temporary file while hashing the same bytes. Only
 * a file whose digest matches the manifest is renamed to its staged name, and that staged file is
 * what swap_binary puts in place. Failures travel as UpdateError values, which text() puts into
 * words.
 */
#include "update.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "auth/loopback/gateway_url.hpp"
#include "basedirs.hpp"
#include "brand.hpp"
#include "digest.hpp"
#include "gateway/fetch.hpp"
#include "net/status_line.hpp"
#include "obs/event.hpp"
#include "overloaded.hpp"
#include "semver.hpp"
#include "update/download.hpp"
#include "update/install.hpp"
#include "update/install/windows.hpp"

namespace ostrel::update {

namespace fs = std::filesystem;

namespace {

constexpr auto target = "nimbrel_ostrel::update";
// The whole download exchange, body included.
constexpr std::chrono::seconds download_timeout{900};

// A release executable checked only by a digest from the same gateway must not come over
// plain http from a host other than this machine.
bool plain_http_elsewhere(std::string_view base_url) {
    const bool plain = base_url.size() >= 7 && std::equal(base_url.begin(), base_url.begin() + 7, "http://",
                                                          [](char a, char b) { return std::tolower(a) == b; });
    return plain && !auth::loopback::is_acceptable_gateway_url(base_url);
}

UpdateError io_error(const fs::path& path, int errnum) { return UpdateError{UpdateError::Io{path, io::os_error(errnum)}}; }

// Loops because ::write may take fewer bytes than offered: if it takes 4 of 10, the remaining 6
// are offered next. The error is the errno value, and part of the bytes may be in the file by
// then.
std::expected<void, int> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            // A signal arrived before anything was written, so the same bytes are offered again.
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Owns the descriptor so that an early co_return of the download still closes it. Copying is
// deleted since two owners would close the same number twice.
class FileCloser {
public:
    explicit FileCloser(int fd) : fd_(fd) {}
    ~FileCloser() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;
    // Leaves -1 behind, so the destructor does not close a number that the process may have reused
    // for another file.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace

// The version is not parsed and the digest's form is not checked here: compare_release and
// download_and_stage parse the version themselves, and the digest is only compared as text.
std::expected<ReleaseManifest, json::Error> json_read(const json::Value& v, json::Tag<ReleaseManifest>) {
    const auto fields = TRY(json::Fields::open(v, "ReleaseManifest", {"version", "sha256", "size", "notes_url"}));
    auto version = TRY(fields.required<std::string>("version"));
    auto sha256 = TRY(fields.required<std::string>("sha256"));
    const auto size = TRY(fields.required<std::uint64_t>("size"));
    auto notes_url = TRY(fields.optional<std::string>("notes_url"));
    return ReleaseManifest{std::move(version), std::move(sha256), size, std::move(notes_url)};
}

// One lambda per alternative and no catch-all, so a new error kind does not compile until it has
// its wording here.
std::string UpdateError::text() const {
    return std::visit(Overloaded{
                          [](const Check& e) { return fmt::format("update check failed: {}", e.source.text()); },
                          [](const BadRemoteVersion& e) {
                              return fmt::format("gateway advertised an unparseable version {}: {}", e.version, e.source);
                          },
                          [](const BadLocalVersion& e) {
                              return fmt::format("this build carries an unparseable version {}: {}", e.version, e.source);
                          },
                          [](const Download& e) { return fmt::format("download failed: {}", e.source); },
                          [](const DownloadStatus& e) {
                              return fmt::format("gateway rejected the download: status={}: {}", net::status_line(e.status),
                                                 e.rejection.display());
                          },
                          [](const ChecksumMismatch& e) {
                              return fmt::format("checksum mismatch: expected {}, got {}", e.expected, e.actual);
                          },
                          [](const NoUpdateDir&) { return std::string("could not resolve the update download directory"); },
                          [](const NotWritable& e) { return fmt::format("{} is not writable; {}", e.path.string(), e.hint); },
                          [](const LocateExe& e) {
                              return fmt::format("could not locate the running executable: {}", e.source.text());
                          },
                          [](const Io& e) { return fmt::format("io error at {}: {}", e.path.string(), e.source.text()); },
                          [](const Relaunch& e) { return fmt::format("relaunch failed: {}", e.source.text()); },
                          [](const VersionChanged& e) {
                              return fmt::format("the published version changed from {} to {} mid-install; try again",
                                                 e.expected, e.actual);
                          },
                      },
                      value);
}

std::expected<ReleaseCheck, UpdateError> compare_release(std::string_view running, const ReleaseManifest& release) {
    const auto remote = semver::parse(release.version);
    if (!remote) return std::unexpected(UpdateError{UpdateError::BadRemoteVersion{release.version, remote.error()}});
    const auto local = semver::parse(running);
    if (!local) return std::unexpected(UpdateError{UpdateError::BadLocalVersion{std::string(running), local.error()}});
    // Precedence is numeric per component: for a running 1.9.0, a release 1.10.0 compares greater
    // and is Available, though as text it would sort lower.
    if (semver::compare(*remote, *local) > 0) return ReleaseCheck{ReleaseCheck::Available{release}};
    return ReleaseCheck{ReleaseCheck::Current{std::string(running)}};
}

void to_json(json::Value& out, const InstalledUpdate& installed) {
    out = json::Value::object();
    out["version"] = installed.version;
    out["path"] = installed.path;
}

boost::asio::awaitable<std::expected<ReleaseCheck, UpdateError>> check(gateway::GatewayClient gateway, std::string bearer) {
    auto release = co_await gateway::fetch::request_latest_release(std::move(gateway), std::move(bearer),
                                                                   std::string(kPlatform), true);
    if (!release) co_return std::unexpected(UpdateError{UpdateError::Check{std::move(release.error())}});
    co_return compare_release(brand::current().version, *release);
}

// Stays in the folder of path because rename() cannot cross filesystems. The process id keeps two
// processes apart and the time separates attempts within one: "/u/app" in process 42 at 5000 ns
// gives "/u/app.tmp.42.5000".
fs::path temp_sibling(const fs::path& path) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    const auto name = fmt::format("{}.tmp.{}.{}", path.filename().string(), ::getpid(), nanos);
    return path.has_parent_path() ? path.parent_path() / name : fs::path(name);
}

// Checks that need no network come first, so an update that could not be installed costs no
// download. The parameters are taken by value so that the coroutine's frame owns them while it is
// suspended.
boost::asio::awaitable<std::expected<fs::path, UpdateError>> download_and_stage(gateway::GatewayClient gateway,
                                                                                std::string bearer,
                                                                                ReleaseManifest release,
                                                                                DownloadProgress progress,
                                                                                Placement where) {
    auto executable = install::probe_writable(where.executable);
    if (!executable) co_return std::unexpected(std::move(executable.error()));
    // The version names a file below; only a semantic version may.
    if (auto parsed = semver::parse(release.version); !parsed)
        co_return std::unexpected(UpdateError{UpdateError::BadRemoteVersion{release.version, parsed.error()}});
    if (plain_http_elsewhere(gateway.base_url))
        co_return std::unexpected(UpdateError{UpdateError::Download{
            fmt::format("refusing to download a release over plain http from {}", gateway.base_url)}});
    if (!where.updates_dir) co_return std::unexpected(UpdateError{UpdateError::NoUpdateDir{}});
    const auto& folder = *where.updates_dir;
    std::error_code ec;
    // The error code is tested, not the returned bool, which is also false when the folder already
    // exists.
    if (fs::create_directories(folder, ec); ec) co_return std::unexpected(io_error(folder, ec.value()));
    const auto staged = folder / fmt::format("update-{}-{}", release.version, kPlatform);
    const auto temporary = temp_sibling(staged);

    auto request = gateway::request_to(gateway, "GET", fmt::format("/v1/ostrel/download/{}", kPlatform), bearer);
    request.timeout = download_timeout;
    auto response = co_await gateway.http.send(std::move(request));
    if (!response) co_return std::unexpected(UpdateError{UpdateError::Download{response.error().text()}});
    // Anything outside 200-299 is a rejection, so a 302 that arrives here is reported and its body
    // is not taken for the executable.
    if (response->status < 200 || response->status > 299) {
        std::vector<std::string> secrets{bearer};
        auto [status, rejection] = co_await gateway::errors::read_rejection(std::move(*response), std::move(secrets));
        co_return std::unexpected(UpdateError{UpdateError::DownloadStatus{status, std::move(rejection)}});
    }

    // O_NOFOLLOW makes the open fail if the name is a symbolic link, O_CLOEXEC keeps the
    // descriptor out of programs started meanwhile, and 0600 limits the file to its owner, with no
    // execute permission yet.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) co_return std::unexpected(io_error(temporary, errno));
    FileCloser file(fd);
    Sha256Stream digest;
    std::uint64_t received = 0;
    for (;;) {
        // Three outcomes: an error, an empty optional at the end of the body, or a chunk, hence
        // the double dereference below.
        auto chunk = co_await response->body.next();
        if (!chunk) co_return std::unexpected(UpdateError{UpdateError::Download{chunk.error().text()}});
        if (!*chunk) break;
        const std::string& bytes = **chunk;
        // An empty chunk is not the end; it is skipped so that progress is called only after bytes
        // were written.
        if (bytes.empty()) continue;
        digest.update(bytes);
        if (auto written = write_all(fd, bytes); !written) co_return std::unexpected(io_error(temporary, written.error()));
        // Saturates instead of wrapping: with received 3 below the maximum, a chunk of 5 gives the
        // maximum, where plain addition would give 1.
        received = bytes.size() > std::numeric_limits<std::uint64_t>::max() - received
                       ? std::numeric_limits<std::uint64_t>::max()
                       : received + bytes.size();
        progress(received, release.size);
    }
    // Forces the contents to storage before the rename, else a crash could leave the staged name
    // on an incomplete file.
    if (::fsync(fd) != 0) co_return std::unexpected(io_error(temporary, errno));
    // Closed by hand because close() can report a late write error, which the destructor would
    // drop.
    if (::close(file.release()) != 0) co_return std::unexpected(io_error(temporary, errno));

    auto computed = digest.finish_hex();
    if (computed != release.sha256) {
        // A failed removal is only logged; the caller still gets the mismatch, which is the reason
        // the update stopped.
        if (::unlink(temporary.c_str()) != 0)
            LOG_WARN(target, "update: could not remove mismatched download", {"error", io::last_os_error().text()},
                     {"path", temporary.string()});
        co_return std::unexpected(UpdateError{UpdateError::ChecksumMismatch{release.sha256, std::move(computed)}});
    }
    // Both names are in one folder, so the rename is atomic and replaces a staged file of the same
    // version. Pruning comes after it, when the file to keep exists.
    if (::rename(temporary.c_str(), staged.c_str()) != 0) co_return std::unexpected(io_error(staged, errno));
    download::prune_superseded(folder, staged);
    LOG_INFO(target, "update: artifact downloaded and verified", {"version", release.version}, {"path", staged.string()});

    auto swapped = install::windows::swap_binary(staged, *executable);
    if (!swapped) co_return std::unexpected(std::move(swapped.error()));
    // The new executable is already in place, so a leftover staged file does not fail the update.
    if (fs::remove(staged, ec); ec)
        LOG_DEBUG(target, "update: staging cleanup failed", {"error", io::os_error(ec.value()).text()},
                  {"path", staged.string()});
    co_return std::move(*swapped);
}

boost::asio::awaitable<std::expected<fs::path, UpdateError>> download_and_stage(gateway::GatewayClient gateway,
                                                                                std::string bearer,
                                                                                ReleaseManifest release,
                                                                                DownloadProgress progress) {
    auto executable = install::locate_current_exe();
    if (!executable) co_return std::unexpected(std::move(executable.error()));
    // Named first: g++ 12 destroys temporaries of a co_await expression twice.
    auto placed = download_and_stage(std::move(gateway), std::move(bearer), std::move(release), std::move(progress),
                                     Placement{*executable, basedirs::updates_dir()});
    // Creating the awaitable ran nothing yet; asio starts it at this co_await, and it is moved
    // because it cannot be copied.
    co_return co_await std::move(placed);
}

}  // namespace ostrel::update
