/*
 * Judges by content whether the MCP policy in a settings folder points at local MCP URLs alone,
 * and takes it out if so. remove_policy drives the rest: it classifies both files and works out
 * the new settings text before anything on disk changes, then tries the change as the current
 * user. A permission denial, and no other error, sends the same change through remove_elevated,
 * which stages the text in a private folder and hands one job to a launcher. Because reading comes
 * first, a malformed settings file ends the run before the first removal.
 */
#include "install/managed_mcp.hpp"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "auth/loopback/mcp_url.hpp"
#include "brand.hpp"
#include "fsutil/files.hpp"
#include "fsutil/scoped_dir.hpp"
#include "install/elevated_job.hpp"
#include "json/host_object.hpp"
#include "obs/event.hpp"
#include "platform/known_folders.hpp"
#include "sysproc.hpp"

namespace ostrel::install::managed_mcp {

namespace fs = std::filesystem;

namespace {

constexpr auto kTarget = "ostrel::install::managed-mcp";
// Any one of these marks a file as holding an allowlist, but ownership rests on the first alone: a
// file with just allowAllClaudeAiMcps is foreign and keeps it. An own allowlist loses all three
// together.
constexpr const char* kAllowlistKeys[] = {"allowedMcpServers", "allowManagedMcpServersOnly", "allowAllClaudeAiMcps"};

io::Error at_path(const fs::path& path, const io::Error& error) {
    // The text alone changes; the error kind survives, so callers can still branch on it.
    return error.with_message(fmt::format("{}: {}", path.string(), error.text()));
}

std::expected<std::optional<std::string>, io::Error> read_if_exists(const fs::path& path) {
    auto text = fsutil::read_to_string_if_exists(path);
    if (!text) return std::unexpected(at_path(path, text.error()));
    return std::move(*text);
}

bool is_local_url_member(const json::Value& entry, const char* key) {
    if (!entry.is_object()) return false;
    const auto url = entry.find(key);
    // The string test has to come before get_ref, which needs a value of exactly that type.
    return url != entry.end() && url->is_string() && auth::loopback::is_local_mcp_url(url->get_ref<const std::string&>());
}

// A non-empty `allowedMcpServers` that names only local MCP URLs.
bool allowlist_is_own(const json::Value& settings) {
    const auto list = settings.find("allowedMcpServers");
    // Without the empty test the loop below would have nothing to reject, and an empty list would
    // count as the program's own.
    if (list == settings.end() || !list->is_array() || list->empty()) return false;
    // One outside entry decides for the whole list: two local URLs and one remote URL give false,
    // so a mixed list is never edited.
    for (const auto& entry : *list)
        if (!is_local_url_member(entry, "serverUrl")) return false;
    return true;
}

bool has_allowlist_key(const json::Value& settings) {
    for (const auto* key : kAllowlistKeys)
        if (settings.contains(key)) return true;
    return false;
}

// Whether anything, a link included, is at `path`.
std::expected<bool, io::Error> exists_no_follow(const fs::path& path) {
    struct stat st {};
    // lstat looks at the link itself, so a dangling link counts as present, where stat would
    // report ENOENT. Failures other than ENOENT are returned, not taken as absence.
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno != ENOENT) return std::unexpected(io::last_os_error());
    return false;
}

// Removes `path`; a missing file is fine. The file must be gone afterwards.
std::expected<void, io::Error> remove_and_check(const fs::path& path) {
    // unlink takes away a link, not the file it leads to. ENOENT passes, so repeating the removal
    // does no harm.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(io::last_os_error());
    if (TRY(exists_no_follow(path)))
        return std::unexpected(io::other(fmt::format("{} still exists after removal", path.string())));
    return {};
}

// Both changes in one elevated job, so one approval covers them; the settings are staged in a
// fresh "ostrel-clear-XXXXXX" in the private work folder, which only this user can reach.
std::expected<void, io::Error> remove_elevated(const fs::path& mcp_file, bool remove_mcp, const fs::path& settings_file,
                                               const std::optional<std::string>& new_settings,
                                               const Elevation& elevation) {
    namespace job = elevated_job;
    const auto work = TRY(elevated_work_dir(elevation.env));
    // The request holds only the path of the staged file, so this folder has to live until the job
    // has run; it is held to the end of the function.
    const auto staging = TRY(fsutil::make_scoped_dir(work, "ostrel-clear-"));

    job::ElevatedJob request;
    if (new_settings) {
        const auto staged = staging.path() / "managed-settings.json";
        TRY(fsutil::write_private_file(staged, *new_settings));
        request.managed_files.push_back({staged.string(), settings_file.string()});
    }
    // The direct attempt may have removed the MCP file before the settings write was denied.
    // Looking again keeps a file that is already gone out of the job, whose receipt would
    // otherwise be demanded below.
    if (remove_mcp && TRY(exists_no_follow(mcp_file))) request.remove_files.push_back(mcp_file.string());
    // With nothing left to do, the user is not asked for approval.
    if (request.managed_files.empty() && request.remove_files.empty()) return {};

    platform::PkexecLauncher pkexec;
    // The default launcher is a named local because the reference must stay valid through the run.
    auto& launcher = elevation.launcher ? *elevation.launcher : pkexec;
    // The run checks the effects from this side too: the new settings in place, the file gone.
    const auto steps = job::run(work, request, sysproc::current_user_sid(), launcher, elevation.env);
    if (!steps) return std::unexpected(io::error(io::ErrorKind::PermissionDenied, steps.error().text()));
    // Receipts are checked against the request, not the caller's flags, so a change that was
    // dropped above needs none.
    for (const auto& file : request.managed_files)
        if (auto listed = job::require_receipt_entry(*steps, "install", file.dest); !listed)
            return std::unexpected(io::other(listed.error().text()));
    for (const auto& path : request.remove_files)
        if (auto listed = job::require_receipt_entry(*steps, "remove", path); !listed)
            return std::unexpected(io::other(listed.error().text()));
    return {};
}

}  // namespace

