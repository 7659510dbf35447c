// The replay check and the publish check, against records under a temporary home.
#include "sync/replay_check.hpp"

#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/credential_home.hpp"
#include "basedirs.hpp"
#include "support/log_capture.hpp"
#include "sync/attempt.hpp"
#include "sync/payload_edit.hpp"
#include "sync/registry_refresh.hpp"

namespace ostrel::sync {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr std::string_view kGateway = "https://gw.example";
// The three versions differ only in their time, 09:00, 09:30 and 10:00, and share the suffix, so
// their order is decided by the time alone.
constexpr std::string_view kVersion = "2026-12-16T09:30:00Z-5f3a9c1e";
constexpr std::string_view kOlder = "2026-12-16T09:00:00Z-5f3a9c1e";
constexpr std::string_view kNewer = "2026-12-16T10:00:00Z-5f3a9c1e";

// The payload text of `version`, valid from `not_before`.
std::string text_of(std::string_view version, std::string_view not_before = "2026-12-16T09:25:00Z") {
    // The default not_before equals on_time(), so a test that does not move the clock passes the
    // skew check and can look at versions alone.
    return testing::edited_payload({{"manifest_version", version}, {"not_before", not_before}});
}

class ReplayCheck : public ::testing::Test {
protected:
    void SetUp() override {
        // The configured gateway equals the one the candidates come from, which lets the publish
        // check pass unless a test changes the config.
        home.config(kGateway, "", false);
        fs::create_directories(metadata());
    }

    fs::path metadata() const { return *basedirs::metadata_dir(home.env()); }

    // Passes both the parsed payload and its raw text, because the replay check also compares
    // bytes with the stored envelope. The time is handed in, so no test depends on the real clock.
    std::expected<summary::LastSyncState, SyncError> check(const std::string& text, bool force_replay, bool reused,
                                                           rfc3339::Time now) {
        const auto payload = testing::parsed_payload(text);
        return check_replay(ReplayCandidate{payload, text, kGateway, force_replay, reused}, home.env(), now);
    }

    // A clock at the fixture's not_before.
    static rfc3339::Time on_time() { return *rfc3339::parse("2026-12-16T09:25:00Z"); }

    // Writes the record by hand with just the gateway and the version, so a test can pick a
    // gateway spelling of its own.
    void last_sync(std::string_view gateway, std::string_view version) const {
        testing::write_file(metadata() / "last-sync.json",
                            fmt::format(R"({{"gateway": "{}", "manifest_version": "{}"}})", gateway, version));
    }

    void accepted(std::string_view gateway, const std::string& text) const {
        // Stores the text through the real writer. A failed ASSERT leaves this helper but not the
        // calling test, which then goes on without the record.
        ASSERT_TRUE(registry_refresh::write_envelope_record(metadata(), gateway, {text, "sig"}, "\"e\""));
    }

    testing::CredentialHome home;
};

TEST_F(ReplayCheck, ACorruptRecordRefusesEvenWithForceReplay) {
    // A record that exists but cannot be parsed is different from none: what was last applied is
    // unknown, so the check refuses, and force_replay does not get past it.
    testing::write_file(metadata() / "last-sync.json", "{not json");
    for (const bool force : {false, true}) {
        const testing::LogCapture log;
        const auto got = check(text_of(kVersion), force, false, on_time());
        ASSERT_FALSE(got) << force;
        ASSERT_TRUE(got.error().as<SyncError::ReplayStateCorrupt>()) << got.error().text();
        EXPECT_TRUE(got.error().text().starts_with(
            fmt::format("replay state corrupt: parse replay state {}: ", (metadata() / "last-sync.json").string())));
        EXPECT_EQ(got.error().exit_status(), 9);
        const auto logged = log.with_message("replay state file is corrupt; refusing to apply");
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].level, obs::Level::Error);
    }
}

// The limit itself is allowed: 300 seconds pass on either side and 301 are refused. No last-sync
// record exists here, so no version can interfere.
TEST_F(ReplayCheck, NotBeforeWithinFiveMinutesEitherWay) {
    const auto text = text_of(kVersion);
    for (const auto offset : {seconds(300), seconds(-300), seconds(0)})
        EXPECT_TRUE(check(text, false, false, on_time() - offset)) << offset.count();
    for (const auto offset : {seconds(301), seconds(-301)}) {
        const auto got = check(text, false, false, on_time() - offset);
        ASSERT_FALSE(got) << offset.count();
        // The message shows both times. With an offset of 301 the clock reads 09:19:59 against a
        // not_before of 09:25:00.
        EXPECT_EQ(got.error().text(),
                  fmt::format("manifest clock skew rejected: not_before 2026-12-16T09:25:00Z outside +/- 5m of now {}",
                              rfc3339::format(on_time() - offset)));
        EXPECT_EQ(got.error().exit_status(), 7);
    }
    // An hour is far outside the limit, but force_replay skips the skew check too.
    EXPECT_TRUE(check(text, true, false, on_time() + seconds(3600)));
}

