/*
 * Finds the Cowork session folder that a sync should work on, and lets the user pin one. Sessions
 * lie two levels below the data folder, as account and then org, and list_sessions collects them
 * for both uses. session_dir takes a configured folder first, then the one matching the cached
 * organisation id, then the personal session, then a sole remaining candidate, and reports an
 * error where several are left. pin_session accepts only a folder that session_choices lists and
 * stores it in the config, where session_dir finds it next time.
 */
#include "integration/cowork_plugins/session.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ranges>

#include <fmt/format.h>

#include "auth/profile.hpp"
#include "config/edit.hpp"
#include "config/profile.hpp"
#include "config/store/windows_registry.hpp"
#include "integration/claude_code_cli/marketplace.hpp"
#include "identifiers/text.hpp"
#include "io/error.hpp"
#include "obs/event.hpp"
#include "overloaded.hpp"
#include "sync/apply/plugin.hpp"

namespace ostrel::integration::cowork_plugins {

namespace {

constexpr std::string_view kSessionTarget = "nimbrel_ostrel::integration::cowork_plugins";

using Clock = std::chrono::system_clock;

// The entry's own type and last-write time, a link never followed.
struct LinkStat {
    bool plain_dir = false;
    Clock::time_point modified{};
};

// Any lstat failure gives nullopt, with no distinction between a missing entry and one that may
// not be read. The time is summed from seconds and nanoseconds, then cast to the clock's own tick,
// which may be coarser.
std::optional<LinkStat> link_stat(const fs::path& path) {
    struct ::stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return LinkStat{S_ISDIR(st.st_mode), Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::seconds(st.st_mtim.tv_sec) +
                                             std::chrono::nanoseconds(st.st_mtim.tv_nsec)))};
}

bool is_plain_dir(const fs::path& path) {
    const auto st = link_stat(path);
    return st && st->plain_dir;
}

// A session counts only if its plugins folder is a real directory; a link in its place makes the
// session unusable.
bool usable(const fs::path& session) { return is_plain_dir(session / kPluginsSubdir); }

CoworkSessionError enumerate_error(const fs::path& dir, const std::error_code& ec) {
    return CoworkSessionError{CoworkSessionError::Enumerate{dir, io::os_error(ec.value()).text()}};
}

// The names of the plain folders in `dir`, in directory order.
std::expected<std::vector<fs::path>, std::error_code> plain_subdirs(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        if (is_plain_dir(it->path())) out.push_back(it->path());
    // An error part-way discards the folders already found, so a caller never mistakes a partial
    // listing for a full one.
    if (ec) return std::unexpected(ec);
    return out;
}

// A profile that fails to load and one that is not there both give nullopt. session_dir then skips
// the organisation match and goes on to its next rule instead of failing.
std::optional<std::string> organisation_id(const platform::Environment& env) {
    auto profile = auth::profile::cached_ostrel_profile(env);
    if (!profile) {
        LOG_DEBUG(kSessionTarget, "no cached profile for the org id", {"error", profile.error().text()});
        return std::nullopt;
    }
    if (!*profile) return std::nullopt;
    return (*profile)->organization_uuid;
}

std::string join_paths(const std::vector<fs::path>& paths) {
    std::string out;
    for (const auto& p : paths) out += (out.empty() ? "" : ", ") + p.string();
    return out;
}

}  // namespace

CoworkSession CoworkSession::at(fs::path folder) {
    // Has to be computed before `folder` is moved from in the return below.
    auto plugins = folder / kPluginsSubdir;
    return CoworkSession{std::move(folder), std::move(plugins)};
}

std::string_view text(TargetSource source) {
    switch (source) {
        case TargetSource::Pinned: return "pinned";
        case TargetSource::Gateway: return "gateway";
        case TargetSource::Personal: return "personal";
        case TargetSource::OnlySession: return "only-session";
    }
    return "";
}

std::string CoworkSessionError::text() const {
    return std::visit(
        Overloaded{
            [](const Config& e) { return e.source.text(); },
            [](const PinnedUnusable& e) {
                return fmt::format(
                    "cowork.session_org_dir {} is configured but has no {} subdir; refusing to guess another session",
                    e.dir.string(), e.subdir);
            },
            [](const Enumerate& e) { return fmt::format("enumerate {}: {}", e.dir.string(), e.error); },
            [](const Ambiguous&) {
                return std::string(
                    "several Cowork org sessions are usable and none is the personal session or the one the gateway "
                    "names; choose one in the ostrel (Claude Desktop › Choose session) or set cowork.session_org_dir");
            },
        },
        value);
}