std::expected<fs::path, io::Error> elevated_work_dir(const platform::Environment& env) {
    const auto runtime = platform::private_runtime_dir(env);
    if (!runtime) return std::unexpected(io::other(runtime.error().text()));
    auto work = *runtime / std::string(brand::current().brand_dir);
    TRY(fsutil::create_private_dir_all(work));
    return work;
}

fs::path managed_settings_dir(const platform::Environment& env) {
    return env.absolute_path(brand::env_var("CLAUDE_CODE_MANAGED_DIR")).value_or("/etc/claude-code");
}

std::expected<std::optional<json::Value>, io::Error> read_managed_settings(const fs::path& path) {
    auto text = TRY(read_if_exists(path));
    if (!text) return std::nullopt;
    auto parsed = json::parse(*text);
    if (!parsed)
        return std::unexpected(
            io::error(io::ErrorKind::InvalidData, fmt::format("{}: {}", path.string(), parsed.error().text())));
    // Valid JSON such as an array would parse, but the key lookups and removals that follow need
    // an object.
    if (!parsed->is_object())
        return std::unexpected(
            io::error(io::ErrorKind::InvalidData, fmt::format("{}: existing file is not a JSON object", path.string())));
    return std::move(*parsed);
}

std::expected<std::optional<McpPolicy>, io::Error> read_managed_mcp(const fs::path& path) {
    auto text = TRY(read_if_exists(path));
    if (!text) return std::nullopt;
    const auto parsed = json::parse(*text);
    // Unlike in read_managed_settings, bad JSON is a verdict here and not an error, so
    // remove_policy leaves this file alone and can still clean the settings file.
    if (!parsed || !parsed->is_object()) return McpPolicy::Foreign;
    const auto servers = parsed->find("mcpServers");
    if (servers == parsed->end() || !servers->is_object() || servers->empty()) return McpPolicy::Foreign;
    // A server without a string url, for example one started by a command, makes the whole file
    // foreign, since removal takes the file as a whole.
    for (const auto& [name, server] : servers->items())
        if (!is_local_url_member(server, "url")) return McpPolicy::Foreign;
    return McpPolicy::Own;
}

bool foreign_allowlist_present(const fs::path& path) {
    const auto settings = read_managed_settings(path);
    // A read error is dropped here; remove_policy still reports it, because remove_allowlist reads
    // the same file next.
    if (!settings || !*settings) return false;
    return has_allowlist_key(**settings) && !allowlist_is_own(**settings);
}

std::expected<std::optional<std::string>, io::Error> remove_allowlist(const fs::path& path) {
    auto settings = TRY(read_managed_settings(path));
    if (!settings || !allowlist_is_own(*settings)) return std::nullopt;
    for (const auto* key : kAllowlistKeys) json::remove_key(*settings, key);
    // Serialising can throw; the exception becomes an ordinary error naming the file.
    try {
        return json::host_file_text(*settings);
    } catch (const json::Value::exception& e) {
        return std::unexpected(io::error(io::ErrorKind::InvalidData, fmt::format("{}: {}", path.string(), e.what())));
    }
}

std::expected<void, io::Error> remove_policy(const fs::path& folder, const Elevation& elevation) {
    const auto mcp_file = folder / "managed-mcp.json";
    const auto settings_file = folder / "managed-settings.json";

    const auto mcp = TRY(read_managed_mcp(mcp_file));
    if (mcp == McpPolicy::Foreign)
        LOG_WARN(kTarget, "a Claude Code MCP policy the ostrel did not write is in place; left untouched",
                 {"path", mcp_file});
    // mcp is empty when the file is missing, and an empty optional equals neither value, so a
    // missing file gives no warning and no removal.
    const bool remove_mcp = mcp == McpPolicy::Own;
    if (foreign_allowlist_present(settings_file))
        LOG_WARN(kTarget, "Claude Code MCP allowlist keys the ostrel did not write are in place; left untouched",
                 {"path", settings_file});
    const auto new_settings = TRY(remove_allowlist(settings_file));
    if (!remove_mcp && !new_settings) return {};

    // The lambda is called at once so that TRY leaves it and not remove_policy; the failure of
    // either step lands in direct. The MCP file goes first, and if that fails the settings stay
    // unwritten.
    auto direct = [&]() -> std::expected<void, io::Error> {
        if (remove_mcp) TRY(remove_and_check(mcp_file));
        if (new_settings) TRY(fsutil::write_file_atomic(settings_file, *new_settings));
        return {};
    }();
    if (direct) return {};
    if (direct.error().kind != io::ErrorKind::PermissionDenied) return std::unexpected(at_path(folder, direct.error()));
    return remove_elevated(mcp_file, remove_mcp, settings_file, new_settings, elevation);
}

}  // namespace ostrel::install::managed_mcp
