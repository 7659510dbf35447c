/*
 * Keeps a host's skills folder in step with a manifest and can take the program's skills out
 * again. Writing first plans the folders, renders each SKILL.md in memory and reads the previous
 * run's marker; then it writes, prunes and replaces the marker, in that order. The marker is the
 * state shared between runs: a folder it lists may be rewritten or removed, and an existing folder
 * it does not list is left alone. Removal works from the marker and needs no manifest. Failures
 * travel as IntegrationError values, with path_error giving those of the file system one form.
 */
#include "integration/managed_skills.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "digest.hpp"
#include "fsutil/files.hpp"
#include "gui/server_marketplace/frontmatter.hpp"
#include "json/try.hpp"
#include "sync/apply_context.hpp"

namespace ostrel::integration::managed_skills {

namespace {

namespace fs = std::filesystem;
using sync::manifest::SkillEntry;

constexpr std::size_t kSlugMax = 64;
constexpr std::string_view kSkillFile = "SKILL.md";

// Fixed ASCII ranges, so the answer does not depend on the locale and the bytes of a multi-byte
// UTF-8 character never count as letters.
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
// The cast matters where char is signed: a UTF-8 byte such as 0xc3 would be negative there and
// pass the "< 0x20" test.
bool control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

void trim_trailing_hyphens(std::string& text) {
    while (!text.empty() && text.back() == '-') text.pop_back();
}

// Where descriptions have always been double-quoted: a colon or hash anywhere, or a first
// character that opens some other YAML construct.
bool description_needs_quotes(std::string_view text) {
    constexpr std::string_view openers = "-?!&*|>'\"%@`";
    return text.find_first_of(":#") != std::string_view::npos ||
           (!text.empty() && openers.find(text.front()) != std::string_view::npos);
}

// Whether a YAML reader takes the unquoted text back as this same text.
bool plain_reads_back(std::string_view text) {
    constexpr std::string_view flow_openers = "[]{},";
    // An unquoted empty value reads back as null, and a YAML reader drops blanks at either end of
    // a plain value.
    if (text.empty() || text.front() == ' ' || text.back() == ' ') return false;
    if (std::ranges::any_of(text, control)) return false;
    // A leading bracket, brace or comma belongs to YAML's flow syntax; further inside a
    // block-style value these characters are harmless.
    if (description_needs_quotes(text) || flow_openers.find(text.front()) != std::string_view::npos) return false;
    return !gui::server_marketplace::frontmatter::reads_as_non_text(text);
}

// Escapes backslash and quote first of all, since either would end or alter the quoted text; line
// breaks become escapes, so the value stays on one line.
std::string double_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            // Byte 0x1b, for example, becomes the four characters \x1b. Bytes from 0x80 up are not
            // controls here, so UTF-8 text passes through unchanged.
            if (control(c))
                out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
            else
                out += c;
        }
    }
    out += '"';
    return out;
}

// A name is written plain and a description plain or quoted as skills always were, which keeps
// the digests of ordinary skills; any text that form would not carry through unchanged (a line
// break, a backslash inside quotes, an edge blank, ...) is double-quoted with escapes, so that
// manifest text can neither break the front matter nor add keys to it.
std::string yaml_text(std::string_view text, bool quoted_by_default) {
    if (!quoted_by_default && plain_reads_back(text)) return std::string(text);
    return double_quoted(text);
}

// Builds the whole file for instructions without front matter of their own. `extra` goes in
// verbatim, so it must be empty or end with a line feed, or the closing "---" would not start a
// line.
std::string generated(const SkillEntry& skill, std::string_view name, std::string_view extra) {
    std::string out = "---\nname: ";
    out += yaml_text(name, false);
    out += "\ndescription: ";
    out += yaml_text(skill.description, description_needs_quotes(skill.description));
    out += '\n';
    out += extra;
    out += "---\n\n";
    if (skill.instructions) out += *skill.instructions;
    return out;
}

std::string_view trim_leading_space(std::string_view text) {
    const auto start = text.find_first_not_of(" \t\r\n\f\v");
    return start == std::string_view::npos ? std::string_view{} : text.substr(start);
}

// The instructions' own front matter: what lies between the opening "---" and the line feed
// before the closing "---", and everything from that closing "---" on.
struct KeptFrontMatter {
    std::string_view front;
    std::string_view rest;  // starts with the closing "---"
};