// Tries the rules from the most to the least explicit and returns at the first that settles on a
// folder. An empty optional means there is nothing to work on, which the emitters accept; an error
// means a choice exists but cannot be made.
std::expected<std::optional<ResolvedSession>, CoworkSessionError> session_dir(const platform::Environment& env) {
    auto config = config::profile::load_with_default_gateway(env);
    if (!config) return std::unexpected(CoworkSessionError{CoworkSessionError::Config{std::move(config.error())}});

    // A configured folder settles the matter before any listing is done. If it is unusable the
    // result is an error, not a fall-through, so the sync cannot end up in a session the user did
    // not pick.
    if (config->cowork && config->cowork->session_org_dir) {
        const std::string trimmed(identifiers::trim_unicode(*config->cowork->session_org_dir));
        const fs::path pinned = claude_code_cli::marketplace::expand_home(trimmed, env);
        if (!usable(pinned))
            return std::unexpected(
                CoworkSessionError{CoworkSessionError::PinnedUnusable{pinned, std::string(kPluginsSubdir)}});
        return ResolvedSession{CoworkSession::at(pinned), TargetSource::Pinned};
    }

    auto listed = resolve::list_sessions(env);
    if (!listed) return std::unexpected(std::move(listed.error()));
    if (!*listed) return std::nullopt;
    const auto& sessions = **listed;

    // Only a single match decides. If the same organisation has usable folders under two accounts,
    // `matches` holds two and the search moves on to the personal session, as it does with none.
    if (const auto org = organisation_id(env)) {
        std::vector<fs::path> matches;
        for (const auto& s : sessions)
            if (usable(s.path) && sync::apply::plugin::org_ids_match(*org, s.path.filename().string()))
                matches.push_back(s.path);
        if (matches.size() == 1) return ResolvedSession{CoworkSession::at(matches.front()), TargetSource::Gateway};
    }

    // With a usable personal session under more than one account, the first in listing order wins,
    // and that is directory order rather than age.
    for (const auto& s : sessions)
        if (s.path.filename() == kPersonalSession && usable(s.path))
            return ResolvedSession{CoworkSession::at(s.path), TargetSource::Personal};

    // No usable personal session can be among these, as the loop above would have returned it. One
    // candidate is taken, none gives an empty result and two or more give the Ambiguous error.
    std::vector<fs::path> candidates;
    for (const auto& s : sessions)
        if (usable(s.path)) candidates.push_back(s.path);
    if (candidates.size() == 1) return ResolvedSession{CoworkSession::at(candidates.front()), TargetSource::OnlySession};
    if (candidates.empty()) {
        // The number logged is that of all sessions listed, none of which was usable, so it tells
        // an empty root from folders that lack the subdirectory.
        LOG_WARN(kSessionTarget, "resolve_target: no org dir carries a plugins subdir",
                 {"candidates", static_cast<std::uint64_t>(sessions.size())});
        return std::nullopt;
    }
    LOG_ERROR(kSessionTarget, "resolve_target: several Cowork org sessions are usable and none is the personal session",
              {"candidates", join_paths(candidates)});
    return std::unexpected(CoworkSessionError{CoworkSessionError::Ambiguous{}});
}

}  // namespace ostrel::integration::cowork_plugins

