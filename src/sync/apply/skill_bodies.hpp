// Skill bodies taken from installed plugin files. A skill without inline "instructions" names a
// file of one of the manifest's plugins; its body is checked against the skill's signed digest
// before any host sees it, and a skill whose body cannot be taken is withheld for this sync.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sync/manifest/skill.hpp"

namespace ostrel::sync::apply::skill_bodies {

struct SkillBodyError {
    // "unsafe source path"
    struct UnsafePath {};
    // "read {path}"
    struct Read {
        std::filesystem::path path;
    };
    // "render pass-through frontmatter"
    struct Frontmatter {};
    // "digest {computed} does not match the signed {signed_digest}"
    struct DigestMismatch {
        std::string computed;
        std::string signed_digest;
    };
    std::variant<UnsafePath, Read, Frontmatter, DigestMismatch> value;

    std::string text() const;
};

// The body of the skill file `source_path` in `plugin_dir`: the text after the first "\n---\n\n"
// (one leading "\n" dropped), else the whole file. The skill's rendered front matter followed by
// the body must hash to the skill's "sha256".
std::expected<std::string, SkillBodyError> body_from_plugin(const std::filesystem::path& plugin_dir,
                                                            const manifest::SkillEntry& skill,
                                                            std::string_view source_path);

// For every skill with a "source" and no "instructions": its body becomes its instructions, or
// the skill is removed (WARN "skill body could not be taken from its plugin file; skill withheld
// this run" {skill, plugin_id, path, reason}). The source's plugin must be a safe id among
// `plugin_ids` (the manifest's plugins), else the reason is "unsafe source path". Order kept.
void fill_skill_bodies(const std::filesystem::path& org_plugins_dir, std::vector<manifest::SkillEntry>& skills,
                       const std::vector<std::string>& plugin_ids);

}  // namespace ostrel::sync::apply::skill_bodies
