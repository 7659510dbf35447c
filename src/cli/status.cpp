/*
 * Prints what a sign-in and a sync left on this machine, and carries out the two commands that
 * remove credentials. The status report runs in three blocks: credential files, the org-plugins
 * folder, and the Cowork session. The plugin names gathered in the second block are handed to the
 * third, which prints an enable key for each, so their order matters. Only a failure to locate the
 * credential files ends the report early. Logout and clean leave the removal to the auth setup
 * code and print what it returns.
 */
#include "cli/status.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "auth/plugin_oauth/store.hpp"
#include "auth/plugin_oauth/token.hpp"
#include "auth/setup.hpp"
#include "basedirs.hpp"
#include "cli/exit_code.hpp"
#include "fsutil/files.hpp"
#include "integration/claude_desktop/windows/org_plugins.hpp"
#include "integration/cowork_plugins/session.hpp"
#include "integration/cowork_plugins/settings.hpp"
#include "json/strict.hpp"
#include "stdio.hpp"
#include "sync/state_files.hpp"

namespace ostrel::cli {

namespace {

namespace fs = std::filesystem;
namespace cowork = integration::cowork_plugins;

void path_line(std::string_view label, const fs::path& path) {
    stdio::out_line(fmt::format("{}: {}", label, path.string()));
}
void text_line(std::string_view label, std::string_view text) { stdio::out_line(fmt::format("{}: {}", label, text)); }
// The two leading spaces mark a line as belonging to the unindented line printed before it.
void detail_line(std::string_view label, std::string_view text) {
    stdio::out_line(fmt::format("  {}: {}", label, text));
}
void count_line(std::string_view label, std::size_t count) { stdio::out_line(fmt::format("  {}: {}", label, count)); }
void present_line(bool present) { detail_line("present", present ? "true" : "false"); }

// The names of the entries of `dir` that `keep` accepts (given the entry's own status, links
// not followed) and that do not begin with "."; an unreadable folder has none.
template <class Keep>
std::vector<std::string> entry_names(const fs::path& dir, Keep keep) {
    std::vector<std::string> names;
    std::error_code ec;
    // With an error code passed in, a missing or unreadable folder does not throw; the error ends
    // the loop before its first step.
    fs::directory_iterator it(dir, ec);
    // increment(ec) is used because ++ would throw. An error part-way ends the listing with the
    // names found so far.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto name = it->path().filename().string();
        // A separate error code, so one entry whose status cannot be read is skipped without
        // ending the whole loop.
        std::error_code status_ec;
        // Does not follow links, so a symbolic link to a folder is not taken for a folder.
        const auto status = it->symlink_status(status_ec);
        if (status_ec || name.starts_with('.') || !keep(it->path(), status)) continue;
        names.push_back(std::move(name));
    }
    // Directory iteration has no defined order; sorting keeps the output the same from run to run.
    std::ranges::sort(names);
    return names;
}

bool real_folder(const fs::path&, const fs::file_status& status) { return fs::is_directory(status); }
// The extension is compared exactly, so "a.md" is accepted and "a.MD" is not.
bool agent_file(const fs::path& path, const fs::file_status& status) {
    return fs::is_regular_file(status) && path.extension() == ".md";
}

// The "email" of the synced user record; none when the file is missing, unreadable, not JSON or
// has no such text.
std::optional<std::string> synced_email(const fs::path& metadata) {
    const auto text = fsutil::read_to_string_if_exists(metadata / ostrel::sync::state_files::kUserFile);
    // The outer test catches a read error, the inner one a file that does not exist.
    if (!text || !*text) return std::nullopt;
    const auto record = json::parse(**text);
    if (!record || !record->is_object()) return std::nullopt;
    const auto email = record->find("email");
    // The type is tested before get, which would throw on a value that is not text.
    if (email == record->end() || !email->is_string()) return std::nullopt;
    return email->get<std::string>();
}

void credential_lines(const auth::setup::CredentialFilesStatus& files, context::OstrelContext& app) {
    const auto& env = app.environment();
    path_line("config file", files.paths.config_file);
    present_line(files.config_exists);
    path_line("secret file", files.paths.pat_file);
    present_line(files.pat_exists);
    const auto client_path = auth::plugin_oauth::oauth_client_path(env);
    text_line("oauth client creds", client_path ? client_path->string() : "(unresolvable)");
    present_line(files.oauth_client_exists);
    // The client details need a stored client, so without one the block ends here.
    if (!files.oauth_client_exists) return;
    const auto client = auth::plugin_oauth::load_client(app.plugin_oauth().secrets(), env);
    // A client file that exists but does not load leaves out the detail lines, and the report goes
    // on.
    if (!client || !*client) return;
    const auto& creds = (*client)->creds;
    detail_line("client_id", creds.client_id);
    detail_line("token endpoint", creds.token_endpoint);
    detail_line("scopes", fmt::format("{}", fmt::join(creds.scopes, " ")));
}

// Prints the org-plugins block and returns the plugin folder names; none when the folder does
// not resolve.
std::optional<std::vector<std::string>> org_plugins_lines(const platform::Environment& env) {
    const auto org = integration::claude_desktop::windows::org_plugins::resolve_org_plugins_dir(env);
    if (!org) return std::nullopt;
    path_line("org-plugins", org->path);
    auto plugins = entry_names(org->path, real_folder);
    // Sync records live in the metadata folder, apart from the plugins. Without it the counts are
    // left out, but the names are still returned for the Cowork block.
    const auto metadata = basedirs::metadata_dir(env);
    if (!metadata) {
        detail_line("last sync", "(metadata dir unresolvable)");
        return plugins;
    }
    const auto last_sync = *metadata / ostrel::sync::state_files::kLastSyncFile;
    std::error_code ec;
    // An error while testing for the file reads as false and so prints "(never)".
    detail_line("last sync", fs::exists(last_sync, ec) ? last_sync.string() : "(never)");
    if (const auto email = synced_email(*metadata)) detail_line("identity", *email);
    std::size_t skills = 0, agents = 0;
    for (const auto& plugin : plugins) {
        // A plugin without a skills or agents folder adds nothing. Two plugins with 3 and 0 skill
        // folders give a count of 3.
        skills += entry_names(org->path / plugin / "skills", real_folder).size();
        agents += entry_names(org->path / plugin / "agents", agent_file).size();
    }
    count_line("plugins", plugins.size());
    count_line("skills", skills);
    count_line("agents", agents);
    return plugins;
}

void cowork_lines(const platform::Environment& env, const std::optional<std::vector<std::string>>& plugins) {
    const auto session = cowork::session_dir(env);
    // As in the credential block, an error and an empty value differ: the lookup failed, or it
    // worked and found no session.
    if (!session) return text_line("cowork session", "unresolved: " + session.error().text());
    if (!*session) return text_line("cowork session", "(not detected)");
    const auto& folder = (*session)->session.path;
    path_line("cowork session", folder);
    const auto settings = folder / cowork::kSettingsFile;
    std::error_code ec;
    detail_line(cowork::kSettingsFile, fs::exists(settings, ec) ? settings.string() : "(not written)");
    // Holds no list when the org-plugins folder did not resolve. An empty list also prints no
    // keys.
    if (!plugins) return;
    for (const auto& plugin : *plugins) detail_line("enable key", cowork::plugin_key(plugin, cowork::kMarketplace));
}

}  // namespace

