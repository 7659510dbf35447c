// Skill and rule entries of the manifest (reading rules: plugin.hpp). Read only.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "identifiers/ids.hpp"
#include "json/strict.hpp"
#include "sync/manifest/plugin.hpp"

namespace ostrel::sync::manifest {

// Where a skill's body is taken from: a file of an installed plugin, relative to its root.
struct SkillSource {
    PluginId plugin_id;
    std::string path;
    friend bool operator==(const SkillSource&, const SkillSource&) = default;
};

std::expected<SkillSource, json::Error> json_read(const json::Value& v, json::Tag<SkillSource>);

// One element of the manifest's "skills" list. Required: "id", "name", "description",
// "file_path", "sha256". "instructions", "source", "frontmatter" and "publication" absent or
// null are none; "frontmatter" must otherwise be an object, kept in document order with its
// values as read. Lists absent are empty (null fails). "hosts" are not matched against the
// known hosts.
struct SkillEntry {
    std::optional<ManagedPublicationRef> publication;
    identifiers::SkillId id;
    identifiers::SkillName name;
    std::string description;
    std::string file_path;
    std::vector<std::string> tags;
    Sha256Digest sha256;  // of the composed skill file, front matter and body
    std::optional<std::string> instructions;
    std::optional<SkillSource> source;
    std::vector<std::string> hosts;
    std::vector<PluginId> plugins;
    std::optional<json::Value> frontmatter;
    friend bool operator==(const SkillEntry&, const SkillEntry&) = default;
};

std::expected<SkillEntry, json::Error> json_read(const json::Value& v, json::Tag<SkillEntry>);

// One element of the manifest's "rules" list: like a skill, but the text ("instructions")
// is required and there is no source or front matter.
struct RuleEntry {
    identifiers::MarketplaceRuleId id;
    identifiers::RuleName name;
    std::string description;
    std::string file_path;
    std::vector<std::string> tags;
    Sha256Digest sha256;
    std::string instructions;
    std::vector<std::string> hosts;
    std::vector<PluginId> plugins;
    std::optional<ManagedPublicationRef> publication;
    friend bool operator==(const RuleEntry&, const RuleEntry&) = default;
};

std::expected<RuleEntry, json::Error> json_read(const json::Value& v, json::Tag<RuleEntry>);

}  // namespace ostrel::sync::manifest
