// The release check and the download road against the test gateway, with real files.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "digest.hpp"
#include "gateway/gateway_client_fixture.hpp"
#include "support/gateway_manifest_routes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "update.hpp"
#include "update/download.hpp"
#include "update/install.hpp"

namespace ostrel::update {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Runs the real download and swap on a small installation in a temporary directory: an executable
// holding "previous build" and an updates folder under state. A test sets what the gateway answers
// through routes, runs the download, and judges it by the returned value and the files left on
// disk.
class DownloadTest : public testing::GatewayClientFixture {
protected:
    void SetUp() override {
        routes.install(gateway);
        GatewayClientFixture::SetUp();
        fs::create_directories(dir / "bin");
        write_file(executable(), "previous build");
        // The mode is set outright so that it does not depend on the umask; a later test expects
        // the new executable to end up with the same 0755.
        fs::permissions(executable(), fs::perms(0755));
    }

    fs::path executable() const { return dir / "bin" / "ostrel"; }
    // SetUp does not create this folder. A test that needs something in it beforehand creates it
    // itself.
    fs::path updates() const { return dir / "state" / "updates"; }

    // The digest is computed from the very bytes that are served, so it matches them, while the
    // size is the caller's choice and may disagree: publish("twelve bytes", 1) gives a correct
    // digest with a wrong size.
    ReleaseManifest publish(std::string bytes, std::uint64_t size) {
        routes.set_download(testing::Response{.status = 200, .headers = {}, .body = bytes});
        return ReleaseManifest{"0.75.0", sha256_hex(bytes), size, std::nullopt};
    }

    // Runs the download to its end before returning. The callback writes through the reports
    // pointer, so the vector must outlive this call; with null the reports are dropped.
    std::expected<fs::path, UpdateError> download(ReleaseManifest release,
                                                  std::vector<std::pair<std::uint64_t, std::uint64_t>>* reports = nullptr) {
        DownloadProgress progress = [reports](std::uint64_t received, std::uint64_t total) {
            if (reports) reports->emplace_back(received, total);
        };
        // The token is a distinctive word so that a test can search the logged fields for it and
        // be sure that a hit is the token.
        return run(download_and_stage(client(), "bearer-canary", std::move(release), std::move(progress),
                                      Placement{executable(), updates()}));
    }

    testing::ManifestRoutes routes;
    testing::TempDir dir;
};

TEST_F(DownloadTest, CheckBypassesTheCacheAndComparesWithThisBuild) {
    // The expected answers are tied to the version of the build under test. They fit a running
    // 0.74.0, where 0.74.0-rc.1 counts as older and 0.75.0-rc.1 as newer, and must move along when
    // the build's version does.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"0.75.0", true}, {"0.75.0-rc.1", true}, {"0.74.0", false}, {"0.73.9", false}, {"0.74.0-rc.1", false}};
    for (const auto& [version, available] : cases) {
        // Nothing is downloaded here, so the digest and the size only have to fill their fields.
        routes.set_release({{"version", version}, {"sha256", std::string(64, 'a')}, {"size", 1}});
        const auto checked = run(check(client(), "bearer"));
        ASSERT_TRUE(checked) << checked.error().text();
        EXPECT_EQ(std::holds_alternative<ReleaseCheck::Available>(checked->value), available) << version;
    }
    // A leading letter or a missing patch number makes the check fail instead of passing for "no
    // update". Only the start of the message is compared, because the parser's own explanation
    // follows the colon.
    for (const auto* version : {"v0.75.0", "0.75"}) {
        routes.set_release({{"version", version}, {"sha256", std::string(64, 'a')}, {"size", 1}});
        const auto checked = run(check(client(), "bearer"));
        ASSERT_FALSE(checked);
        EXPECT_TRUE(checked.error().text().starts_with(fmt::format("gateway advertised an unparseable version {}: ", version)))
            << checked.error().text();
    }
    const auto asked = gateway.requests_to("/v1/ostrel/latest");
    ASSERT_FALSE(asked.empty());
    // Both the refresh parameter and the Cache-Control header must be sent, since either could be
    // dropped without changing the answers checked above.
    EXPECT_EQ(asked.back().query, "platform=linux&refresh=true");
    EXPECT_EQ(asked.back().headers.get("Cache-Control"), "no-cache");
}

// Covers the whole successful path at once: old leftovers are cleared, the bytes are verified and
// swapped in, progress and log events are emitted, and the token stays out of the logged fields.
TEST_F(DownloadTest, VerifiedReleaseReplacesTheExecutableAndLeavesNothingStaged) {
    // The leftovers cover what the clean-up may meet: a folder, which must survive, an older
    // staged release, and a temporary file whose name carries another process's number.
    fs::create_directories(updates() / "kept-folder");
    write_file(updates() / "update-0.70.0-linux", "old staged");
    write_file(updates() / "update-0.75.0-linux.tmp.1.2", "someone's leftover");
    // A stale .old file must not block the swap. It has to give way to the build being replaced
    // now, which is why "previous build" is expected there afterwards.
    write_file(executable().string() + ".old", "stale");
    testing::LogCapture logs;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;

    // "the new build" is 13 bytes long, so the advertised size is right and the last progress
    // report must be 13 of 13.
    const auto replaced = download(publish("the new build", 13), &reports);

    ASSERT_TRUE(replaced) << replaced.error().text();
    EXPECT_EQ(*replaced, executable());
    EXPECT_EQ(read_file(executable()), "the new build");
    // The mask 07777 also covers the set-user-ID, set-group-ID and sticky bits, so a stray special
    // bit would fail the comparison as well.
    EXPECT_EQ(testing::mode_of(executable()) & 07777, 0755u);
    EXPECT_EQ(read_file(install::old_path(executable())), "previous build");
    EXPECT_FALSE(fs::exists(executable().string() + ".new"));
    // The staged file of this release must be gone too, not just the older leftovers; the folder
    // is all that may remain.
    EXPECT_EQ(testing::names_in(updates()), std::set<std::string>{"kept-folder"});
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), (std::pair<std::uint64_t, std::uint64_t>{13, 13}));
    const auto verified = logs.with_message("update: artifact downloaded and verified");
    ASSERT_EQ(verified.size(), 1u);
    // The event names the staged file, which no longer exists at this point because the swap has
    // used it up.
    EXPECT_EQ(verified[0].field("path"), (updates() / "update-0.75.0-linux").string());
    EXPECT_EQ(logs.with_message("update: binary replaced").size(), 1u);
    const auto asked = gateway.requests_to("/v1/ostrel/download/linux");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].headers.get("Authorization"), "Bearer bearer-canary");
    for (const auto& event : logs.events())
        for (const auto& [name, value] : event.fields) EXPECT_EQ(value.find("bearer-canary"), std::string::npos);
}