// The first block needs the located files, so a failure here returns before anything is printed to
// standard output.
std::uint8_t status(context::OstrelContext& app) {
    const auto& env = app.environment();
    const auto files = auth::setup::credential_files_status(env);
    if (!files) {
        stdio::warn_to_log(fmt::format("status failed: {}", files.error().text()));
        return exit_code::failure;
    }
    credential_lines(*files, app);
    const auto plugins = org_plugins_lines(env);
    cowork_lines(env, plugins);
    return exit_code::success;
}

// Takes the secret store as well as the environment, and prints its lines only after the whole
// logout has succeeded.
std::uint8_t logout(context::OstrelContext& app) {
    const auto paths = auth::setup::logout(app.plugin_oauth().secrets(), app.environment());
    if (!paths) {
        stdio::warn_to_log(fmt::format("logout failed: {}", paths.error().text()));
        return exit_code::failure;
    }
    stdio::out_line("Removed PAT.");
    stdio::out_line(fmt::format("  config: {}", paths->config_file.string()));
    stdio::out_line(fmt::format("  secret: {}", paths->pat_file.string()));
    return exit_code::success;
}

std::uint8_t clean(context::OstrelContext& app) {
    const auto report = auth::setup::clean(app.plugin_oauth().secrets(), app.environment());
    if (!report) {
        stdio::warn_to_log(fmt::format("clean failed: {}", report.error().text()));
        return exit_code::failure;
    }
    const auto config = report->paths.config_file.string(), pat = report->paths.pat_file.string();
    // The existed flags come from the report because the files can no longer be tested once clean
    // has run. They only choose the wording; the exit code is 0 either way.
    stdio::out_line(report->config_existed ? "Removed config: " + config
                                           : fmt::format("No config at {} (already clean)", config));
    stdio::out_line(report->pat_existed ? "Removed PAT:    " + pat : fmt::format("No PAT at    {} (already clean)", pat));
    stdio::out_line("Token cache cleared.");
    stdio::out_line(report->oauth_client_existed ? "OAuth client credentials cleared."
                                                 : "No OAuth client credentials (already clean).");
    stdio::out_line("Ostrel is back to a fresh splash on next launch.");
    return exit_code::success;
}

}  // namespace ostrel::cli
