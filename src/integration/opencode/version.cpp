/*
 * Finds the `opencode` executable, runs it under a time limit and turns its output into text or a
 * version. run_opencode ties the steps together: find_executable searches PATH and then
 * locate_candidates, make_capture_file supplies the file that receives the child's output, and
 * read_capture reads it back once the child has exited. Failures along the way come back as a
 * RunFailure inside Failed. probe_version builds on that result, while path_probe uses the search
 * alone and starts nothing.
 */
#include "integration/opencode/version.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <type_traits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "basedirs.hpp"
#include "fsutil/files.hpp"
#include "identifiers/text.hpp"
#include "obs/event.hpp"
#include "platform/child_process.hpp"
#include "platform/known_folders.hpp"
#include "platform/owner_only.hpp"
#include "platform/path_search.hpp"

namespace ostrel::integration::opencode {

namespace fs = std::filesystem;

// The order is a priority, because find_executable returns the first match. Without a home folder
// its four entries are simply left out.
std::vector<fs::path> locate_candidates(const platform::Environment& env) {
    std::vector<fs::path> folders{"/opt/homebrew/bin", "/usr/local/bin"};
    if (auto home = basedirs::home_dir(env)) {
        folders.push_back(*home / ".opencode" / "bin");
        folders.push_back(*home / ".bun" / "bin");
        folders.push_back(*home / ".npm-global" / "bin");
        folders.push_back(*home / "scoop" / "shims");
    }
    if (auto appdata = env.get("APPDATA")) folders.push_back(fs::path(*appdata) / "npm");
    return folders;
}

}  // namespace ostrel::integration::opencode