TEST_F(ReplayCheck, VersionAgainstTheLastSync) {
    // The record has a trailing slash that kGateway lacks. It must still count as the same
    // gateway, or the refusals below would not happen.
    last_sync(std::string(kGateway) + "/", kVersion);
    // Equal, fetched fresh: a replay.
    auto got = check(text_of(kVersion), false, false, on_time());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), fmt::format("manifest replay rejected: incoming {} is not newer than last applied {}",
                                              kVersion, kVersion));
    EXPECT_EQ(got.error().exit_status(), 6);
    // 09:00 against the recorded 09:30 is older, so it is refused with the same error type as an
    // equal version.
    got = check(text_of(kOlder), false, false, on_time());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().as<SyncError::ReplayedManifest>());

    // Equal, reused after a 304: passes, and the clock is not looked at.
    got = check(text_of(kVersion), false, true, on_time() + seconds(86400));
    ASSERT_TRUE(got) << got.error().text();
    // The returned state is the record as it was before this sync, here with the same version as
    // the candidate.
    EXPECT_EQ(got->manifest_version->text(), kVersion);
    // Newer passes and yields the previous record.
    got = check(text_of(kNewer), false, false, on_time());
    ASSERT_TRUE(got) << got.error().text();
    // The gateway comes back as it was stored, slash included, and not in the candidate's
    // spelling.
    EXPECT_EQ(got->gateway, std::string(kGateway) + "/");
    // force_replay skips the version check.
    EXPECT_TRUE(check(text_of(kOlder), true, false, on_time()));
}

TEST_F(ReplayCheck, ARecordOfAnotherGatewayIsIgnored) {
    // The recorded version is newer than the candidate, so the check would refuse it if the
    // gateway were not looked at first. The caller gets an empty state, as if nothing had been
    // synced.
    last_sync("https://other.example", kNewer);
    const auto got = check(text_of(kOlder), false, false, on_time());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, summary::LastSyncState{});
}

TEST_F(ReplayCheck, ANewerAcceptedEnvelopeRefusesAnOlderManifestWithoutLastSync) {
    // There is no last-sync.json here, so the version inside the accepted envelope is the lower
    // limit. 09:30 is refused against its 10:00, with the same wording as for a last sync.
    accepted(kGateway, text_of(kNewer));
    auto got = check(text_of(kVersion), false, false, on_time());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), fmt::format("manifest replay rejected: incoming {} is not newer than last applied {}",
                                              kVersion, kNewer));
    // The extra space makes the bytes differ while the version stays equal. That passes here: an
    // equal version is refused against the last sync, but against the envelope only an older one
    // is.
    EXPECT_TRUE(check(text_of(kNewer) + " ", false, false, on_time()));
    EXPECT_TRUE(check(text_of(kVersion), true, false, on_time()));

    // Overwrites the stored envelope with one from another gateway, which no longer limits this
    // one even though its version is newer.
    accepted("https://other.example", text_of(kNewer));
    EXPECT_TRUE(check(text_of(kVersion), false, false, on_time()));
}

TEST_F(ReplayCheck, AnIdenticalPayloadAnsweredWith200IsNotAReplay) {
    const auto text = text_of(kVersion);
    // Both records are needed: the last sync makes the equal version a replay, and the envelope
    // supplies the bytes that prove it is the same manifest.
    last_sync(kGateway, kVersion);
    accepted(kGateway, text);
    // Same bytes: treated as the reuse, so neither the equal version nor the clock refuses it.
    auto got = check(text, false, false, on_time() + seconds(86400));
    // The clock is a day off and the reused flag is false, so nothing but the identical bytes can
    // have let this through.
    ASSERT_TRUE(got) << got.error().text();
    // Same version, other bytes: still a replay.
    got = check(text + "\n", false, false, on_time());
    // One added newline is enough to lose the exception, since the raw text is compared and not
    // the parsed content.
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().as<SyncError::ReplayedManifest>()) << got.error().text();
    // Older: refused whatever the bytes.
    got = check(text_of(kOlder), false, false, on_time());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().as<SyncError::ReplayedManifest>()) << got.error().text();
}

