// Claude Desktop's Cowork keeps one session folder per organisation account that opened it:
// <root>/<account>/<organisation>. Organisation plugins and artifacts go into exactly one of
// them: the pinned one, the one of the gateway's organisation, the personal one, or the only
// usable one. Links are never followed while listing, so a link cannot point the program at a
// folder outside the sessions root.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/edit_error.hpp"
#include "config/file.hpp"
#include "json/strict.hpp"
#include "platform/environment.hpp"

namespace ostrel::integration::cowork_plugins {

namespace fs = std::filesystem;

// The organisation folder name of a personal (non-organisation) Cowork session.
inline constexpr std::string_view kPersonalSession = "00000000-0000-4000-8000-000000000001";
inline constexpr std::string_view kPluginsSubdir = "cowork_plugins";

struct CoworkSession {
    fs::path path;
    fs::path plugins_dir;  // path / "cowork_plugins"
    static CoworkSession at(fs::path folder);
    friend bool operator==(const CoworkSession&, const CoworkSession&) = default;
};

// Which rule chose the session.
enum class TargetSource : std::uint8_t { Pinned, Gateway, Personal, OnlySession };
// "pinned", "gateway", "personal", "only-session"
std::string_view text(TargetSource source);

struct ResolvedSession {
    CoworkSession session;
    TargetSource source;
    friend bool operator==(const ResolvedSession&, const ResolvedSession&) = default;
};

struct CoworkSessionError {
    // The configuration error's own text.
    struct Config {
        config::ConfigFileError source;
    };
    // "cowork.session_org_dir {dir} is configured but has no {subdir} subdir; refusing to guess
    // another session"
    struct PinnedUnusable {
        fs::path dir;
        std::string subdir;
    };
    // "enumerate {dir}: {error}"
    struct Enumerate {
        fs::path dir;
        std::string error;
    };
    // Several usable sessions and no rule picks one; the text names both ways out.
    struct Ambiguous {};
    std::variant<Config, PinnedUnusable, Enumerate, Ambiguous> value;

    std::string text() const;
};

// The session that receives the organisation's plugins; none when Cowork is not set up here or
// no session qualifies (WARN "resolve_target: no org dir carries a plugins subdir").
std::expected<std::optional<ResolvedSession>, CoworkSessionError> session_dir(const platform::Environment& env = {});

}  // namespace ostrel::integration::cowork_plugins

namespace ostrel::integration::cowork_plugins::resolve {

// Claude Desktop's data folder of sessions; none when no candidate folder resolves.
std::optional<fs::path> sessions_root(const platform::Environment& env = {});

struct SessionEntry {
    std::chrono::system_clock::time_point modified;  // 1970 when it cannot be read
    fs::path path;
};

// Every folder two levels below the root, in directory order, usable or not; none when there
// is no root or it does not exist. Links are skipped at both levels.
std::expected<std::optional<std::vector<SessionEntry>>, CoworkSessionError> list_sessions(
    const platform::Environment& env = {});

}  // namespace ostrel::integration::cowork_plugins::resolve

namespace ostrel::integration::cowork_plugins::choose {

// One row of the session picker, written {"path", "org", "modified_unix"}.
struct CoworkSessionChoice {
    std::string path;
    std::string org;                  // the folder name
    std::int64_t modified_unix = 0;  // 0 when unknown or before 1970
    friend bool operator==(const CoworkSessionChoice&, const CoworkSessionChoice&) = default;
};

void to_json(json::Value& out, const CoworkSessionChoice& choice);

// The listed sessions, most recently written first (equal times keep directory order); no root
// is an empty list.
std::expected<std::vector<CoworkSessionChoice>, CoworkSessionError> session_choices(
    const platform::Environment& env = {});

struct ChooseSessionError {
    struct Resolve {
        CoworkSessionError source;
    };
    // "{path} is not one of the listed Cowork sessions"
    struct NotACandidate {
        fs::path path;
    };
    struct Write {
        config::ConfigEditError source;
    };
    std::variant<Resolve, NotACandidate, Write> value;

    std::string text() const;
};

// Pins `path` as `[cowork] session_org_dir` when it is one of the listed sessions (compared as
// paths); anything else leaves the configuration untouched. INFO "pinned the Cowork session".
std::expected<void, ChooseSessionError> pin_session(std::string_view path, const platform::Environment& env = {});

}  // namespace ostrel::integration::cowork_plugins::choose