namespace ostrel::integration::opencode::version {

namespace {

constexpr std::string_view kTarget = "nimbrel_ostrel::integration::opencode::version";
constexpr std::chrono::seconds kVersionLimit{5};

// stat follows symbolic links, so a link to a regular file counts, while a folder of the same name
// or a dangling link does not.
bool regular_file_at(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Removes the capture file however the run ends.
class CaptureFile {
public:
    CaptureFile(platform::Fd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    // Unlinks by path first; the descriptor is closed afterwards, when fd_ is destroyed.
    ~CaptureFile() { ::unlink(path_.c_str()); }
    // A copy would unlink the same path a second time. With these deleted there is no move either,
    // so the object is handed on through a unique_ptr.
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    int fd() const { return fd_.get(); }

private:
    platform::Fd fd_;
    fs::path path_;
};

std::expected<std::unique_ptr<CaptureFile>, io::Error> make_capture_file(const platform::Environment& env) {
    auto folder = platform::private_runtime_dir(env);
    if (!folder) return std::unexpected(io::other(folder.error().text()));
    // mkostemp replaces the six trailing X characters in this buffer, so the string must be
    // writable and holds the real path after the call.
    auto name = (*folder / "opencode-output-XXXXXX").string();
    // mkostemp creates the file 0600 and never reuses an existing name.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(io::last_os_error());
    return std::make_unique<CaptureFile>(platform::Fd(fd), fs::path(name));
}

std::expected<std::string, io::Error> read_capture(int fd) {
    // An inherited descriptor shares its file offset, so the child's writes leave it at the end of
    // the output. Without the rewind the read would start there and find nothing.
    if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(io::last_os_error());
    return fsutil::read_from(fd);
}

}  // namespace

std::optional<fs::path> find_executable(std::string_view name, std::span<const fs::path> extra,
                                        const platform::Environment& env) {
    auto folders = platform::search_path(env);
    folders.insert(folders.end(), extra.begin(), extra.end());
    // Folder order outranks the suffix: "opencode.exe" in an earlier folder wins over a plain
    // "opencode" in a later one.
    for (const auto& folder : folders) {
        const auto plain = folder / std::string(name);
        if (regular_file_at(plain)) return plain;
        const auto windows = folder / (std::string(name) + ".exe");
        if (regular_file_at(windows)) return windows;
    }
    return std::nullopt;
}

InstalledState path_probe(std::string_view name, std::span<const fs::path> extra, const platform::Environment& env) {
    // Answers before searching, so the result is Unknown even when `extra` holds the program.
    if (!env.get_set("PATH")) return InstalledState::Unknown;
    return find_executable(name, extra, env) ? InstalledState::Installed : InstalledState::NotInstalled;
}

// Inside this member, CaptureFile means RunFailure::CaptureFile and not the class above. The final
// else serves NotJson, so a new alternative needs its own branch before it. Program output may not
// be valid UTF-8; the replace handler keeps dump from throwing on it.
std::string RunFailure::text() const {
    return std::visit(
        [](const auto& failure) -> std::string {
            using T = std::decay_t<decltype(failure)>;
            if constexpr (std::is_same_v<T, CaptureFile>) return "capture file: " + failure.error.text();
            else if constexpr (std::is_same_v<T, Spawn>) return "spawn: " + failure.error.text();
            else if constexpr (std::is_same_v<T, Wait>) return "wait: " + failure.error.text();
            else if constexpr (std::is_same_v<T, Read>) return "read: " + failure.error.text();
            else if constexpr (std::is_same_v<T, TimedOut>) return "timed out";
            else if constexpr (std::is_same_v<T, Exit>) return fmt::format("exit {}", failure.code);
            else if constexpr (std::is_same_v<T, UnrecognisedOutput>)
                return "unrecognised output " +
                       json::Value(failure.text).dump(-1, ' ', false, json::Value::error_handler_t::replace);
            else return "`opencode debug config` is not JSON: " + failure.error.text();
        },
        value);
}

RunResult run_opencode(const std::vector<std::string>& arguments, std::chrono::seconds limit,
                       const platform::Environment& env) {
    const auto program = find_executable("opencode", locate_candidates(env), env);
    if (!program) return NotFound{};
    auto capture = make_capture_file(env);
    if (!capture) return Failed{RunFailure{RunFailure::CaptureFile{std::move(capture).error()}}};

    // The command gets only the descriptor number. `capture` keeps ownership and has to live until
    // read_capture is done; its destructor then removes the file on each return below.
    platform::child_process::Command command{*program, arguments, {}, limit, (*capture)->fd(), true};
    auto ending = platform::child_process::run(command);
    if (!ending) return Failed{RunFailure{RunFailure::Spawn{std::move(ending).error()}}};

    // Whatever the child printed before the deadline is not read. Trouble with killing or reaping
    // it is only logged and does not change the result.
    if (auto* late = std::get_if<platform::child_process::DeadlinePassed>(&*ending)) {
        if (late->stop.kill_error) LOG_WARN(kTarget, "opencode did not stop", {"error", late->stop.kill_error->text()});
        if (late->stop.reap_error)
            LOG_WARN(kTarget, "opencode was not reaped", {"error", late->stop.reap_error->text()});
        return Failed{RunFailure{RunFailure::TimedOut{}}};
    }
    if (auto* failed = std::get_if<platform::child_process::WaitFailed>(&*ending))
        return Failed{RunFailure{RunFailure::Wait{failed->error}}};

    const auto& exited = std::get<platform::child_process::Exited>(*ending);
    // Read before the exit code is looked at, so a capture that cannot be read is reported as Read
    // even when the program also failed.
    auto text = read_capture((*capture)->fd());
    if (!text) return Failed{RunFailure{RunFailure::Read{std::move(text).error()}}};
    // For example, a child ended by SIGKILL (9) gives 137. The sum is never 0, so a signal always
    // ends in Exit.
    const std::int32_t code = exited.code ? *exited.code : 128 + exited.signal;
    if (code != 0) return Failed{RunFailure{RunFailure::Exit{code}}};
    return Output{std::move(*text)};
}

// For example, 1.2.3 with pre-release parts "beta" and "1" and build part "7" becomes
// "1.2.3-beta.1+7".
std::string version_text(const semver::Version& v) {
    auto out = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
    if (!v.pre_release.empty()) out += fmt::format("-{}", fmt::join(v.pre_release, "."));
    if (!v.build.empty()) out += fmt::format("+{}", fmt::join(v.build, "."));
    return out;
}

bool supported(const semver::Version& version) {
    // Parsed once, on the first call. The dereference is unchecked, so kMinimumVersion must stay a
    // valid semantic version.
    static const auto minimum = *semver::parse(kMinimumVersion);
    return semver::compare(version, minimum) >= 0;
}

std::string too_old_text(const semver::Version& version) {
    return fmt::format("{} is older than {}; upgrade OpenCode to read the ostrel's config", version_text(version),
                       kMinimumVersion);
}

VersionOutcome probe_version(const platform::Environment& env) {
    auto result = run_opencode({"--version"}, kVersionLimit, env);
    if (std::holds_alternative<NotFound>(result)) return NotInstalled{};
    if (auto* failed = std::get_if<Failed>(&result)) return std::move(*failed);
    const auto& output = std::get<Output>(result).text;
    // For example, in "opencode v2.0.31" the first word does not parse and the second is read as
    // 2.0.31. Only the view is shortened; the captured text stays intact for the failure message
    // below.
    for (auto word : identifiers::split_unicode_whitespace(output)) {
        while (word.starts_with('v')) word.remove_prefix(1);
        if (auto parsed = semver::parse(word)) return Version{std::move(*parsed)};
    }
    // Empty output ends here too, with an empty text.
    return Failed{RunFailure{RunFailure::UnrecognisedOutput{std::string(identifiers::trim_unicode(output))}}};
}

}  // namespace ostrel::integration::opencode::version