// Yields nothing when the text does not open with "---" after leading blanks, or when no later
// line starts with "---". Both views point into `instructions`, which must outlive the result.
std::optional<KeptFrontMatter> kept_front_matter(std::string_view instructions) {
    const auto text = trim_leading_space(instructions);
    if (!text.starts_with("---")) return std::nullopt;
    // Searching from offset 3 skips the opening marker but still finds an empty block: in
    // "---\n---" the match is at 3, `front` is empty and `rest` is the second "---".
    const auto close = text.find("\n---", 3);
    if (close == std::string_view::npos) return std::nullopt;
    return KeptFrontMatter{text.substr(3, close - 3), text.substr(close + 1)};
}

// Puts the new name first and copies the other lines in order. `front` normally begins with the
// line feed after the opening "---", so its first line is empty: "\nname: X\nlicense: MIT" with
// folder "x" gives "---", "name: x", an empty line, "license: MIT", then `rest`.
std::string with_name_rewritten(const KeptFrontMatter& kept, std::string_view folder) {
    std::string out = fmt::format("---\nname: {}", folder);
    std::string_view front = kept.front;
    while (true) {
        const auto end = front.find('\n');
        const auto line = front.substr(0, end);
        // A blank line makes find_first_not_of return npos; std::min turns that into the line's
        // length, where substr gives an empty view instead of throwing.
        const auto text = line.substr(std::min(line.size(), line.find_first_not_of(" \t")));
        if (!text.starts_with("name:")) {
            out += '\n';
            out += line;
        }
        // Tested after the line has been handled, because the last line has no line feed behind it
        // and would otherwise be lost.
        if (end == std::string_view::npos) break;
        front.remove_prefix(end + 1);
    }
    out += '\n';
    out += kept.rest;
    return out;
}

// `skill` points into the span given to plan(), so the manifest's skills must stay in place while
// the plan is in use.
struct Planned {
    std::string folder;
    const SkillEntry* skill;
};

// Filters by family before checking ids, so an unsafe id fails the run only when its skill is
// meant for this host.
std::expected<std::vector<Planned>, IntegrationError> plan(const SkillsTarget& target,
                                                           std::span<const SkillEntry> skills) {
    std::vector<Planned> planned;
    std::map<std::string, const SkillEntry*, std::less<>> taken;
    for (const auto& skill : skills) {
        if (!targets_family(skill, target.family)) continue;
        const auto& id = skill.id.str();
        if (!is_safe_skill_id(id)) return std::unexpected(IntegrationError{IntegrationError::UnsafeSkillId{id}});
        auto folder = target.rewrite_name ? slugify(id) : id;
        // emplace keeps the earlier entry, so `at` still names the first skill. With rewriting on,
        // ids "Code_Review" and "code-review" both give the folder "code-review", and the second
        // one fails here.
        if (auto [at, fresh] = taken.emplace(folder, &skill); !fresh)
            return std::unexpected(
                IntegrationError{IntegrationError::SkillDirCollision{folder, at->second->id.str(), id}});
        planned.push_back({std::move(folder), &skill});
    }
    // Folder order makes the digest and the marker's id list independent of the order of skills in
    // the manifest.
    std::ranges::sort(planned, {}, &Planned::folder);
    return planned;
}

// The program's SKILL.md in a skill folder it wrote, then the folder when nothing else is left
// there. A folder that has become a link or something else is no longer ours to change.
std::expected<void, IntegrationError> remove_skill(std::string_view action, const fs::path& dir) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to a directory fails this test and is left
    // in place. A missing folder ends here as well, without an error.
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return {};
    const auto file = dir / kSkillFile;
    if (auto gone = fsutil::remove_file_if_exists(file); !gone)
        return std::unexpected(path_error(action, file, std::move(gone.error())));
    // fs::remove deletes a directory only when it is empty. That refusal is expected when the user
    // keeps other files in the folder, so it is not reported.
    if (fs::remove(dir, ec); ec && ec != std::errc::directory_not_empty)
        return std::unexpected(path_error(action, dir, io::os_error(ec.value())));
    return {};
}