TEST_F(ReplayCheck, AnUnreadableEnvelopeCacheFailsUnlessForced) {
    // Valid last-sync data is not required to reach this point: without that record the check
    // still reads the envelope cache, and a broken one stops the sync.
    testing::write_file(metadata() / "manifest-envelope.json", "{");
    auto got = check(text_of(kVersion), false, false, on_time());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with("sync apply failed: io error in read accepted manifest envelope: parse "))
        << got.error().text();
    // force_replay never reads the envelope cache.
    EXPECT_TRUE(check(text_of(kVersion), true, false, on_time()));

    // A stored payload that no longer parses ends with its own error.
    accepted(kGateway, R"({"min_schema_version": 9})");
    // The broken file has been replaced by a readable record whose payload asks for schema 9. The
    // failure now comes from parsing that payload, not from the candidate, and keeps its own type.
    got = check(text_of(kVersion), false, false, on_time());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().as<SyncError::SchemaTooNew>()) << got.error().text();
}

TEST_F(ReplayCheck, PublishCheckRunsLastAndAlsoWithForceReplay) {
    // The config now names another gateway than the candidate's, as if it had been changed while
    // the sync was running. The candidate is otherwise acceptable, so the publish check is what
    // refuses it, with or without force_replay.
    home.config("https://moved.example", "", false);
    for (const bool force : {false, true}) {
        const auto got = check(text_of(kVersion), force, false, on_time());
        ASSERT_FALSE(got) << force;
        EXPECT_EQ(got.error().text(), "sync for https://gw.example discarded — the gateway is now "
                                      "https://moved.example; nothing from the superseded run was applied");
        EXPECT_EQ(got.error().exit_status(), 13);
    }
    // An unclosed bracket makes the config unreadable. The current gateway is then unknown, and
    // the check fails instead of assuming that it has not changed.
    testing::write_file(home.config_path(), "gateway_url = [");
    const auto got = check(text_of(kVersion), true, false, on_time());
    ASSERT_FALSE(got);
    const auto* failed = got.error().as<SyncError::ApplyFailed>();
    ASSERT_NE(failed, nullptr) << got.error().text();
    // The cause sits one level down: ApplyFailed carries an ApplyError, which in turn holds the Io
    // error with the context of the step that failed.
    const auto* io = failed->source.as<ApplyError::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->context, "re-read gateway before publishing sync");
}

// Calls the gateway comparison directly, without a manifest. A trailing slash or the default port
// makes no difference; the scheme does.
TEST(VerifyGatewayUnchanged, SameOtherAndUnloadable) {
    testing::CredentialHome home;
    home.config("https://gw.example/", "", false);
    EXPECT_TRUE(attempt::verify_gateway_unchanged("https://gw.example", home.env()));
    EXPECT_TRUE(attempt::publish_check("https://gw.example:443/", home.env()));
    const auto other = attempt::verify_gateway_unchanged("http://gw.example", home.env());
    ASSERT_FALSE(other);
    const auto* superseded = other.error().as<ApplyError::Superseded>();
    ASSERT_NE(superseded, nullptr);
    // Both sides keep the spelling they came in: the argument as passed and the configured address
    // with its slash. The message repeats them unchanged.
    EXPECT_EQ(superseded->started_for, "http://gw.example");
    EXPECT_EQ(superseded->current, "https://gw.example/");
    EXPECT_EQ(other.error().text(), "gateway changed to https://gw.example/ while syncing http://gw.example");

    testing::write_file(home.config_path(), "gateway_url = [");
    // The same failure as in the replay check, but seen before it is wrapped, so the text starts
    // with the Io error itself.
    const auto broken = attempt::verify_gateway_unchanged("https://gw.example", home.env());
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().text().starts_with("io error in re-read gateway before publishing sync: "))
        << broken.error().text();
}

TEST(ReplayCheckPaths, NoMetadataFolderIsUnresolvable) {
    const auto text = text_of(kVersion);
    const auto payload = testing::parsed_payload(text);
    // Even with force_replay the metadata folder must be resolvable, because the last-sync record
    // is looked up in either case. The error has its own type, apart from the one for a corrupt
    // record.
    const auto got = check_replay(ReplayCandidate{payload, text, kGateway, true, false}, platform::Environment(std::map<std::string, std::string, std::less<>>{}));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().as<SyncError::PathUnresolvable>()) << got.error().text();
}

}  // namespace
}  // namespace ostrel::sync
