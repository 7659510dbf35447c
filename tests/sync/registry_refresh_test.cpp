// The metadata records a sync renews: the manifest envelope cache and the MCP registry cache,
// written and read back under a temporary home.
#include "sync/registry_refresh.hpp"

#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/credential_home.hpp"
#include "basedirs.hpp"
#include "digest.hpp"
#include "install/mdm/sync.hpp"
#include "mcp_registry.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync/manifest_cache.hpp"

namespace ostrel::sync {
namespace {

namespace fs = std::filesystem;
using manifest_cache::EnvelopeFragment;

// The payload is itself JSON text with quotes in it, so the stored record must escape it as a
// string and not nest it as an object.
const manifest::SignedManifestEnvelope kEnvelope{R"({"manifest_version":"x"})", "c2lnbmF0dXJl"};

// The records live in the metadata folder of a home made for each test. Tests that write a file by
// hand must create that folder first.
class MetadataRecords : public ::testing::Test {
protected:
    fs::path metadata() const { return *basedirs::metadata_dir(home.env()); }

    testing::CredentialHome home;
};

TEST_F(MetadataRecords, EnvelopeRecordIsPrettyWrittenAndReadBack) {
    // Creates the folder if needed and returns its path, which the writer below takes as its first
    // argument.
    const auto dir = registry_refresh::ensure_metadata_dir(home.env());
    ASSERT_TRUE(dir) << dir.error().text();
    EXPECT_EQ(*dir, metadata());

    // The gateway is stored as given, with its trailing slash. The etag keeps its own quote marks,
    // which is why they appear escaped in the file.
    auto receipt = registry_refresh::write_envelope_record(*dir, "https://gw.example/", kEnvelope, "\"e1\"");
    ASSERT_TRUE(receipt) << receipt.error().text();
    const auto path = metadata() / "manifest-envelope.json";
    // The file is compared byte for byte: two-space indent, keys in the order gateway, envelope,
    // etag, and no newline at the end.
    const std::string expected = R"({
  "gateway": "https://gw.example/",
  "envelope": {
    "payload": "{\"manifest_version\":\"x\"}",
    "signature": "c2lnbmF0dXJl"
  },
  "etag": "\"e1\""
})";
    EXPECT_EQ(testing::read_file(path), expected);
    EXPECT_EQ(receipt->path, path);
    // The receipt's digest covers the exact bytes on disk, so it can be checked later by hashing
    // the file.
    EXPECT_EQ(receipt->sha256, sha256_hex(expected));
    auto read = install::mdm::sync::read_manifest_envelope(home.env());
    ASSERT_TRUE(read) << read.error().text();
    // The result has two layers: the outer one fails on an unreadable record, the inner one is
    // empty when there is none. Both are checked before the double dereference.
    ASSERT_TRUE(*read);
    EXPECT_EQ(**read, (EnvelopeFragment{*identifiers::ValidatedUrl::parse("https://gw.example/"), kEnvelope, "\"e1\""}));

    // The second write replaces the first. Without an etag the key is left out altogether, not
    // written as null.
    receipt = registry_refresh::write_envelope_record(*dir, "https://gw.example", kEnvelope, std::nullopt);
    ASSERT_TRUE(receipt) << receipt.error().text();
    EXPECT_EQ(testing::read_file(path).find("etag"), std::string::npos);
    read = install::mdm::sync::read_manifest_envelope(home.env());
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->etag, std::nullopt);
}

