// The Drive folder scan and the file hash against the plainest tools doing the same reads.
//
// BM_DriveScanSettled: a tree of 10,000 files in nested folders whose drive state is settled
// (every entry matches its file). Each iteration runs local_changes and then a plain recursive
// opendir/lstat walk of the same tree; "ratio" is the scan's time over the walk's (the target
// is at most 2). Any file hashed fails the run: a settled tree must cost metadata reads only.
//
// BM_DriveNoChangePass: the whole sync pass over that tree against a test-gateway program.
//
// BM_DriveHashVsSha256sum: a 256 MiB file, page cache warm. Each iteration hashes it with
// hash_file and then with the sha256sum program; "throughput_ratio" is hash_file's bytes per
// second over sha256sum's (the target is at least 0.8). Differing digests fail the run.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "drive/hash.hpp"
#include "drive/run.hpp"
#include "drive/scan.hpp"
#include "drive_gateway.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel::drive::run::DriveEntryState;
using ostrel::drive::run::DriveState;
using bench_clock = std::chrono::steady_clock;

// A fresh folder under the temporary directory, removed afterwards.
class BenchFolder {
public:
    BenchFolder() {
        std::string pattern = (fs::temp_directory_path() / "drive-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
        path_ = pattern;
    }
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;
    ~BenchFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::size_t lstat_walk(const fs::path& dir) {
    std::size_t files = 0;
    DIR* listing = ::opendir(dir.c_str());
    if (!listing) return 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const auto path = dir / entry->d_name;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) continue;
        if (S_ISDIR(info.st_mode)) files += lstat_walk(path);
        else if (S_ISREG(info.st_mode)) ++files;
    }
    ::closedir(listing);
    return files;
}

// 10,000 files of a few bytes in nested folders under `drive`, and the state that has every
// one of them settled.
DriveState settled_tree(const fs::path& drive) {
    DriveState settled;
    const auto revision = *ostrel::identifiers::DocumentRevisionId::parse("44444444-4444-4444-8444-444444444444");
    for (int top = 0; top < 10; ++top) {
        for (int sub = 0; sub < 10; ++sub) {
            const auto dir = drive / fmt::format("team-{}", top) / fmt::format("project-{}", sub);
            fs::create_directories(dir);
            for (int n = 0; n < 100; ++n) {
                const auto rel = fmt::format("team-{}/project-{}/note-{}.md", top, sub, n);
                const std::string content = fmt::format("note {} of {}\n", n, rel);
                std::ofstream(drive / rel) << content;
                const auto stat = ostrel::drive::scan::stat_file(drive / rel);
                settled.entries.insert_or_assign(
                    rel, DriveEntryState{std::nullopt, revision,
                                         *ostrel::identifiers::ContentHash::parse(
                                             ostrel::drive::hash::hash_file(drive / rel)->sha256),
                                         stat->mtime_unix, stat->size});
            }
        }
    }
    return settled;
}

void BM_DriveScanSettled(benchmark::State& state) {
    const BenchFolder folder;
    const auto drive = folder.path() / "Drive";
    const DriveState settled = settled_tree(drive);
    std::atomic<std::size_t> hashed = 0;
    const ostrel::drive::scan::Hasher counting = [&hashed](const fs::path& path) {
        ++hashed;
        return ostrel::drive::hash::hash_file(path);
    };

    bench_clock::duration scanning{};
    bench_clock::duration walking{};
    std::size_t walked = 0;
    for (auto _ : state) {
        const auto t0 = bench_clock::now();
        auto changes = ostrel::drive::scan::local_changes(drive, settled, counting);
        benchmark::DoNotOptimize(changes);
        const auto t1 = bench_clock::now();
        walked = lstat_walk(drive);
        benchmark::DoNotOptimize(walked);
        const auto t2 = bench_clock::now();
        scanning += t1 - t0;
        walking += t2 - t1;
        if (!changes || !changes->changed.empty() || !changes->settled.empty()) {
            state.SkipWithError("the settled tree did not scan as unchanged");
            return;
        }
    }
    if (hashed > 0) {
        state.SkipWithError(fmt::format("{} unchanged files were hashed", hashed.load()).c_str());
        return;
    }
    if (walked != 10'000) {
        state.SkipWithError("the walk did not find the 10,000 files");
        return;
    }
    const auto iterations = static_cast<double>(state.iterations());
    const auto ms = [&](bench_clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count() / iterations;
    };
    state.counters["scan_ms"] = ms(scanning);
    state.counters["lstat_walk_ms"] = ms(walking);
    state.counters["ratio"] = ms(scanning) / ms(walking);
}

BENCHMARK(BM_DriveScanSettled)->Iterations(30)->Unit(benchmark::kMillisecond);

