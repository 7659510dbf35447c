/*
 * Checks how a manifest's artifacts are written to two places: a store in the Cowork session
 * folder and a bundle of HTML files in the workspace. The tests set the artifacts on one shared
 * manifest, call emit and read both places back. The bundle is written first, so a failure there
 * leaves no store, while a session that cannot be resolved still leaves a finished bundle. A
 * version record in the store lets an unchanged set be skipped. The last test covers reading the
 * stored library back.
 */
#include "integration/cowork_artifacts/emitter.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "basedirs.hpp"
#include "digest.hpp"
#include "integration/cowork_artifacts/sink.hpp"
#include "integration/cowork_plugins/cowork_home.hpp"
#include "support/log_capture.hpp"
#include "sync/payload_edit.hpp"

namespace ostrel::integration::cowork_artifacts {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::names_in;
using testing::read_file;

// Name, content and digest all derive from the id and version, so a new version changes each of
// these but the name. The digest is taken over id plus version, not over the HTML, and the main
// test relies on that to compute the version record. Passing plugins also stars the artifact. The
// id `bad.id` parses here; it is refused only later, as a file name.
ArtifactEntry artifact(std::string id, std::string version, std::vector<std::string> plugins = {}) {
    std::vector<identifiers::PluginId> plugin_ids;
    for (const auto& p : plugins) plugin_ids.push_back(identifiers::PluginId::parse(p).value());
    return ArtifactEntry{identifiers::LibraryArtifactId::parse(id).value(),
                         id + " name",
                         id + " description",
                         version,
                         {"search"},
                         "<html>" + id + " " + version + "</html>",
                         !plugins.empty(),
                         identifiers::Sha256Digest::parse(sha256_hex(id + version)).value(),
                         std::move(plugin_ids)};
}

// Inode and modification time of every file below `dir`, by relative path.
std::map<std::string, std::pair<ino_t, std::int64_t>> snapshot(const fs::path& dir) {
    // Two values are kept because either alone can miss a rewrite: replacing a file by renaming
    // can fall in the same clock tick but gives a new inode, and writing in place keeps the inode
    // but moves the time. Subfolders are listed too, so an entry added or dropped in one shows up.
    std::map<std::string, std::pair<ino_t, std::int64_t>> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        struct ::stat st {};
        ::lstat(entry.path().c_str(), &st);
        // Seconds and nanoseconds are joined into one count of nanoseconds, so two times are
        // compared in full.
        out[entry.path().lexically_relative(dir).string()] = {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec};
    }
    return out;
}

class CoworkArtifacts : public testing::CoworkHome {
protected:
    // The context shares the fixture's manifest instead of copying it. That is how the artifacts
    // set in `emit` reach the code under test.
    CoworkArtifacts() { context.manifest = manifest; }

    // Replaces the whole artifact list, so each call describes the complete set and whatever it
    // leaves out counts as dropped.
    EmitResult emit(std::vector<ArtifactEntry> artifacts) {
        manifest->artifacts = std::move(artifacts);
        return cowork_artifacts::emit(context, env());
    }

    fs::path store() const { return session_dir / "cowork_artifacts"; }
    fs::path bundle() const { return basedirs::workspace_dir(env()).value() / "nimbrel" / "artifacts"; }

    fs::path session_dir = session("acct", std::string(cowork_plugins::kPersonalSession));
    // Points to a manifest that can be changed, unlike in a normal run of the tests' other
    // helpers, because `emit` swaps its artifacts between runs.
    std::shared_ptr<sync::manifest::SignedManifest> manifest =
        std::make_shared<sync::manifest::SignedManifest>(testing::parsed_payload(testing::edited_payload({})));
    sync::ApplyContext context;
};