TEST_F(MetadataRecords, EnvelopeRecordReadingCases) {
    // The error is a fragment searched for in the message, not the full text. An empty one means
    // that the record must read, and then the etag is compared.
    struct Case {
        std::string name;
        std::string text;
        std::string error;  // empty: reads
        std::optional<std::string> etag;
    };
    // Spliced into the cases by fmt::format, so literal braces in those templates are doubled.
    const std::string envelope = R"({"payload":"p","signature":"s"})";
    // Two layouts read: an object, or an array in the order gateway, envelope, etag. A null etag
    // counts as none, unknown keys such as "x" are skipped and key order does not matter. A
    // repeated key is refused instead of letting the last one win.
    const std::vector<Case> cases = {
        {"array form", fmt::format(R"(["https://gw.example", {}, "\"e\""])", envelope), "", "\"e\""},
        {"array without etag", fmt::format(R"(["https://gw.example", {}])", envelope), "", std::nullopt},
        {"null etag, other keys", fmt::format(R"({{"x":1,"etag":null,"envelope":{},"gateway":"https://gw.example"}})",
                                              envelope),
         "", std::nullopt},
        {"missing envelope", R"({"gateway":"https://gw.example"})", "missing field `envelope`", std::nullopt},
        {"repeated key", fmt::format(R"({{"gateway":"https://a.example","gateway":"https://b.example","envelope":{}}})",
                                     envelope),
         "duplicate field `gateway`", std::nullopt},
        {"gateway not a URL", fmt::format(R"({{"gateway":"not a url","envelope":{}}})", envelope), "ValidatedUrl",
         std::nullopt},
    };
    fs::create_directories(metadata());
    const auto path = metadata() / "manifest-envelope.json";
    for (const auto& c : cases) {
        // Each case overwrites the same file, so nothing has to be cleaned up in between.
        testing::write_file(path, c.text);
        const auto read = install::mdm::sync::read_manifest_envelope(home.env());
        if (c.error.empty()) {
            ASSERT_TRUE(read) << c.name << ": " << read.error().text();
            ASSERT_TRUE(*read) << c.name;
            EXPECT_EQ((*read)->envelope, (manifest::SignedManifestEnvelope{"p", "s"})) << c.name;
            EXPECT_EQ((*read)->etag, c.etag) << c.name;
        } else {
            ASSERT_FALSE(read) << c.name;
            // Whatever is wrong with the content, the kind is InvalidData and the message starts
            // with the path of the file; the fragment then tells the cases apart.
            EXPECT_EQ(read.error().kind, io::ErrorKind::InvalidData) << c.name;
            EXPECT_TRUE(read.error().text().starts_with(fmt::format("parse {}: ", path.string()))) << read.error().text();
            EXPECT_NE(read.error().text().find(c.error), std::string::npos) << read.error().text();
        }
    }
    fs::remove(path);
    // A missing file is not an error: the read succeeds with nothing in it. The same holds below
    // for an environment where no metadata folder can be resolved.
    EXPECT_EQ(install::mdm::sync::read_manifest_envelope(home.env()).value(), std::nullopt);
    EXPECT_EQ(install::mdm::sync::read_manifest_envelope(platform::Environment(std::map<std::string, std::string, std::less<>>{})).value(), std::nullopt);
}

TEST_F(MetadataRecords, StoredEnvelopeBelongsToItsGatewayOnly) {
    ASSERT_TRUE(registry_refresh::write_envelope_record(*registry_refresh::ensure_metadata_dir(home.env()),
                                                        "https://gw.example/", kEnvelope, "\"e1\""));
    EXPECT_TRUE(manifest_cache::stored_envelope("https://gw.example:443", home.env()));
    EXPECT_FALSE(manifest_cache::stored_envelope("http://gw.example", home.env()));

    testing::write_file(metadata() / "manifest-envelope.json", "{");
    const testing::LogCapture log;
    // An unreadable record is treated as no record, so the caller falls back to a full fetch. The
    // log line is the one trace of it, and its error begins with "parse ".
    EXPECT_FALSE(manifest_cache::stored_envelope("https://gw.example", home.env()));
    const auto debug = log.with_message("stored manifest envelope unreadable; fetching in full");
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_TRUE(debug[0].field("error").value_or("").starts_with("parse "));
}

TEST_F(MetadataRecords, McpServersRecordRoundTrips) {
    const auto server = json::read_text<manifest::ManagedMcpServer>(
        R"({"id":"jira","name":"Jira Cloud","url":"https://mcp.example/jira","headers":{"x-team":"core"}})");
    ASSERT_TRUE(server) << server.error().text();
    // The test creates no metadata folder beforehand, so the write has to succeed without a call
    // to ensure_metadata_dir.
    const auto receipt = registry_refresh::write_mcp_record(metadata(), "https://gw.example", {*server});
    ASSERT_TRUE(receipt) << receipt.error().text();
    const auto text = testing::read_file(metadata() / "mcp-servers.json");
    // Compares just the start, which fixes the layout and the key order; the server's own fields
    // are covered by the round trip below.
    EXPECT_TRUE(text.starts_with("{\n  \"gateway\": \"https://gw.example\",\n  \"servers\": [\n    {")) << text;
    EXPECT_EQ(receipt->sha256, sha256_hex(text));
    const auto read = mcp_registry::parse_fragment(text);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->gateway.str(), "https://gw.example");
    EXPECT_EQ(read->servers, std::vector{*server});
}

TEST_F(MetadataRecords, WriteAndFolderFailuresNameTheirPath) {
    // A file where the metadata folder belongs.
    fs::create_directories(metadata().parent_path());
    // A plain file at that path makes creating the folder fail, and writing below it as well.
    testing::write_file(metadata(), "not a folder");
    const auto made = registry_refresh::ensure_metadata_dir(home.env());
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().text().starts_with(
        fmt::format("io error in create metadata dir at {}: ", metadata().string())))
        << made.error().text();
    // The path is passed directly, since ensure_metadata_dir has failed and gives none. The error
    // names the record file here, while the one above names the folder.
    const auto written = registry_refresh::write_envelope_record(metadata(), "https://gw.example", kEnvelope, {});
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().text().starts_with(
        fmt::format("io error in write {}: ", (metadata() / "manifest-envelope.json").string())))
        << written.error().text();

    const auto none = registry_refresh::ensure_metadata_dir(platform::Environment(std::map<std::string, std::string, std::less<>>{}));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "io error in resolve ostrel metadata dir: no LOCALAPPDATA / state dir resolvable");

    // The folder given here exists, so the gateway alone can be at fault. It is refused while the
    // record is being serialized, hence the different prefix.
    const auto bad_gateway = registry_refresh::write_envelope_record(home.dir.path(), "not a url", kEnvelope, {});
    ASSERT_FALSE(bad_gateway);
    EXPECT_TRUE(bad_gateway.error().text().starts_with("serialize manifest envelope: ")) << bad_gateway.error().text();
}

// The argument has three states: a delivered setting, nothing synced yet, and a record that could
// not be read. The last two both read as "withheld", with the reason in brackets.
TEST(DescribeAutoUpdate, Texts) {
    using summary::ReplayStateError;
    const ReplayStateError unreadable{ReplayStateError::MetadataPathUnresolvable{}};
    EXPECT_EQ(manifest_cache::describe_auto_update(manifest::AutoUpdate::Disabled), "Disabled (delivered by the gateway)");
    EXPECT_EQ(manifest_cache::describe_auto_update(manifest::AutoUpdate::Staged), "Staged (delivered by the gateway)");
    EXPECT_EQ(manifest_cache::describe_auto_update(std::nullopt), "withheld (no manifest synced yet)");
    // std::unexpected selects the error state; the text of the error is placed inside the
    // brackets.
    EXPECT_EQ(manifest_cache::describe_auto_update(std::unexpected(unreadable)),
              "withheld (last-sync sentinel unreadable: ostrel metadata path unresolvable)");
}

}  // namespace
}  // namespace ostrel::sync