// The whole sync pass over the same settled tree, the gateway (a test-gateway program on port
// $DRIVE_BENCH_PORT) answering an empty change page: nothing pulled, committed or pending, one
// state save (the cursor) per pass. "ratio" is the pass's time over the plain lstat walk (the
// target is at most 4); "pass_ms" is the absolute time (goal: about 100 ms).
void BM_DriveNoChangePass(benchmark::State& state) {
    const char* port = std::getenv("DRIVE_BENCH_PORT");
    if (!port) {
        state.SkipWithError("set DRIVE_BENCH_PORT to the port of a running test-gateway program");
        return;
    }
    const std::string origin = fmt::format("http://127.0.0.1:{}", port);
    const BenchFolder folder;
    const auto drive = folder.path() / "Drive";
    DriveState settled = settled_tree(drive);

    boost::asio::io_context io;
    boost::asio::thread_pool blocking(1);
    auto http = ostrel::net::HttpClient::build(io.get_executor(), {});
    if (!http) return state.SkipWithError(http.error().text().c_str());
    auto token = ostrel::bench::drive_bench_run(io, ostrel::bench::drive_bench_token(*http, origin));
    if (!token) return state.SkipWithError(token.error().c_str());
    const ostrel::drive::client::DriveClient client{*http, origin, *token, blocking.get_executor()};
    auto manifest = ostrel::bench::drive_bench_run(io, ostrel::drive::client::fetch_manifest(client));
    if (!manifest) return state.SkipWithError(manifest.error().text().c_str());
    settled.cursor = manifest->cursor;
    if (!ostrel::drive::run::save_state(settled, ostrel::drive::run::state_path(drive)))
        return state.SkipWithError("the state could not be saved");

    const auto lock = std::make_shared<ostrel::tasks::Mutex>(io.get_executor());
    const auto status = std::make_shared<ostrel::drive::status::DriveStatusHandle>();
    bench_clock::duration passing{};
    bench_clock::duration walking{};
    for (auto _ : state) {
        ostrel::drive::run::DriveContext context{ostrel::drive::PassContext{client, drive, "bench", {}},
                                                 *ostrel::identifiers::DriveDeviceId::parse("bench-device"),
                                                 folder.path() / "drive.lock", lock, status};
        const auto t0 = bench_clock::now();
        auto report = ostrel::bench::drive_bench_run(io, ostrel::drive::run::sync_pass(std::move(context)));
        const auto t1 = bench_clock::now();
        const auto walked = lstat_walk(drive);
        benchmark::DoNotOptimize(walked);
        const auto t2 = bench_clock::now();
        passing += t1 - t0;
        walking += t2 - t1;
        if (!report) return state.SkipWithError(report.error().text().c_str());
        if (report->pulled || report->committed || report->merged || report->pending)
            return state.SkipWithError("the settled tree did not pass as unchanged");
    }
    const auto iterations = static_cast<double>(state.iterations());
    const auto ms = [&](bench_clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count() / iterations;
    };
    state.counters["pass_ms"] = ms(passing);
    state.counters["lstat_walk_ms"] = ms(walking);
    state.counters["ratio"] = ms(passing) / ms(walking);
}

BENCHMARK(BM_DriveNoChangePass)->Iterations(10)->Unit(benchmark::kMillisecond);

std::string sha256sum_of(const fs::path& path) {
    // The path is a folder this benchmark made under the temporary directory.
    FILE* pipe = ::popen(fmt::format("sha256sum '{}'", path.string()).c_str(), "r");
    if (!pipe) return {};
    char digest[65] = {};
    const auto read = std::fread(digest, 1, 64, pipe);
    while (std::fgetc(pipe) != EOF) {
    }
    ::pclose(pipe);
    return std::string(digest, read);
}

void BM_DriveHashVsSha256sum(benchmark::State& state) {
    const BenchFolder folder;
    const auto file = folder.path() / "large.bin";
    constexpr std::size_t kBenchFileSize = std::size_t{256} << 20;
    {
        std::string block(std::size_t{1} << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
        std::ofstream out(file, std::ios::binary);
        for (std::size_t written = 0; written < kBenchFileSize; written += block.size()) {
            block[written % block.size()] ^= 0x5a;
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    // Warms the page cache and checks both agree.
    const auto expected = ostrel::drive::hash::hash_file(file);
    if (!expected || sha256sum_of(file) != expected->sha256) {
        state.SkipWithError("hash_file and sha256sum disagree");
        return;
    }

    bench_clock::duration ours{};
    bench_clock::duration tool{};
    for (auto _ : state) {
        const auto t0 = bench_clock::now();
        auto digest = ostrel::drive::hash::hash_file(file);
        benchmark::DoNotOptimize(digest);
        const auto t1 = bench_clock::now();
        auto theirs = sha256sum_of(file);
        benchmark::DoNotOptimize(theirs);
        const auto t2 = bench_clock::now();
        ours += t1 - t0;
        tool += t2 - t1;
        if (!digest || digest->sha256 != theirs) {
            state.SkipWithError("hash_file and sha256sum disagree");
            return;
        }
    }
    const auto seconds = [](bench_clock::duration d) { return std::chrono::duration<double>(d).count(); };
    const auto bytes = static_cast<double>(kBenchFileSize) * static_cast<double>(state.iterations());
    state.counters["hash_file_MiBps"] = bytes / seconds(ours) / (1 << 20);
    state.counters["sha256sum_MiBps"] = bytes / seconds(tool) / (1 << 20);
    state.counters["throughput_ratio"] = seconds(tool) / seconds(ours);
}

BENCHMARK(BM_DriveHashVsSha256sum)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
