#include "drive/run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "fsutil/files.hpp"
#include "obs/format.hpp"

namespace ostrel::drive::run {

namespace fs = std::filesystem;

namespace {

DriveError state_io(std::string context, const fs::path& path, io::Error source) {
    return DriveError{DriveError::Io{std::move(context), path, std::move(source)}};
}

// The file's bytes, none when it does not exist. Read as bytes: text that is not UTF-8 is a
// corrupt state, not a read failure.
std::expected<std::optional<std::string>, io::Error> read_state_bytes(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return std::unexpected(io::last_os_error());
    }
    struct stat st {};
    std::expected<std::string, io::Error> bytes;
    if (::fstat(fd, &st) != 0)
        bytes = std::unexpected(io::last_os_error());
    else if (!S_ISREG(st.st_mode))
        bytes = std::unexpected(io::error(io::ErrorKind::InvalidInput, "not a regular file"));
    else
        bytes = fsutil::read_from(fd);
    ::close(fd);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    return std::optional<std::string>{std::move(*bytes)};
}

// "{name}.corrupt-20250102T030405.678Z"
fs::path quarantine_path(const fs::path& path, std::chrono::system_clock::time_point now) {
    return path.parent_path() / (path.filename().native() + ".corrupt-" + millisecond_stamp(now));
}

}  // namespace

std::string millisecond_stamp(std::chrono::system_clock::time_point now) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
    const auto millis = std::chrono::floor<std::chrono::milliseconds>(now - seconds).count();
    return fmt::format("{}.{:03}Z", obs::format_timestamp(seconds, "%Y%m%dT%H%M%S"), millis);
}

std::expected<DriveEntryState, json::Error> json_read(const json::Value& v, json::Tag<DriveEntryState>) {
    const auto f = TRY(json::Fields::open(v, "DriveEntryState"));
    auto document_id = TRY(f.optional<identifiers::DocumentId>("document_id"));
    auto revision_id = TRY(f.required<identifiers::DocumentRevisionId>("revision_id"));
    auto sha256 = TRY(f.required<identifiers::ContentHash>("sha256"));
    const auto mtime = TRY(f.required<std::int64_t>("mtime_unix"));
    const auto size = TRY(f.required<std::uint64_t>("size"));
    return DriveEntryState{std::move(document_id), std::move(revision_id), std::move(sha256), mtime, size};
}

std::expected<DriveState, json::Error> json_read(const json::Value& v, json::Tag<DriveState>) {
    const auto f = TRY(json::Fields::open(v, "DriveState"));
    auto cursor = TRY(f.optional<std::string>("cursor"));
    auto entries = TRY(f.or_default<std::map<std::string, DriveEntryState>>("entries", {}));
    auto conflicts = TRY(f.or_default<std::vector<conflict::ConflictNotice>>("conflicts", {}));
    auto open_proposals = TRY(f.or_default<std::vector<proposals::OpenProposal>>("proposals", {}));
    return DriveState{std::move(cursor), std::move(entries), std::move(conflicts), std::move(open_proposals)};
}

void to_json(json::Value& j, const DriveEntryState& entry) {
    j = json::Value::object();
    if (entry.document_id) j["document_id"] = *entry.document_id;
    j["revision_id"] = entry.revision_id;
    j["sha256"] = entry.sha256;
    j["mtime_unix"] = entry.mtime_unix;
    j["size"] = entry.size;
}

void to_json(json::Value& j, const DriveState& state) {
    j = json::Value::object();
    if (state.cursor) j["cursor"] = *state.cursor;
    auto& entries = j["entries"] = json::Value::object();
    for (const auto& [path, entry] : state.entries) entries[path] = entry;
    if (!state.conflicts.empty()) j["conflicts"] = state.conflicts;
    if (!state.proposals.empty()) j["proposals"] = state.proposals;
}

fs::path state_path(const fs::path& drive_folder) { return drive_folder / kStateFileName; }

std::expected<DriveState, DriveError> load_state(const fs::path& path) {
    return load_state(path, std::chrono::system_clock::now());
}

std::expected<DriveState, DriveError> load_state(const fs::path& path, std::chrono::system_clock::time_point now) {
    auto bytes = read_state_bytes(path);
    if (!bytes) return std::unexpected(state_io("read drive state", path, std::move(bytes).error()));
    if (!*bytes) return DriveState{};
    auto state = json::read_text<DriveState>(**bytes);
    if (state) return std::move(*state);
    auto moved_to = quarantine_path(path, now);
    // Never over an earlier quarantined file: repeated corruption keeps every copy.
    if (auto moved = fsutil::rename_no_replace(path, moved_to); !moved)
        return std::unexpected(state_io("quarantine drive state", path, std::move(moved).error()));
    return std::unexpected(DriveError{DriveError::StateCorrupt{path, std::move(moved_to), std::move(state).error()}});
}

std::expected<void, DriveError> save_state(const DriveState& state, const fs::path& path) {
    std::string text;
    try {
        text = json::Value(state).dump(2);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(DriveError{DriveError::Encode{json::Error{e.what()}}});
    }
    text += '\n';
    if (auto written = fsutil::write_private_file(path, text); !written)
        return std::unexpected(state_io("write drive state", path, std::move(written).error()));
    return {};
}

}  // namespace ostrel::drive::run
