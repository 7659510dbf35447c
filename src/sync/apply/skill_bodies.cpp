/*
 * Turns skills that only point at a plugin file into skills with inline instructions, editing the
 * caller's list in place. The list pass checks the plugin id and hands the path to the
 * single-skill function, which joins, reads, trims and hashes, and stops at the first step that
 * fails. Each failure becomes a typed error whose text ends up in the warning, so one bad skill is
 * dropped without stopping the others. The plugin folders must already hold the files of this
 * manifest, since the digest is checked against what is on disk.
 */
#include "sync/apply/skill_bodies.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "digest.hpp"
#include "fsutil/files.hpp"
#include "gui/server_marketplace/frontmatter.hpp"
#include "obs/event.hpp"
#include "overloaded.hpp"
#include "sync/apply/fetch.hpp"
#include "sync/apply/plugin.hpp"

namespace ostrel::sync::apply::skill_bodies {

namespace {

constexpr std::string_view kTarget = "ostrel::sync";
constexpr std::string_view kSeparator = "\n---\n\n";

// For "---\nname: a\n---\n\n\nHi" the separator is found at 11, so 17 characters go and the
// remaining "\nHi" becomes "Hi". The opening "---" cannot match because no newline precedes it.
std::string body_of(std::string text) {
    if (auto at = text.find(kSeparator); at != std::string::npos) text.erase(0, at + kSeparator.size());
    if (text.starts_with('\n')) text.erase(0, 1);
    return text;
}

}  // namespace

std::string SkillBodyError::text() const {
    return std::visit(Overloaded{
                          [](const UnsafePath&) { return std::string("unsafe source path"); },
                          [](const Read& e) { return fmt::format("read {}", e.path.string()); },
                          [](const Frontmatter&) { return std::string("render pass-through frontmatter"); },
                          [](const DigestMismatch& e) {
                              return fmt::format("digest {} does not match the signed {}", e.computed,
                                                 e.signed_digest);
                          },
                      },
                      value);
}

std::expected<std::string, SkillBodyError> body_from_plugin(const std::filesystem::path& plugin_dir,
                                                            const manifest::SkillEntry& skill,
                                                            std::string_view source_path) {
    auto path = fetch::safe_join(plugin_dir, source_path);
    if (!path) return std::unexpected(SkillBodyError{SkillBodyError::UnsafePath{}});
    auto text = fsutil::read_to_string_if_exists(*path);
    // A failed read and an absent file both end as Read with the path; the underlying cause is not
    // kept.
    if (!text || !*text) return std::unexpected(SkillBodyError{SkillBodyError::Read{*path}});
    auto body = body_of(std::move(**text));
    auto frontmatter = gui::server_marketplace::frontmatter::render_yaml(skill.frontmatter);
    if (!frontmatter) return std::unexpected(SkillBodyError{SkillBodyError::Frontmatter{}});
    // The front matter hashed here is rendered from the manifest entry, not taken from the file,
    // so only the file's body affects the digest. The two are joined with nothing between them,
    // and one changed byte in either gives a mismatch.
    auto digest = sha256_hex(*frontmatter + body);
    if (digest != skill.sha256.str())
        return std::unexpected(SkillBodyError{SkillBodyError::DigestMismatch{std::move(digest), skill.sha256.str()}});
    return body;
}

void fill_skill_bodies(const std::filesystem::path& org_plugins_dir, std::vector<manifest::SkillEntry>& skills,
                       const std::vector<std::string>& plugin_ids) {
    std::vector<manifest::SkillEntry> kept;
    kept.reserve(skills.size());
    for (auto& skill : skills) {
        // A skill with neither instructions nor a source also passes through unchanged.
        if (skill.instructions || !skill.source) {
            kept.push_back(std::move(skill));
            continue;
        }
        // These references point into the skill, so it must not be moved before the warning below
        // has used them.
        const auto& source = *skill.source;
        const auto& plugin_id = source.plugin_id.str();
        // The id becomes a folder name: it must be one of the manifest's plugins, so "../.."
        // never leaves the org-plugins folder.
        std::expected<std::string, SkillBodyError> body = std::unexpected(SkillBodyError{SkillBodyError::UnsafePath{}});
        // If either test fails, the preset UnsafePath error stands and no path is built from the
        // id.
        if (plugin::is_safe_plugin_id(plugin_id) && std::ranges::find(plugin_ids, plugin_id) != plugin_ids.end())
            body = body_from_plugin(org_plugins_dir / plugin_id, skill, source.path);
        if (!body) {
            LOG_WARN(kTarget, "skill body could not be taken from its plugin file; skill withheld this run",
                     {"skill", skill.id.str()}, {"plugin_id", plugin_id}, {"path", source.path},
                     {"reason", body.error().text()});
            continue;
        }
        skill.instructions = std::move(*body);
        kept.push_back(std::move(skill));
    }
    // The kept entries were moved out of the old list, so it has to be replaced as a whole.
    skills = std::move(kept);
}

}  // namespace ostrel::sync::apply::skill_bodies
