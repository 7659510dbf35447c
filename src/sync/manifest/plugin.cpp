/*
 * Reads plugin entries with their files, hook selections and publication reference, and also the
 * author and dependency forms. PluginEntry is the outer record: its reader calls the others for
 * its nested members, and the first error in one of them fails the whole entry. Author and
 * ManifestDependency stand apart and accept either a bare text or an object. Only the publication
 * reference is also written back here.
 */
#include "sync/manifest/plugin.hpp"

#include <array>

namespace ostrel::sync::manifest {

// All five keys are required, so a reference is complete or the read fails. The generation is a
// signed 64-bit number with no range check of its own here.
std::expected<ManagedPublicationRef, json::Error> json_read(const json::Value& v, json::Tag<ManagedPublicationRef>) {
    const auto f = TRY(json::Fields::open(v, "ManagedPublicationRef"));
    auto publication_id = TRY(f.required<std::string>("publication_id"));
    auto resource_id = TRY(f.required<std::string>("resource_id"));
    auto revision_id = TRY(f.required<std::string>("revision_id"));
    const auto generation = TRY(f.required<std::int64_t>("generation"));
    auto bundle_digest = TRY(f.required<Sha256Digest>("bundle_digest"));
    return ManagedPublicationRef{std::move(publication_id), std::move(resource_id), std::move(revision_id), generation,
                                 std::move(bundle_digest)};
}

// Writes the same five keys the reader requires, so the output can be read back.
void to_json(json::Value& out, const ManagedPublicationRef& ref) {
    out = json::Value::object();
    out["publication_id"] = ref.publication_id;
    out["resource_id"] = ref.resource_id;
    out["revision_id"] = ref.revision_id;
    out["generation"] = ref.generation;
    out["bundle_digest"] = ref.bundle_digest;
}

// The digest and size are what the manifest states about the file; nothing here opens the file or
// compares them with it.
std::expected<PluginFile, json::Error> json_read(const json::Value& v, json::Tag<PluginFile>) {
    const auto f = TRY(json::Fields::open(v, "PluginFile"));
    auto path = TRY(f.required<std::string>("path"));
    auto sha256 = TRY(f.required<Sha256Digest>("sha256"));
    const auto size = TRY(f.required<std::uint64_t>("size"));
    return PluginFile{std::move(path), std::move(sha256), size};
}

std::expected<PluginHooksRef, json::Error> json_read(const json::Value& v, json::Tag<PluginHooksRef>) {
    // Has to list exactly the keys read below: a key that is read but missing here would be
    // refused as unknown whenever a document uses it.
    static constexpr std::array<std::string_view, 4> kKeys = {"governance", "comms", "judge", "include"};
    // Since every key has a default, a misspelt one such as "judges" would otherwise pass
    // unnoticed and leave "judge" false. The other readers here do not make this check.
    TRY(json::deny_unknown_fields(v, kKeys));
    const auto f = TRY(json::Fields::open(v, "PluginHooksRef"));
    const auto governance = TRY(f.or_default("governance", false));
    const auto comms = TRY(f.or_default("comms", false));
    const auto judge = TRY(f.or_default("judge", false));
    auto include = TRY(f.or_default("include", std::vector<std::string>{}));
    return PluginHooksRef{governance, comms, judge, std::move(include)};
}

std::expected<PluginEntry, json::Error> json_read(const json::Value& v, json::Tag<PluginEntry>) {
    const auto f = TRY(json::Fields::open(v, "PluginEntry"));
    auto id = TRY(f.required<PluginId>("id"));
    auto version = TRY(f.required<std::string>("version"));
    auto sha256 = TRY(f.required<Sha256Digest>("sha256"));
    auto files = TRY(f.required<std::vector<PluginFile>>("files"));
    // An absent key takes a default-made record without running the reader above; a present one is
    // held to its four keys.
    auto hooks = TRY(f.or_default("hooks", PluginHooksRef{}));
    // Optional only as a whole: a publication that is present but lacks one of its keys fails the
    // plugin entry.
    auto publication = TRY(f.optional<ManagedPublicationRef>("publication"));
    return PluginEntry{std::move(id),    std::move(version), std::move(sha256), std::move(files),
                       std::move(hooks), std::move(publication)};
}

// A text is kept as it is and not split into name and email. In the object form both members are
// optional, so {} is accepted and gives an author with neither.
std::expected<Author, json::Error> json_read(const json::Value& v, json::Tag<Author>) {
    return json::read_untagged<Author>(
        v, "Author", [](const json::Value& s) { return json::read<std::string>(s); },
        [](const json::Value& o) -> std::expected<Author::Object, json::Error> {
            const auto f = TRY(json::Fields::open(o, "Object"));
            auto name = TRY(f.optional<std::string>("name"));
            auto email = TRY(f.optional<std::string>("email"));
            return Author::Object{std::move(name), std::move(email)};
        });
}

// "base" is kept as a text and {"name": "base"} as a Detailed record with no version or
// marketplace. The two are not merged into one form, so code using a dependency has to handle
// both.
std::expected<ManifestDependency, json::Error> json_read(const json::Value& v, json::Tag<ManifestDependency>) {
    return json::read_untagged<ManifestDependency>(
        v, "ManifestDependency", [](const json::Value& s) { return json::read<std::string>(s); },
        [](const json::Value& o) -> std::expected<ManifestDependency::Detailed, json::Error> {
            const auto f = TRY(json::Fields::open(o, "Detailed"));
            // Required here, unlike an author's name, so {} fits neither form and the dependency
            // is refused.
            auto name = TRY(f.required<std::string>("name"));
            auto version = TRY(f.optional<std::string>("version"));
            auto marketplace = TRY(f.optional<std::string>("marketplace"));
            return ManifestDependency::Detailed{std::move(name), std::move(version), std::move(marketplace)};
        });
}

}  // namespace ostrel::sync::manifest
