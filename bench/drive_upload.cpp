// What a first upload of a large Drive folder costs in state saves.
//   drive-upload PORT
// PORT is a running test-gateway program. 10,000 files of 1 KiB in nested folders are
// committed by one sync pass; the run prints the pass time, the number of state saves and the
// state-file bytes written, and exits 1 unless every file was committed and the saves stay
// within files / 256 + elapsed seconds + 2 (one save per committed file would be 10,000).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/core.h>

#include "drive/run.hpp"
#include "drive_gateway.hpp"
#include "net/client.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kUploadFiles = 10'000;

int upload_fail(const std::string& why) {
    std::fprintf(stderr, "drive-upload: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return upload_fail("usage: drive-upload PORT");
    const std::string origin = fmt::format("http://127.0.0.1:{}", argv[1]);
    const auto dir = fs::temp_directory_path() / fmt::format("drive-upload-{}", ::getpid());
    const auto folder = dir / "Drive";
    const std::string kib(1024, 'x');
    for (int n = 0; n < kUploadFiles; ++n) {
        const auto file = folder / fmt::format("team-{}", n / 1000) / fmt::format("project-{}", n / 100 % 10) /
                          fmt::format("note-{}.txt", n);
        fs::create_directories(file.parent_path());
        std::ofstream(file) << fmt::format("{:08}", n) << kib.substr(8);
    }

    asio::io_context io;
    asio::thread_pool blocking(1);
    ostrel::net::ClientOptions options;
    auto http = ostrel::net::HttpClient::build(io.get_executor(), options);
    if (!http) return upload_fail(http.error().text());
    auto token = ostrel::bench::drive_bench_run(io, ostrel::bench::drive_bench_token(*http, origin));
    if (!token) return upload_fail(token.error());

    int saves = 0;
    std::uintmax_t bytes = 0;
    ostrel::drive::run::StateSaver counting = [&](const ostrel::drive::run::DriveState& state, const fs::path& path) {
        auto saved = ostrel::drive::run::save_state(state, path);
        ++saves;
        std::error_code ec;
        bytes += fs::file_size(path, ec);
        return saved;
    };
    ostrel::drive::run::DriveContext context{
        ostrel::drive::PassContext{ostrel::drive::client::DriveClient{*http, origin, *token, blocking.get_executor()},
                                   folder, "bench", {}},
        *ostrel::identifiers::DriveDeviceId::parse("bench-device"),
        dir / "metadata" / std::string(ostrel::drive::run::kLockFileName),
        std::make_shared<ostrel::tasks::Mutex>(io.get_executor()),
        std::make_shared<ostrel::drive::status::DriveStatusHandle>(),
        counting};
    const auto started = Clock::now();
    auto report = ostrel::bench::drive_bench_run(io, ostrel::drive::run::sync_pass(std::move(context)));
    const auto elapsed = Clock::now() - started;
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!report) return upload_fail(report.error().text());

    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    const auto limit = kUploadFiles / 256 + seconds + 2;
    std::printf("files=%d pass_ms=%lld saves=%d state_bytes_written=%ju limit=%lld\n", kUploadFiles,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()), saves,
                bytes, static_cast<long long>(limit));
    if (report->committed != static_cast<std::size_t>(kUploadFiles))
        return upload_fail(fmt::format("{} files committed", report->committed));
    if (saves > limit) return upload_fail(fmt::format("{} saves exceed {}", saves, limit));
    return 0;
}
