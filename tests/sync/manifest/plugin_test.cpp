/*
 * Checks the plugin entry, its file and publication records, and the author and dependency values
 * that may be either a string or an object. The base texts are built from one another, edited()
 * turns them into variants, and read_entry or check_cases reads them and compares the value or the
 * exact error message. Texts that edited() could not carry, such as those with repeated keys, are
 * spelled out in full. The publication is also written back to JSON and read again.
 */
#include "sync/manifest/plugin.hpp"

#include <gtest/gtest.h>

#include "sync/manifest/read_cases.hpp"

namespace ostrel::sync::manifest {
namespace {

using testing::edited;
using testing::ReadCase;
using testing::read_entry;

// Sixty-four lowercase hex characters, the shape Sha256Digest accepts. The strings below copy it
// while they are initialised in order of definition, so it must stay above them.
const std::string kPluginDigest(64, 'a');
const std::string kFile = R"({"path": "skills/a/SKILL.md", "sha256": ")" + kPluginDigest + R"(", "size": 12})";
// This digest is 64 times b while the plugin's is 64 times a, so a mix-up of the two would show in
// the written text.
const std::string kPublication = R"({"publication_id": "pub-1", "resource_id": "res-1", "revision_id": "rev-1",
    "generation": 42, "bundle_digest": ")" + std::string(64, 'b') + R"("})";
const std::string kPlugin = R"({"id": "acme-review", "version": "1.4.0", "sha256": ")" + kPluginDigest +
                            R"(", "files": [)" + kFile + "]}";

TEST(PluginEntry, ReadsWithDefaults) {
    const auto p = read_entry<PluginEntry>(kPlugin);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->id.str(), "acme-review");
    EXPECT_EQ(p->version, "1.4.0");
    ASSERT_EQ(p->files.size(), 1u);
    EXPECT_EQ(p->files[0], (PluginFile{"skills/a/SKILL.md", Sha256Digest::parse(kPluginDigest).value(), 12}));
    // Missing hooks give a default PluginHooksRef, not an unset optional; a missing publication
    // stays nullopt.
    EXPECT_EQ(p->hooks, PluginHooksRef{});
    EXPECT_EQ(p->publication, std::nullopt);

    // Key order, an empty selection, a null publication and foreign keys change nothing.
    const auto reordered = read_entry<PluginEntry>(
        R"({"description": "x", "files": [)" + kFile + R"(], "hooks": {}, "publication": null, "sha256": ")" + kPluginDigest +
        R"(", "version": "1.4.0", "id": "acme-review"})");
    ASSERT_TRUE(reordered) << reordered.error().text();
    EXPECT_EQ(*reordered, *p);

    // The patch is cut around kPublication, so the last "}" closes the patch itself and not the
    // publication.
    const auto full = read_entry<PluginEntry>(edited(
        kPlugin, R"({"hooks": {"governance": true, "comms": true, "judge": true, "include": ["h1", "h2"]}, "publication": )" +
                     kPublication + "}"));
    ASSERT_TRUE(full) << full.error().text();
    EXPECT_EQ(full->hooks, (PluginHooksRef{true, true, true, {"h1", "h2"}}));
    ASSERT_TRUE(full->publication);
    EXPECT_EQ(full->publication->generation, 42);
}

