// The organisation's skills in a host's skills folder: one sub-folder per skill holding its
// SKILL.md, and the ownership marker ".nimbrel-managed.json" listing the sub-folders the program
// wrote, so that later runs prune and remove exactly those and never a folder the user made.
// A folder of a skill's name that the marker does not list is the user's: the skill is left out
// and the folder never touched. Removing a skill removes its SKILL.md, and the folder only when
// nothing else is left in it.
//
// SKILL.md layout: "---", "name: <name>", "description: <description>", the skill's extra front
// matter (gui::server_marketplace::frontmatter::render_yaml), "---", an empty line, the
// instructions; always ending with a line feed. Instructions that carry their own front matter
// keep it (with the name rewrite on, its "name:" lines give way to "name: <folder>").
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/error.hpp"
#include "json/strict.hpp"
#include "models/host.hpp"
#include "sync/apply_error.hpp"
#include "sync/manifest/skill.hpp"

namespace ostrel::sync {
struct ApplyContext;
}

namespace ostrel::integration {
using IntegrationError = sync::ApplyError;
}

namespace ostrel::integration::managed_skills {

inline constexpr std::string_view kMarkerName = ".nimbrel-managed.json";

struct SkillsTarget {
    std::filesystem::path dir;
    models::HostFamily family = models::HostFamily::Claude;
    // On: each skill's folder is its slug and its front-matter name is that folder name.
    // Off: the folder is the skill's id and the name is the skill's own.
    bool rewrite_name = false;
};

// The marker: "version" = first 16 hex digits of SHA-256 over "folder\0SKILL.md\0" per skill in
// folder order; "ids" = the folders written, in that order; "marketplaces" = the manifest's
// marketplace names when written (absent reads as none). A repeated key makes it corrupt.
struct ManagedState {
    std::string version;
    std::vector<std::string> ids;
    std::vector<std::string> marketplaces;
    friend bool operator==(const ManagedState&, const ManagedState&) = default;
};

void to_json(json::Value& out, const ManagedState& state);
std::expected<ManagedState, json::Error> json_read(const json::Value& v, json::Tag<ManagedState>);

// Not empty; only ASCII letters, digits, "-" and "_".
bool is_safe_skill_id(std::string_view id);

// Lower-case ASCII letters and digits, every run of other characters one "-" (none leading or
// trailing), at most 64 characters.
std::string slugify(std::string_view text);

// The skill's hosts list is empty or names a host of `family`; texts naming no host are ignored.
bool targets_family(const sync::manifest::SkillEntry& skill, models::HostFamily family);

// Io "<action> <path>".
IntegrationError path_error(std::string_view action, const std::filesystem::path& path, io::Error error);

// The folder with its parents; failure path_error(action, dir).
std::expected<void, IntegrationError> create_dirs(std::string_view action, const std::filesystem::path& dir);
// The path with everything below it, a link itself and never what it leads to; a missing path
// is no failure. Failure path_error(action, path).
std::expected<void, IntegrationError> remove_tree_if_exists(std::string_view action, const std::filesystem::path& path);

// The SKILL.md text for `skill` written in `folder`. Failure: SkillFrontmatter.
std::expected<std::string, IntegrationError> render_skill_md(const SkillsTarget& target,
                                                             const sync::manifest::SkillEntry& skill,
                                                             std::string_view folder);

// The marker of `dir`; a missing one is the empty state. Failures: Io "read skills sidecar
// <path>"; Serialize "<path> is corrupt; refusing to treat a corrupt sidecar as empty".
std::expected<ManagedState, IntegrationError> read_marker(const std::filesystem::path& dir);

// A planned skill left out because a folder the program did not write holds its name.
struct SkippedSkill {
    std::filesystem::path dir;
    std::string name;
    friend bool operator==(const SkippedSkill&, const SkippedSkill&) = default;
};

// Writes the skills of `skills` that target the family, prunes the skills the previous marker
// listed that are no longer planned, then writes the marker. Unsafe ids (UnsafeSkillId) and two
// skills sharing a folder (SkillDirCollision) fail before anything is written. A SKILL.md that
// already holds its text is left as it is. Yields the skills left out for the user's folders.
std::expected<std::vector<SkippedSkill>, IntegrationError> write_managed_skills(
    const SkillsTarget& target, std::span<const sync::manifest::SkillEntry> skills,
    std::vector<std::string> marketplaces);
// The same with the skills and marketplace names of the run's manifest.
std::expected<std::vector<SkippedSkill>, IntegrationError> write_managed_skills(const SkillsTarget& target,
                                                                               const sync::ApplyContext& context);

// Removes the skills the marker lists (safe ids only), then the marker.
std::expected<void, IntegrationError> remove_managed_skills(const std::filesystem::path& dir);

}  // namespace ostrel::integration::managed_skills
