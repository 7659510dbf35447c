#include "platform/processes.hpp"

#include <fstream>
#include <iterator>
#include <string_view>

namespace ostrel::platform {

namespace {

namespace fs = std::filesystem;

// The kernel keeps at most this many characters of a process name in "comm".
constexpr std::size_t comm_length = 15;

// None when the file cannot be read, also when its process ends between the open and the read
// (ESRCH), which libstdc++ reports by throwing from the stream buffer.
std::optional<std::string> read_small_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    try {
        std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (in.bad()) return std::nullopt;
        return content;
    } catch (const std::ios_base::failure&) {
        return std::nullopt;
    }
}

bool is_pid(const std::string& name) {
    return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

std::optional<ProcessRecord> read_process(const fs::path& dir) {
    auto comm = read_small_file(dir / "comm");
    if (!comm) return std::nullopt;
    if (!comm->empty() && comm->back() == '\n') comm->pop_back();

    std::error_code ec;
    auto image = fs::read_symlink(dir / "exe", ec);
    if (!ec && !image.empty()) return ProcessRecord{image.filename().string(), image};

    ProcessRecord record{*comm, std::nullopt};
    if (comm->size() == comm_length) {
        auto cmdline = read_small_file(dir / "cmdline").value_or("");
        auto argv0 = fs::path(cmdline.substr(0, cmdline.find('\0'))).filename().string();
        if (argv0.size() > comm_length && argv0.starts_with(*comm)) record.exe = argv0;
    }
    return record;
}

}  // namespace

std::expected<std::vector<ProcessRecord>, std::error_code> list_processes(const fs::path& proc_root) {
    std::error_code ec;
    std::vector<ProcessRecord> records;
    for (fs::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_pid(it->path().filename().string())) continue;
        if (auto record = read_process(it->path())) records.push_back(std::move(*record));
    }
    if (ec) return std::unexpected(ec);
    return records;
}

std::expected<std::filesystem::path, std::error_code> current_executable() {
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec);
    return self;
}

std::vector<std::string> current_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Every argument, empty ones included, ends with a NUL.
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t end = raw.find('\0'); end != std::string::npos; end = raw.find('\0', start)) {
        args.emplace_back(raw, start, end - start);
        start = end + 1;
    }
    return args;
}

}  // namespace ostrel::platform