TEST(PluginEntry, Cases) {
    // One character short of a digest. The long row goes the other way and appends an a to the 64,
    // which gives 65.
    const std::string digest63(63, 'a');
    // Rows that drop two keys pin which missing field is reported first: id before files, and
    // version before sha256 before files. Hooks may be left out but not null, whereas a null
    // publication is accepted. Unknown keys are refused inside hooks, though the entry itself
    // ignores them. The rows with a repeated key also lack required fields, and the duplicate is
    // still what gets reported.
    const ReadCase cases[] = {
        {"no hooks", kPlugin, ""},
        {"empty files", edited(kPlugin, R"({"files": []})"), ""},
        {"id keeps its blanks", edited(kPlugin, R"({"id": " a "})"), ""},
        {"blank id", edited(kPlugin, R"({"id": "  "})"), "PluginId cannot be empty"},
        {"missing id first", edited(kPlugin, "{}", {"id", "files"}), "missing field `id`"},
        {"missing version", edited(kPlugin, "{}", {"version", "sha256"}), "missing field `version`"},
        {"missing sha256", edited(kPlugin, "{}", {"sha256", "files"}), "missing field `sha256`"},
        {"missing files", edited(kPlugin, "{}", {"files"}), "missing field `files`"},
        {"null files", edited(kPlugin, R"({"files": null})"), "invalid type: null, expected a sequence"},
        {"null hooks", edited(kPlugin, R"({"hooks": null})"), "invalid type: null, expected struct PluginHooksRef"},
        {"null include", edited(kPlugin, R"({"hooks": {"include": null}})"), "invalid type: null, expected a sequence"},
        {"unknown hooks key", edited(kPlugin, R"({"hooks": {"governance": true, "audit": true}})"),
         "unknown field `audit`, expected one of `governance`, `comms`, `judge`, `include`"},
        {"null flag", edited(kPlugin, R"({"hooks": {"comms": null}})"), "invalid type: null, expected a boolean"},
        {"upper-case digest", edited(kPlugin, R"({"sha256": ")" + std::string(64, 'A') + R"("})"),
         "Sha256Digest: expected lowercase hex characters"},
        {"short digest", edited(kPlugin, R"({"sha256": ")" + digest63 + R"("})"),
         "Sha256Digest: expected 64 hex chars, got 63"},
        {"long digest", edited(kPlugin, R"({"sha256": ")" + kPluginDigest + R"(a"})"),
         "Sha256Digest: expected 64 hex chars, got 65"},
        {"repeated key", R"({"id": "a", "id": "b"})", "duplicate field `id`"},
        {"repeated key in a file", R"({"id": "a", "files": [{"path": "a", "path": "b"}]})", "duplicate field `path`"},
        {"not an object", "[]", "invalid type: sequence, expected struct PluginEntry"},
    };
    testing::check_cases<PluginEntry>(cases);
}

TEST(PluginFile, Numbers) {
    // Sizes run from 0 to 18446744073709551615, the largest u64. A negative integer is an invalid
    // value, while 1.5 is an invalid type. 1e3 is refused like 1.5, because the exponent makes it
    // a floating point number even though it equals 1000.
    const ReadCase cases[] = {
        {"largest size", edited(kFile, R"({"size": 18446744073709551615})"), ""},
        {"zero size", edited(kFile, R"({"size": 0})"), ""},
        {"unknown key", edited(kFile, R"({"mode": "0644"})"), ""},
        {"negative size", edited(kFile, R"({"size": -1})"), "invalid value: integer `-1`, expected u64"},
        {"fraction", R"({"path": "a", "sha256": ")" + kPluginDigest + R"(", "size": 1.5})",
         "invalid type: floating point `1.5`, expected u64"},
        {"exponent", R"({"path": "a", "sha256": ")" + kPluginDigest + R"(", "size": 1e3})",
         "invalid type: floating point `1000.0`, expected u64"},
        {"size as text", edited(kFile, R"({"size": "12"})"), "invalid type: string \"12\", expected u64"},
        {"missing size", edited(kFile, "{}", {"size"}), "missing field `size`"},
    };
    testing::check_cases<PluginFile>(cases);
    // check_cases only proves that the text reads. The value is compared here as well, since a
    // detour through double would round it up to 2^64.
    EXPECT_EQ(read_entry<PluginFile>(edited(kFile, R"({"size": 18446744073709551615})"))->size,
              18446744073709551615ull);
}

