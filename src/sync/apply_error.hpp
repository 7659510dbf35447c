// The errors of the apply stage: plugins, skills, agents, hooks and the host emitters.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "auth/plugin_oauth/error.hpp"
#include "gateway/errors.hpp"
#include "io/error.hpp"

namespace ostrel::sync::apply_error {

struct ApplyError {
    // "hash mismatch for {what}: expected {expected}, got {actual}"
    struct HashMismatch {
        std::string what;
        std::string expected;
        std::string actual;
    };
    // "unsafe path in manifest: {}"
    struct UnsafePath {
        std::string path;
    };
    // "unsafe plugin id in manifest: {}"
    struct UnsafePluginId {
        std::string id;
    };
    // "unsafe skill id in manifest: {}"
    struct UnsafeSkillId {
        std::string id;
    };
    // "skills {first} and {second} both map to the folder {dir}; rename one"
    struct SkillDirCollision {
        std::string dir;
        std::string first;
        std::string second;
    };
    // "render frontmatter for skill {skill}: {source}"
    struct SkillFrontmatter {
        std::string skill;
        std::string source;
    };
    // "unsafe agent name in manifest: {}"
    struct UnsafeAgentName {
        std::string name;
    };
    // "plugin fetch failed: {source}"
    struct PluginFetch {
        gateway::GatewayError source;
    };
    // "gateway no longer serves plugin {plugin_id} at the manifest's digest; the manifest is stale"
    struct StaleManifest {
        std::string plugin_id;
    };
    // "gateway changed to {current} while syncing {started_for}"
    struct Superseded {
        std::string started_for;
        std::string current;
    };
    // "{what} needs administrator approval: {detail}"
    struct ElevationRequired {
        std::string what;
        std::string detail;
    };
    // "io error in {context}: {source}"
    struct Io {
        std::string context;
        io::Error source;
    };
    // "{context}: {source}"
    struct Step {
        std::string context;
        std::string source;
    };
    // "serialize {what}: {source}"
    struct Serialize {
        std::string what;
        std::string source;
    };
    // "plugin hook token: {source}"
    struct PluginOAuth {
        auth::plugin_oauth::PluginOAuthError source;
    };
    // A key holding a value of another shape than the program writes there:
    // "{path}: `{key}` is {found}, expected {expected}; not rewriting a foreign value", where
    // found is "null", "a boolean", "a number", "a string", "an array" or "an object".
    struct ForeignShape {
        std::string path;
        std::string key;
        std::string found;
        std::string expected;
        std::string text() const;
        friend bool operator==(const ForeignShape&, const ForeignShape&) = default;
    };
    // "toml {what}: {source}"
    struct Toml {
        std::string what;
        std::string source;
    };

    std::variant<HashMismatch, UnsafePath, UnsafePluginId, UnsafeSkillId, SkillDirCollision, SkillFrontmatter,
                 UnsafeAgentName, PluginFetch, StaleManifest, Superseded, ElevationRequired, Io, Step, Serialize,
                 PluginOAuth, ForeignShape, Toml>
        value;

    std::string text() const;
    // The variant's name as declared, e.g. "HashMismatch".
    std::string_view name() const;

    template <class V>
    const V* as() const {
        return std::get_if<V>(&value);
    }
};

}  // namespace ostrel::sync::apply_error

namespace ostrel::sync {
using apply_error::ApplyError;
}  // namespace ostrel::sync