TEST_F(CoworkArtifacts, StoreAndBundleHoldTheManifestsArtifactsAndAreRewrittenOnlyWhenTheyChange) {
    const testing::LogCapture logs;
    // One starred artifact with a plugin, one whose id may not be used as a file name, and one
    // plain one, in an order that is not alphabetical.
    ASSERT_TRUE(emit({artifact("welcome", "1", {"a"}), artifact("bad.id", "1"), artifact("plain", "1")}));

    const std::string head = R"({
  "welcome": {
    "id": "welcome",
    "name": "welcome name",
    "description": "welcome description",
    "version": "1",
    "content": "<html>welcome 1</html>",
    "isStarred": true,
    "mcpTools": [
      "search"
    ],
    "plugins": [
      "a"
    ]
  },)";
    // Only the start of the file is compared, enough to fix the key order and indentation of the
    // first entry.
    EXPECT_EQ(read_file(store() / "library.json").substr(0, head.size()), head);
    const auto library = json::parse(read_file(store() / "library.json")).value();
    std::vector<std::string> keys;
    for (const auto& [key, value] : library.items()) keys.push_back(key);
    // The library keeps the manifest's order and includes `bad.id`, which is harmless as a JSON
    // key. Only the files named after an id leave it out.
    EXPECT_EQ(keys, (std::vector<std::string>{"welcome", "bad.id", "plain"}));
    EXPECT_FALSE(library["plain"].contains("plugins"));
    EXPECT_EQ(names_in(store() / "staging"), (std::set<std::string>{"plain.json", "welcome.json"}));
    EXPECT_EQ(json::parse(read_file(store() / "staging" / "welcome.json")).value(), library["welcome"]);

    // The version: SHA-256 of id, version and digest per artifact, sorted by id, then 0x01.
    std::string bytes;
    // For `plain` this adds the id, a zero byte, "1", a zero byte, the hex SHA-256 of "plain1" and
    // a zero byte. The ids are listed in sorted order, not in the manifest's, and `bad.id` counts
    // although no file is staged for it.
    for (const auto* id : {"bad.id", "plain", "welcome"})
        bytes += std::string(id) + '\0' + "1" + '\0' + sha256_hex(std::string(id) + "1") + '\0';
    bytes += '\x01';
    EXPECT_EQ(json::parse(read_file(store() / "version.json")).value(), json::Value({{"version", sha256_hex(bytes)}}));
    // The store's files may be read and written by their owner only.
    for (const auto* file : {"library.json", "version.json", "staging/plain.json"}) EXPECT_EQ(mode_of(store() / file), 0600u) << file;

    EXPECT_EQ(names_in(bundle()), (std::set<std::string>{"manifest.json", "plain.html", "welcome.html"}));
    EXPECT_EQ(read_file(bundle() / "welcome.html"), "<html>welcome 1</html>");
    // The bundle's manifest leaves out the HTML, which lies in files of its own, and also the
    // artifact that got no file.
    EXPECT_EQ(json::parse(read_file(bundle() / "manifest.json")).value(), json::parse(R"({"artifacts": [
      {"id": "welcome", "name": "welcome name", "description": "welcome description", "version": "1", "isStarred": true,
       "mcpTools": ["search"], "plugins": ["a"]},
      {"id": "plain", "name": "plain name", "description": "plain description", "version": "1", "isStarred": false,
       "mcpTools": ["search"]}]})").value());
    // The unsafe id is reported once for each place, since store and bundle each skip it
    // themselves.
    EXPECT_EQ(logs.with_message("cowork artifacts: unsafe artifact id for staging filename; skipping").size(), 1u);
    EXPECT_EQ(logs.with_message("cowork artifacts: unsafe id; not staged in the workspace").size(), 1u);

    // The same artifacts again: nothing is written.
    const auto store_before = snapshot(store());
    const auto bundle_before = snapshot(bundle());
    ASSERT_TRUE(emit({artifact("welcome", "1", {"a"}), artifact("bad.id", "1"), artifact("plain", "1")}));
    EXPECT_EQ(snapshot(store()), store_before);
    EXPECT_EQ(snapshot(bundle()), bundle_before);
    // The capture covers the whole test so far, so a count of one means that the first run did not
    // skip and the second did.
    EXPECT_EQ(logs.with_message("cowork artifacts: up to date, skipping").size(), 1u);

    // A new version and a dropped artifact: both places follow, leftovers go.
    ASSERT_TRUE(emit({artifact("plain", "2")}));
    // Files of dropped artifacts must go, or `welcome` would still be offered after it left the
    // manifest.
    EXPECT_EQ(names_in(store() / "staging"), (std::set<std::string>{"plain.json"}));
    EXPECT_EQ(json::parse(read_file(store() / "library.json")).value().size(), 1u);
    EXPECT_EQ(names_in(bundle()), (std::set<std::string>{"manifest.json", "plain.html"}));
    EXPECT_EQ(read_file(bundle() / "plain.html"), "<html>plain 2</html>");

    // A version record removed by hand makes the next sync write the store again.
    fs::remove(store() / "version.json");
    ASSERT_TRUE(emit({artifact("plain", "2")}));
    EXPECT_TRUE(fs::exists(store() / "version.json"));

    // An empty set clears nothing; only clear does.
    ASSERT_TRUE(emit({}));
    EXPECT_EQ(names_in(bundle()), (std::set<std::string>{"manifest.json", "plain.html"}));
    EXPECT_TRUE(fs::exists(store() / "library.json"));
    ASSERT_TRUE(cowork_artifacts::clear(env()));
    EXPECT_FALSE(fs::exists(store()));
    EXPECT_FALSE(fs::exists(bundle()));
    EXPECT_TRUE(fs::exists(session_dir / "cowork_plugins"));
}

