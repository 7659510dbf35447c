// Plugin entries of the manifest, the publication reference that skill and rule entries share,
// and the author and dependency forms of a plugin's own "plugin.json".
//
// Reading rules of every record here (and of the other entry records in this folder): keys
// in any order, unknown keys ignored (PluginHooksRef alone refuses them), a repeated key
// fails ("duplicate field"), the first required key missing in declaration order fails
// ("missing field"), identifiers are checked while read. Null means none only where a field
// says so.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "identifiers/ids.hpp"
#include "json/strict.hpp"

namespace ostrel::sync::manifest {

using identifiers::PluginId;
using identifiers::Sha256Digest;

// The publication an entry was issued from; installation evidence refers back to it.
// Written with all five keys in this order.
struct ManagedPublicationRef {
    std::string publication_id;
    std::string resource_id;
    std::string revision_id;
    std::int64_t generation = 0;
    Sha256Digest bundle_digest;
    friend bool operator==(const ManagedPublicationRef&, const ManagedPublicationRef&) = default;
};

std::expected<ManagedPublicationRef, json::Error> json_read(const json::Value& v, json::Tag<ManagedPublicationRef>);
void to_json(json::Value& out, const ManagedPublicationRef& ref);

// One file of a plugin; `path` is checked by the apply side, not here.
struct PluginFile {
    std::string path;
    Sha256Digest sha256;
    std::uint64_t size = 0;
    friend bool operator==(const PluginFile&, const PluginFile&) = default;
};

std::expected<PluginFile, json::Error> json_read(const json::Value& v, json::Tag<PluginFile>);

// Which gateway hooks a plugin's hook file carries. Refuses keys other than these four.
// "comms" only counts together with "governance"; "judge" is carried, nothing acts on it.
struct PluginHooksRef {
    bool governance = false;
    bool comms = false;
    bool judge = false;
    std::vector<std::string> include;  // ids of the manifest's hook entries
    friend bool operator==(const PluginHooksRef&, const PluginHooksRef&) = default;
};

std::expected<PluginHooksRef, json::Error> json_read(const json::Value& v, json::Tag<PluginHooksRef>);

// One element of the manifest's "plugins" list. Required: "id", "version", "sha256", "files";
// "hooks" absent is the empty selection (null fails); "publication" absent or null is none.
struct PluginEntry {
    PluginId id;
    std::string version;
    Sha256Digest sha256;
    std::vector<PluginFile> files;
    PluginHooksRef hooks;
    std::optional<ManagedPublicationRef> publication;
    friend bool operator==(const PluginEntry&, const PluginEntry&) = default;
};

std::expected<PluginEntry, json::Error> json_read(const json::Value& v, json::Tag<PluginEntry>);

// A plugin's author: a string, or an object with optional "name" and "email". Anything
// else fails with "data did not match any variant of untagged enum Author".
struct Author {
    struct Object {
        std::optional<std::string> name;
        std::optional<std::string> email;
        friend bool operator==(const Object&, const Object&) = default;
    };
    std::variant<std::string, Object> value;
    friend bool operator==(const Author&, const Author&) = default;
};

std::expected<Author, json::Error> json_read(const json::Value& v, json::Tag<Author>);

// One dependency of a plugin: the name as a string, or an object with "name" (required),
// "version" and "marketplace". Anything else, an object without "name" included, fails with
// "data did not match any variant of untagged enum ManifestDependency".
struct ManifestDependency {
    struct Detailed {
        std::string name;
        std::optional<std::string> version;
        std::optional<std::string> marketplace;
        friend bool operator==(const Detailed&, const Detailed&) = default;
    };
    std::variant<std::string, Detailed> value;
    friend bool operator==(const ManifestDependency&, const ManifestDependency&) = default;
};

std::expected<ManifestDependency, json::Error> json_read(const json::Value& v, json::Tag<ManifestDependency>);

}  // namespace ostrel::sync::manifest
