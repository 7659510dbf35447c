// Skills for the apply tests: their digests are computed here from the expected skill file
// text (front matter written by hand, then the body), never by the renderer under test.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "digest.hpp"
#include "json/strict.hpp"
#include "sync/manifest/skill.hpp"

namespace ostrel::testing {

// A skill signed over `signed_text` (front matter and body as the gateway composed them).
inline sync::manifest::SkillEntry signed_skill(std::string id, std::string_view signed_text,
                                               std::optional<std::pair<std::string, std::string>> source = std::nullopt,
                                               std::optional<std::string_view> frontmatter_json = std::nullopt) {
    sync::manifest::SkillEntry skill{
        .publication = std::nullopt,
        .id = identifiers::SkillId::parse(id).value(),
        .name = identifiers::SkillName::parse(id).value(),
        .description = "about " + id,
        .file_path = "skills/" + id + "/SKILL.md",
        .tags = {},
        .sha256 = identifiers::Sha256Digest::parse(sha256_hex(signed_text)).value(),
        .instructions = std::nullopt,
        .source = std::nullopt,
        .hosts = {},
        .plugins = {},
        .frontmatter = std::nullopt,
    };
    if (source)
        skill.source = sync::manifest::SkillSource{identifiers::PluginId::parse(source->first).value(), source->second};
    if (frontmatter_json) skill.frontmatter = json::Value::parse(*frontmatter_json);
    return skill;
}

}  // namespace ostrel::testing