TEST_F(CoworkArtifacts, ABundleFailureStopsBeforeTheStore) {
    fs::create_directories(bundle().parent_path());
    // A regular file where the bundle's folder belongs makes creating the folder fail, whatever
    // rights the user has.
    testing::write_file(bundle(), "in the way");
    const auto result = emit({artifact("plain", "1")});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text().starts_with("io error in create " + bundle().string())) << result.error().text();
    EXPECT_FALSE(fs::exists(store()));
}

TEST_F(CoworkArtifacts, SessionFailuresNameTheStep) {
    session("acct", "org-1");
    session("acct", "org-2");
    // With the fixture's own session gone, the two others remain and neither can be preferred, so
    // resolving the folder fails with "several".
    fs::remove_all(session_dir);
    const auto result = emit({artifact("plain", "1")});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text().starts_with("io error in resolve the Cowork session directory: several")) << result.error().text();
    EXPECT_TRUE(fs::exists(bundle() / "plain.html"));  // the bundle comes first
}

TEST(CoworkLibrary, ReadsBackSummariesAndDropsWhatDoesNotRead) {
    const testing::TempDir dir;
    // No library file yet reads as an empty library, not as an error.
    EXPECT_TRUE(sink::read_library(dir.path()).empty());
    // Only `a` survives: its unknown key is ignored, `b` has no name and `c` is not an object. One
    // bad entry does not cost the others.
    testing::write_file(dir / "library.json", R"({"a": {"name": "A", "plugins": ["p"], "extra": 1}, "b": {"description": "no name"}, "c": 5})");
    const auto library = sink::read_library(dir.path());
    ASSERT_EQ(library.size(), 1u);
    EXPECT_EQ(library.at("a"), (sink::StoredArtifactSummary{"A", std::nullopt, std::vector<std::string>{"p"}}));
    // Valid JSON, but with an array at the root there are no ids to read, so the result is empty
    // again.
    testing::write_file(dir / "library.json", "[]");
    EXPECT_TRUE(sink::read_library(dir.path()).empty());
}

}  // namespace
}  // namespace ostrel::integration::cowork_artifacts