namespace ostrel::integration::cowork_plugins::resolve {

std::optional<fs::path> sessions_root(const platform::Environment& env) {
    return config::store::windows_registry::claude_desktop_data_dir(env);
}

std::expected<std::optional<std::vector<SessionEntry>>, CoworkSessionError> list_sessions(
    const platform::Environment& env) {
    const auto root = sessions_root(env);
    if (!root) return std::nullopt;
    // Each plain folder in the root is taken as an account and each plain folder inside it as an
    // org session; links are skipped at both levels.
    const auto accounts = plain_subdirs(*root);
    if (!accounts) {
        // A root that does not exist gives an empty optional, while an existing root without
        // sessions gives an empty vector. Other errors are passed on, as is any error inside an
        // account folder, even a missing one.
        if (accounts.error() == std::errc::no_such_file_or_directory) return std::nullopt;
        return std::unexpected(enumerate_error(*root, accounts.error()));
    }
    std::vector<SessionEntry> out;
    for (const auto& account : *accounts) {
        const auto orgs = plain_subdirs(account);
        if (!orgs) return std::unexpected(enumerate_error(account, orgs.error()));
        for (const auto& org : *orgs) {
            // The folder can disappear between listing and this second lstat. It then gets the
            // epoch as its time, which normally puts it at the end of the newest-first choices.
            const auto st = link_stat(org);
            out.push_back(SessionEntry{st ? st->modified : Clock::time_point{}, org});
        }
    }
    return out;
}

}  // namespace ostrel::integration::cowork_plugins::resolve

namespace ostrel::integration::cowork_plugins::choose {

namespace {
constexpr std::string_view kTarget = "nimbrel_ostrel::integration::cowork_plugins::choose";
}

void to_json(json::Value& out, const CoworkSessionChoice& choice) {
    out = json::Value::object();
    out["path"] = choice.path;
    out["org"] = choice.org;
    out["modified_unix"] = choice.modified_unix;
}

// Offers each listed session, whether or not it has a plugins folder; the usable test belongs to
// session_dir. A missing root becomes an empty list here, so callers have one case fewer to
// handle.
std::expected<std::vector<CoworkSessionChoice>, CoworkSessionError> session_choices(const platform::Environment& env) {
    auto listed = resolve::list_sessions(env);
    if (!listed) return std::unexpected(std::move(listed.error()));
    if (!*listed) return std::vector<CoworkSessionChoice>{};
    auto entries = std::move(**listed);
    // Newest first; the stable sort keeps folders with equal times in listing order.
    std::ranges::stable_sort(entries, std::ranges::greater{}, &resolve::SessionEntry::modified);
    std::vector<CoworkSessionChoice> out;
    for (const auto& entry : entries) {
        // The cast drops fractions and the max below lifts negative values to zero: 1.9 seconds
        // after the epoch gives 1, and 5 seconds before it gives 0.
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(entry.modified.time_since_epoch()).count();
        // A folder name that is not valid UTF-8 leaves `org` empty, but the row stays in the list
        // and can still be chosen by its path.
        auto name = entry.path.filename().string();
        out.push_back(CoworkSessionChoice{entry.path.string(), identifiers::is_valid_utf8(name) ? std::move(name) : "",
                                          std::max<std::int64_t>(seconds, 0)});
    }
    return out;
}

std::string ChooseSessionError::text() const {
    return std::visit(Overloaded{
                          [](const Resolve& e) { return e.source.text(); },
                          [](const NotACandidate& e) {
                              return fmt::format("{} is not one of the listed Cowork sessions", e.path.string());
                          },
                          [](const Write& e) { return e.source.text(); },
                      },
                      value);
}

// Lists the sessions afresh, so a folder that has gone since the choices were shown is refused as
// NotACandidate and the config stays unchanged.
std::expected<void, ChooseSessionError> pin_session(std::string_view path, const platform::Environment& env) {
    const fs::path chosen(path);
    auto rows = session_choices(env);
    if (!rows) return std::unexpected(ChooseSessionError{ChooseSessionError::Resolve{std::move(rows.error())}});
    const auto listed = std::ranges::find_if(*rows, [&](const CoworkSessionChoice& row) {
        // Normalising works on the text alone and resolves no links: "/s/a/../b" matches a row
        // "/s/b" even if "/s/a" does not exist.
        return fs::path(row.path).lexically_normal() == chosen.lexically_normal();
    });
    if (listed == rows->end()) return std::unexpected(ChooseSessionError{ChooseSessionError::NotACandidate{chosen}});
    // Stores the listed row's own path, not the caller's spelling of it, so the config holds the
    // form that the listing produced.
    if (auto written = config::set_cowork_session_dir_at(listed->path, env); !written)
        return std::unexpected(ChooseSessionError{ChooseSessionError::Write{std::move(written.error())}});
    LOG_INFO(kTarget, "pinned the Cowork session", {"session_org", listed->path});
    return {};
}

}  // namespace ostrel::integration::cowork_plugins::choose