TEST(ManagedPublicationRef, GenerationRangeAndRoundTrip) {
    // The generation is signed: -9223372036854775808 is the smallest i64 and reads, while
    // 9223372036854775808 is one past the largest and fails. The record sets no lower limit of its
    // own, so -5 is accepted.
    const ReadCase cases[] = {
        {"negative generation", edited(kPublication, R"({"generation": -5})"), ""},
        {"smallest generation", edited(kPublication, R"({"generation": -9223372036854775808})"), ""},
        {"too large", edited(kPublication, R"({"generation": 9223372036854775808})"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"fraction", R"({"publication_id": "p", "resource_id": "r", "revision_id": "v", "generation": 2.5,
            "bundle_digest": ")" + kPluginDigest + R"("})",
         "invalid type: floating point `2.5`, expected i64"},
        {"missing digest", edited(kPublication, "{}", {"bundle_digest"}), "missing field `bundle_digest`"},
        {"id as number", edited(kPublication, R"({"revision_id": 7})"), "invalid type: integer `7`, expected a string"},
    };
    testing::check_cases<ManagedPublicationRef>(cases);

    const auto ref = read_entry<ManagedPublicationRef>(edited(kPublication, R"({"generation": -5})")).value();
    const json::Value written = ref;
    EXPECT_EQ(written.dump(), R"({"publication_id":"pub-1","resource_id":"res-1","revision_id":"rev-1",)"
                              R"("generation":-5,"bundle_digest":")" + std::string(64, 'b') + R"("})");
    // Reads the written value directly, without a detour through text.
    EXPECT_EQ(json::read<ManagedPublicationRef>(written).value(), ref);
}

TEST(Author, StringOrObject) {
    EXPECT_EQ(read_entry<Author>(R"("Acme <dev@acme.example>")").value(), Author{"Acme <dev@acme.example>"});
    // The unknown url is ignored and the missing name stays nullopt, so an object with just an
    // email is enough.
    EXPECT_EQ(read_entry<Author>(R"({"email": "dev@acme.example", "url": "x"})").value(),
              (Author{Author::Object{std::nullopt, "dev@acme.example"}}));
    // Neither member is required: a null name gives the same value as an empty object.
    EXPECT_EQ(read_entry<Author>(R"({"name": null})").value(), (Author{Author::Object{}}));
    for (const char* text : {"42", "[]", R"({"name": 5})", "null", R"({"name": "a", "name": "b"})"}) {
        // A wrong type inside the object, as in a name of 5, ends in the same general message as a
        // value of the wrong kind, because neither the string nor the object form fits.
        const auto r = read_entry<Author>(text);
        ASSERT_FALSE(r) << text;
        // The repeat fails while parsing, before any form is tried.
        if (std::string_view(text).find("\"b\"") != std::string_view::npos)
            EXPECT_EQ(r.error().text(), "duplicate field `name`");
        else
            EXPECT_EQ(r.error().text(), "data did not match any variant of untagged enum Author") << text;
    }
}

TEST(ManifestDependency, StringOrDetailed) {
    EXPECT_EQ(read_entry<ManifestDependency>(R"("acme-deploy")").value(), ManifestDependency{"acme-deploy"});
    // Detailed is filled as name, version, marketplace, whatever the order in the text. The
    // missing version is nullopt and the extra key is ignored.
    EXPECT_EQ(read_entry<ManifestDependency>(R"({"marketplace": "community", "name": "lint", "extra": 1})").value(),
              (ManifestDependency{ManifestDependency::Detailed{"lint", std::nullopt, "community"}}));
    // Unlike the object form of Author, this one needs a name, so a version alone matches nothing.
    // A version of 1 fails too: the member may be missing but has to be a string, and the message
    // doesn't tell which member was at fault.
    for (const char* text : {R"({"version": "1.0.0"})", "7", R"(["lint"])", R"({"name": "lint", "version": 1})"}) {
        const auto r = read_entry<ManifestDependency>(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().text(), "data did not match any variant of untagged enum ManifestDependency") << text;
    }
}

}  // namespace
}  // namespace ostrel::sync::manifest