// A dangling link counts as present; a check that follows links would call the name free.
bool exists_unfollowed(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

void to_json(json::Value& out, const ManagedState& state) {
    out = json::Value::object();
    out["version"] = state.version;
    out["ids"] = state.ids;
    out["marketplaces"] = state.marketplaces;
}

std::expected<ManagedState, json::Error> json_read(const json::Value& v, json::Tag<ManagedState>) {
    const auto f = TRY(json::Fields::open(v, "ManagedState"));
    auto version = TRY(f.required<std::string>("version"));
    auto ids = TRY(f.required<std::vector<std::string>>("ids"));
    auto marketplaces = TRY(f.or_default<std::vector<std::string>>("marketplaces", {}));
    return ManagedState{std::move(version), std::move(ids), std::move(marketplaces)};
}

// Without dots and separators an accepted id is one plain path component and can be neither ".."
// nor a longer path. Ids read back from the marker pass through this check too, since the file may
// have been edited.
bool is_safe_skill_id(std::string_view id) {
    return !id.empty() &&
           std::ranges::all_of(id, [](char c) { return ascii_letter(c) || ascii_digit(c) || c == '-' || c == '_'; });
}

std::string slugify(std::string_view text) {
    std::string slug;
    bool in_run = false;
    for (char c : text) {
        if (ascii_letter(c) || ascii_digit(c)) {
            // The hyphen is written only when the next letter or digit arrives, so runs at the
            // start or end leave none: " My Skill!! v2 " becomes "my-skill-v2".
            if (in_run && !slug.empty()) slug += '-';
            in_run = false;
            slug += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        } else {
            in_run = true;
        }
    }
    // The cut can fall right behind a hyphen: with 63 letters, a space and more text, character 64
    // is the hyphen, and trimming after the cut leaves 63.
    if (slug.size() > kSlugMax) slug.resize(kSlugMax);
    trim_trailing_hyphens(slug);
    return slug;
}

// A list that holds nothing but unknown host ids matches no family, unlike an empty list, which
// matches every one.
bool targets_family(const SkillEntry& skill, models::HostFamily family) {
    if (skill.hosts.empty()) return true;
    return std::ranges::any_of(skill.hosts, [family](const std::string& host) {
        const auto kind = models::host_kind::from_id(host);
        return kind && models::host_kind::family(*kind) == family;
    });
}

IntegrationError path_error(std::string_view action, const fs::path& path, io::Error error) {
    return IntegrationError{IntegrationError::Io{fmt::format("{} {}", action, path.string()), std::move(error)}};
}

std::expected<void, IntegrationError> create_dirs(std::string_view action, const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(path_error(action, dir, io::os_error(ec.value())));
    return {};
}

std::expected<void, IntegrationError> remove_tree_if_exists(std::string_view action, const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) return std::unexpected(path_error(action, dir, io::os_error(ec.value())));
    return {};
}

// Front matter inside the instructions wins: the skill's own description and extra keys are then
// not used. Only the generated form can fail, when the extra keys do not render.
std::expected<std::string, IntegrationError> render_skill_md(const SkillsTarget& target, const SkillEntry& skill,
                                                             std::string_view folder) {
    const auto kept = skill.instructions ? kept_front_matter(*skill.instructions) : std::nullopt;
    std::string text;
    if (kept && target.rewrite_name) {
        text = with_name_rewritten(*kept, folder);
    } else if (kept) {
        text = *skill.instructions;
    } else {
        const auto extra = gui::server_marketplace::frontmatter::render_yaml(skill.frontmatter);
        if (!extra)
            return std::unexpected(
                IntegrationError{IntegrationError::SkillFrontmatter{skill.id.str(), extra.error().text()}});
        text = generated(skill, target.rewrite_name ? folder : std::string_view(skill.name.str()), *extra);
    }
    if (!text.ends_with('\n')) text += '\n';
    return text;
}

std::expected<ManagedState, IntegrationError> read_marker(const fs::path& dir) {
    const auto path = dir / kMarkerName;
    auto text = fsutil::read_to_string_if_exists(path);
    if (!text) return std::unexpected(path_error("read skills sidecar", path, std::move(text.error())));
    // The outer level of the result is the read error, the inner one a missing file.
    if (!*text) return ManagedState{};
    // Taking a corrupt marker as empty would make the program's own folders look like the user's,
    // and they would be neither updated nor pruned.
    auto state = json::read_text<ManagedState>(**text);
    if (!state)
        return std::unexpected(IntegrationError{IntegrationError::Serialize{
            fmt::format("{} is corrupt; refusing to treat a corrupt sidecar as empty", path.string()),
            state.error().message}});
    return std::move(*state);
}

