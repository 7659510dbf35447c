#include "cli/comms_drain.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "fsutil/files.hpp"
#include "io/error.hpp"
#include "json/strict.hpp"
#include "obs/event.hpp"
#include "platform/owner_only.hpp"
#include "proxy/comms.hpp"
#include "stdio.hpp"

namespace ostrel::cli::comms_drain {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "nimbrel_ostrel::cli::comms_drain";
constexpr std::string_view kDrainingSuffix = ".draining";
constexpr std::string_view kJournalInfix = ".jsonl.";

struct HookPayload {
    std::optional<std::string> session_id;
};

std::expected<HookPayload, json::Error> json_read(const json::Value& v, json::Tag<HookPayload>) {
    const auto f = TRY(json::Fields::open(v, "HookPayload"));
    auto session_id = TRY(f.optional<std::string>("session_id"));
    return HookPayload{std::move(session_id)};
}

struct InboxLine {
    std::string from;
    std::string preview;
};

std::expected<InboxLine, json::Error> json_read(const json::Value& v, json::Tag<InboxLine>) {
    const auto f = TRY(json::Fields::open(v, "InboxLine"));
    auto from = TRY(f.required<std::string>("from"));
    auto preview = TRY(f.required<std::string>("preview"));
    return InboxLine{std::move(from), std::move(preview)};
}

// The file's bytes as they are: a journal line that is not UTF-8 must not hold back the others.
std::expected<std::string, io::Error> read_bytes(const fs::path& path) {
    const platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return std::unexpected(io::last_os_error());
    return fsutil::read_from(fd.get());
}

// A drain file named after a process that still runs belongs to that process's drain. Our own
// id can only be on a file of an earlier process that had it: this run has not renamed yet.
bool drained_by_a_live_process(std::string_view pid_text) {
    int pid = 0;
    const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0 || pid == ::getpid()) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Restores one stranded drain file; false when another run got to it first. Drains that overlap
// may find the same file: the one holding its lock while it is still linked restores it, so its
// messages go back exactly once.
std::expected<bool, std::string> restore_one(const fs::path& path, const fs::path& journal) {
    const platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0 && errno == ENOENT) return false;
    if (fd.get() < 0) return std::unexpected(fmt::format("read {}: {}", path.string(), io::last_os_error().text()));
    struct stat st {};
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.get(), &st) != 0 || st.st_nlink == 0) return false;
    const auto bytes = fsutil::read_from(fd.get());
    if (!bytes) return std::unexpected(fmt::format("read {}: {}", path.string(), bytes.error().text()));
    TRY(ostrel::proxy::comms::append_inbox(journal, *bytes));
    if (auto removed = fsutil::remove_file_if_exists(path); !removed) return std::unexpected(removed.error().text());
    return true;
}

std::string hook_output(const std::vector<InboxLine>& messages) {
    std::string context;
    for (const auto& message : messages) {
        if (!context.empty()) context.push_back('\n');
        context += fmt::format("\t[comms] @{} \u2014 {}", message.from, message.preview);
    }
    json::Value inner = json::Value::object();
    inner["hookEventName"] = "UserPromptSubmit";
    inner["additionalContext"] = std::move(context);
    json::Value out = json::Value::object();
    out["hookSpecificOutput"] = std::move(inner);
    // The journal's lines were parsed as JSON, so their text is valid UTF-8.
    return out.dump() + "\n";
}

std::vector<InboxLine> parse_lines(std::string_view text) {
    std::vector<InboxLine> messages;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto message = json::read_text<InboxLine>(line)) messages.push_back(std::move(*message));
    }
    return messages;
}

}  // namespace

void run() {
    const auto input = fsutil::read_from(STDIN_FILENO);
    if (!input) return;
    if (const auto output = drain(*input)) stdio::out(*output);
}

std::optional<std::string> drain(std::string_view hook_input, const platform::Environment& env) {
    const auto payload = json::read_text<HookPayload>(hook_input);
    if (!payload || !payload->session_id) return std::nullopt;
    const auto journal = ostrel::proxy::comms::inbox_journal(*payload->session_id, env);
    if (!journal) return std::nullopt;
    if (auto restored = restore_stranded(env); !restored)
        LOG_WARN(kTarget, "could not restore a stranded comms drain file", {"error", restored.error()});
    const fs::path draining = fmt::format("{}.{}{}", journal->string(), ::getpid(), kDrainingSuffix);
    // The rename is the hand-over: without a journal there is nothing to drain.
    if (::rename(journal->c_str(), draining.c_str()) != 0) return std::nullopt;
    // A failed read leaves the drain file for a later run to restore.
    const auto text = read_bytes(draining);
    if (!text) return std::nullopt;
    if (auto removed = fsutil::remove_file_if_exists(draining); !removed)
        LOG_WARN(kTarget, "could not clear the drained comms inbox", {"error", removed.error().text()});
    const auto messages = parse_lines(*text);
    if (messages.empty()) return std::nullopt;
    return hook_output(messages);
}

std::expected<std::size_t, std::string> restore_stranded(const platform::Environment& env) {
    const auto folder = ostrel::proxy::comms::inbox_dir(env);
    if (!folder) return 0;
    std::error_code ec;
    fs::directory_iterator it(*folder, ec);
    if (ec == std::errc::no_such_file_or_directory) return 0;
    std::size_t restored = 0;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (!name.ends_with(kDrainingSuffix)) continue;
        const std::string_view stem = std::string_view(name).substr(0, name.size() - kDrainingSuffix.size());
        const auto infix = stem.find(kJournalInfix);
        if (infix == std::string_view::npos || infix == 0) continue;
        if (drained_by_a_live_process(stem.substr(infix + kJournalInfix.size()))) continue;
        const auto journal = *folder / fmt::format("{}.jsonl", stem.substr(0, infix));
        if (!TRY(restore_one(it->path(), journal))) continue;
        ++restored;
    }
    if (ec) return std::unexpected(fmt::format("enumerate {}: {}", folder->string(), io::os_error(ec.value()).text()));
    return restored;
}

}  // namespace ostrel::cli::comms_drain