// A wrong size is not an error. The 12 bytes are accepted with an advertised size of 1 as well as
// 1,000,000, and the last reports are 12 of 1 and 12 of 1,000,000. Code that shows progress must
// therefore cope with a received count above the total.
TEST_F(DownloadTest, TheDigestAloneDecidesNotTheAdvertisedSize) {
    for (const std::uint64_t size : {std::uint64_t{1}, std::uint64_t{1'000'000}}) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
        const auto replaced = download(publish("twelve bytes", size), &reports);
        ASSERT_TRUE(replaced) << replaced.error().text();
        EXPECT_EQ(reports.back(), (std::pair<std::uint64_t, std::uint64_t>{12, size}));
    }
}

TEST_F(DownloadTest, MismatchedDigestLeavesNoFileBehind) {
    const std::string bytes = "tampered";
    auto upper = sha256_hex(bytes);
    // std::toupper is undefined for negative values other than EOF, hence the unsigned char
    // parameter; it returns int, hence the cast back.
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    auto oversized = testing::Response{.status = 200, .headers = {}, .body = bytes};
    // 3 << 20 is 3,145,728, so this answer carries 3 MiB of filler, while its manifest gives the
    // digest of the eight bytes of "tampered" alone.
    oversized.filler_bytes = 3 << 20;
    // The first two digests belong to the right bytes but are wrong in form: one is in upper case,
    // the other lacks its first digit and has 63 instead of 64. Both must count as a mismatch, so
    // the comparison may forgive neither case nor length.
    const std::vector<std::pair<testing::Response, std::string>> cases = {
        {testing::Response{.status = 200, .headers = {}, .body = bytes}, upper},
        {testing::Response{.status = 200, .headers = {}, .body = bytes}, sha256_hex(bytes).substr(1)},
        {oversized, sha256_hex(bytes)},
    };
    for (const auto& [answer, advertised] : cases) {
        routes.set_download(answer);
        const auto replaced = download(ReleaseManifest{"0.75.0", advertised, bytes.size(), std::nullopt});
        ASSERT_FALSE(replaced);
        ASSERT_TRUE(replaced.error().as<UpdateError::ChecksumMismatch>()) << replaced.error().text();
        EXPECT_TRUE(replaced.error().text().starts_with(fmt::format("checksum mismatch: expected {}, got ", advertised)));
        // A finished download with the wrong digest is deleted, unlike a transfer that breaks off,
        // whose partial file stays.
        EXPECT_TRUE(testing::names_in(updates()).empty());
        EXPECT_EQ(read_file(executable()), "previous build");
    }
}

// The status must be judged before the body is treated as a release. Had the error body been
// hashed, the result would be a checksum mismatch instead of the gateway's own explanation.
TEST_F(DownloadTest, RefusedDownloadCreatesNoFile) {
    routes.set_download(testing::Response::json(403, {{"error", "forbidden"}, {"message", "not for your org"}}));
    const auto replaced = download(ReleaseManifest{"0.75.0", std::string(64, 'a'), 1, std::nullopt});
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().text(), "gateway rejected the download: status=403 Forbidden: not for your org");
    EXPECT_TRUE(testing::names_in(updates()).empty());
    EXPECT_EQ(read_file(executable()), "previous build");
}