std::expected<std::vector<SkippedSkill>, IntegrationError> write_managed_skills(
    const SkillsTarget& target, std::span<const SkillEntry> skills, std::vector<std::string> marketplaces) {
    auto planned = plan(target, skills);
    if (!planned) return std::unexpected(std::move(planned.error()));

    std::vector<std::string> texts;
    std::string digest_input;
    // Every text is rendered before the first write, so a skill that cannot be rendered leaves the
    // folder as it was. The digest covers all planned skills, also those skipped further down.
    for (const auto& [folder, skill] : *planned) {
        auto text = render_skill_md(target, *skill, folder);
        if (!text) return std::unexpected(std::move(text.error()));
        digest_input += folder;
        // The NUL bytes mark where folder and text end; without them folder "a" with text "bc"
        // would hash like "ab" with "c".
        digest_input += '\0';
        digest_input += *text;
        digest_input += '\0';
        texts.push_back(std::move(*text));
    }
    auto previous = read_marker(target.dir);
    if (!previous) return std::unexpected(std::move(previous.error()));

    std::vector<std::string> written;
    std::vector<SkippedSkill> skipped;
    for (std::size_t i = 0; i < planned->size(); ++i) {
        const auto& folder = (*planned)[i].folder;
        const auto dir = target.dir / folder;
        if (std::ranges::find(previous->ids, folder) == previous->ids.end() && exists_unfollowed(dir)) {
            skipped.push_back({dir, (*planned)[i].skill->name.str()});
            continue;
        }
        if (auto made = create_dirs("create skill dir", dir); !made) return std::unexpected(std::move(made.error()));
        const auto file = dir / kSkillFile;
        const auto current = fsutil::read_to_string_if_exists(file);
        // An unreadable file also takes this branch, so the write that follows decides whether
        // there is an error to report.
        if (!current || *current != texts[i]) {
            if (auto done = fsutil::write_file_atomic(file, texts[i]); !done)
                return std::unexpected(path_error("write SKILL.md", file, std::move(done.error())));
        }
        written.push_back(folder);
    }
    for (const auto& id : previous->ids) {
        // Ids that would not pass as a folder name are passed over, so an edited marker cannot
        // direct the removal outside the skills folder.
        if (!is_safe_skill_id(id) || std::ranges::find(written, id) != written.end()) continue;
        if (auto gone = remove_skill("prune stale skill", target.dir / id); !gone)
            return std::unexpected(std::move(gone.error()));
    }

    // No skill folder may have been made above, for instance when no skill targets this family,
    // and the marker still needs its directory.
    if (auto made = create_dirs("create skills dir", target.dir); !made) return std::unexpected(std::move(made.error()));
    std::string marker;
    try {
        json::Value value;
        // `written` and `marketplaces` are moved away here and must not be read afterwards.
        to_json(value, ManagedState{sha256_hex(digest_input).substr(0, 16), std::move(written), std::move(marketplaces)});
        marker = value.dump(2);
    } catch (const json::Value::exception& e) {
        return std::unexpected(IntegrationError{IntegrationError::Serialize{"managed skills sidecar", e.what()}});
    }
    const auto path = target.dir / kMarkerName;
    if (auto done = fsutil::write_file_atomic(path, marker); !done)
        return std::unexpected(path_error("write skills sidecar", path, std::move(done.error())));
    return skipped;
}

std::expected<std::vector<SkippedSkill>, IntegrationError> write_managed_skills(const SkillsTarget& target,
                                                                               const sync::ApplyContext& context) {
    std::vector<std::string> marketplaces;
    for (const auto& marketplace : context.manifest->marketplaces) marketplaces.push_back(marketplace.name);
    return write_managed_skills(target, context.manifest->skills, std::move(marketplaces));
}

// A missing marker reads as the empty state, so a second removal finds nothing to do and succeeds.
std::expected<void, IntegrationError> remove_managed_skills(const fs::path& dir) {
    auto state = read_marker(dir);
    if (!state) return std::unexpected(std::move(state.error()));
    for (const auto& id : state->ids) {
        if (!is_safe_skill_id(id)) continue;
        if (auto gone = remove_skill("remove managed skill", dir / id); !gone) return gone;
    }
    // The marker goes last: when a folder cannot be removed, the list is still there for another
    // attempt.
    const auto path = dir / kMarkerName;
    if (auto gone = fsutil::remove_file_if_exists(path); !gone)
        return std::unexpected(path_error("remove skills sidecar", path, std::move(gone.error())));
    return {};
}

}  // namespace ostrel::integration::managed_skills