// A body broken off midway: the previous build stays, and the partial file is left for the
// next successful download to prune.
TEST_F(DownloadTest, BrokenOffBodyKeepsThePreviousBuild) {
    auto stalled = testing::Response{.status = 200, .headers = {}, .body = "the first half"};
    stalled.fault = testing::Fault::StallBody;
    routes.set_download(stalled);
    // Stopping the gateway from the progress callback ties the break to the transfer having
    // reported progress, not to a timer.
    const DownloadProgress stop_gateway = [this](std::uint64_t, std::uint64_t) { gateway.stop(); };
    const auto replaced = run(download_and_stage(client(), "bearer", ReleaseManifest{"0.75.0", std::string(64, 'a'), 15, std::nullopt},
                                                 stop_gateway, Placement{executable(), updates()}));
    ASSERT_FALSE(replaced);
    // A broken transfer must be reported as a download error, so that it can be told from a
    // complete file with the wrong digest.
    ASSERT_TRUE(replaced.error().as<UpdateError::Download>()) << replaced.error().text();
    EXPECT_EQ(read_file(executable()), "previous build");
    EXPECT_FALSE(fs::exists(install::old_path(executable())));
    const auto left = testing::names_in(updates());
    ASSERT_EQ(left.size(), 1u);
    // Only the part up to the process number can be predicted; the digits after it come from the
    // clock.
    EXPECT_TRUE(left.begin()->starts_with(fmt::format("update-0.75.0-linux.tmp.{}.", ::getpid()))) << *left.begin();
}

TEST_F(DownloadTest, ReleaseIsNeverFetchedOverPlainHttpFromAnotherHost) {
    auto remote = client();
    // The .test domain is reserved and never resolves publicly. The expected text is the refusal
    // and not a lookup error, so the address has to be judged before any connection is tried.
    remote.base_url = "http://updates.example.test";
    const auto replaced =
        run(download_and_stage(remote, "bearer", ReleaseManifest{"0.75.0", std::string(64, 'a'), 1, std::nullopt},
                               [](std::uint64_t, std::uint64_t) {}, Placement{executable(), updates()}));
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().text(),
              "download failed: refusing to download a release over plain http from http://updates.example.test");
}

TEST_F(DownloadTest, UnwritableFolderIsRefusedByTheProbe) {
    // Changing to another user needs root, and root itself would pass the probe whatever the
    // permission bits say. The ASSERT inside the lambda leaves only the lambda, which is enough
    // because nothing follows it.
    OSTREL_REQUIRE_ROOT();
    testing::run_as_nobody([&] {
        const auto probed = install::probe_writable(executable());
        ASSERT_FALSE(probed);
        EXPECT_EQ(probed.error().text(), executable().string() +
                                             " is not writable; reinstall to a per-user location, or re-run as root (sudo or pkexec)");
    });
}

// For process 4242 the name becomes update-1.0.0-linux.tmp.4242. followed by digits only. Staying
// in the same folder keeps the file on its target's filesystem, which a rename requires.
TEST(TempSibling, NamesTheProcessAndTheClockBesideThePath) {
    const auto sibling = temp_sibling("/var/x/update-1.0.0-linux");
    EXPECT_EQ(sibling.parent_path(), fs::path("/var/x"));
    const auto prefix = fmt::format("update-1.0.0-linux.tmp.{}.", ::getpid());
    ASSERT_TRUE(sibling.filename().string().starts_with(prefix)) << sibling;
    const auto nanos = sibling.filename().string().substr(prefix.size());
    EXPECT_FALSE(nanos.empty());
    EXPECT_EQ(nanos.find_first_not_of("0123456789"), std::string::npos);
    // A bare name must stay bare, without gaining a folder part.
    EXPECT_FALSE(temp_sibling("bare").has_parent_path());
}

TEST(PruneSuperseded, RemovesEveryOtherRegularFile) {
    testing::TempDir dir;
    write_file(dir / "keep", "k");
    write_file(dir / "old", "o");
    write_file(dir / "x.tmp.1.2", "t");
    fs::create_directories(dir / "folder");
    // Judged by itself or by its target, the link is not a regular file, so it must stay.
    fs::create_directory_symlink(dir / "folder", dir / "link-to-folder");
    download::prune_superseded(dir.path(), dir / "keep");
    EXPECT_EQ(testing::names_in(dir.path()), (std::set<std::string>{"folder", "keep", "link-to-folder"}));
    // The capture starts after the first call, so the single event counted below can only come
    // from the missing folder, which must be logged and not thrown.
    testing::LogCapture logs;
    download::prune_superseded(dir / "missing", dir / "keep");
    EXPECT_EQ(logs.with_message("update: could not list superseded downloads").size(), 1u);
}

}  // namespace
}  // namespace ostrel::update
