// Pending installations in the outbox file: recording, superseding, the cap, attempts and
// completion.
#include "feedback/outbox_installations.hpp"

#include <gtest/gtest.h>

#include "digest.hpp"
#include "feedback/outbox_fixture.hpp"

namespace ostrel::feedback::outbox_installations {
namespace {

using namespace outbox_testing;
using outbox::State;

// Checks the pending installations kept in the outbox file beside the receipts. Most tests record
// through the interface, or store a prepared state, and then decode the file itself to see the
// effect. An installation is recorded under a key, may be marked superseded by a newer generation,
// collects attempts with growing delays, and leaves the file once a matching receipt is queued.
// Refused calls are checked to leave the file as it was, by comparing its bytes or its inode. The
// last test asks a different question, whether a receipt for exactly this publication has been
// acknowledged.
ostrel::sync::manifest::ManagedPublicationRef publication_of(std::string id, std::int64_t generation,
                                                     std::string resource = "r-1") {
    return {std::move(id), std::move(resource), "rev-" + std::to_string(generation), generation,
            identifiers::Sha256Digest::parse(digest_of('b')).value()};
}

// The fixed time makes two calls with the same arguments produce equal values, which the equality
// checks rely on.
PendingInstallation installed(std::string id, std::int64_t generation, ReceiptHost host = ReceiptHost::Codex,
                              std::vector<std::string> roots = {"/skills/a"}) {
    return PendingInstallation::make(publication_of(std::move(id), generation), host, std::move(roots), kT0);
}

std::string pending_key_of(const PendingInstallation& p) { return pending_key(p.publication, p.host).value(); }

class PendingTest : public OutboxTest {
protected:
    // Decodes the file directly, so the checks do not depend on the listing function.
    std::map<std::string, PendingInstallation> pending() const { return stored().pending_installations; }
};

TEST_F(PendingTest, TheKeyHashesResourcePublicationAndHost) {
    // The order inside the hashed array matters: resource, publication, host. Revision and
    // generation are left out, so a different generation of the same publication has the same key.
    EXPECT_EQ(pending_key(publication_of("p-1", 1), ReceiptHost::Codex).value(),
              sha256_hex(R"(["r-1","p-1","codex"])"));
}

TEST_F(PendingTest, RecordingTheSameInstallationTwiceWritesOnceAndOtherRootsAreRefused) {
    const auto key = record_pending(path(), scope, installed("p-1", 1));
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(*key, pending_key_of(installed("p-1", 1)));
    EXPECT_EQ(pending().at(*key), installed("p-1", 1));
    const auto written_once = inode();

    auto again = installed("p-1", 1);
    again.attempts = 4;  // attempts and times are not part of what is compared
    // The differing attempt count is ignored: the call returns the existing key and leaves the
    // stored record, with its own count, in place.
    EXPECT_EQ(record_pending(path(), scope, again).value(), *key);
    EXPECT_EQ(inode(), written_once);

    // These share the recorded key but differ in what is compared: another root, an added root,
    // another generation. Generation 2 of "p-1" is therefore a refusal and not a newer
    // installation that supersedes.
    for (const auto& other : {installed("p-1", 1, ReceiptHost::Codex, {"/skills/b"}),
                              installed("p-1", 1, ReceiptHost::Codex, {"/skills/a", "/skills/b"}), installed("p-1", 2)}) {
        const auto refused = record_pending(path(), scope, other);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), "feedback belongs to a different gateway or device");
    }
    EXPECT_EQ(inode(), written_once);
}

TEST_F(PendingTest, OneTo256RootsOrNothingIsTouched) {
    // The two counts just outside the accepted range of 1 to 256.
    for (const std::size_t count : {std::size_t{0}, std::size_t{257}}) {
        const auto refused = record_pending(path(), scope,
                                            installed("p-1", 1, ReceiptHost::Codex, std::vector<std::string>(count, "/r")));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), "installation readback failed: no installed root to read back");
    }
    // The count is checked before the folder is created, so a refusal leaves no trace on disk.
    EXPECT_FALSE(fs::exists(folder()));
    // Repeated roots are accepted; the limit concerns their number alone.
    EXPECT_TRUE(record_pending(path(), scope, installed("p-1", 1, ReceiptHost::Codex, std::vector<std::string>(256, "/r"))));
}

TEST_F(PendingTest, ANewerGenerationSupersedesOlderOnesOfTheSameHostOnly) {
    // The resource is "r-1" throughout, so host and generation decide the outcome. Generation 3 on
    // the first host marks generation 2 there and leaves generation 2 on the other host alone.
    const auto codex_2 = record_pending(path(), scope, installed("p-2", 2)).value();
    const auto claude_2 = record_pending(path(), scope, installed("p-2", 2, ReceiptHost::ClaudeCode)).value();
    const auto codex_3 = record_pending(path(), scope, installed("p-3", 3)).value();
    auto now = pending();
    EXPECT_TRUE(now.at(codex_2).superseded);
    EXPECT_FALSE(now.at(claude_2).superseded);
    EXPECT_FALSE(now.at(codex_3).superseded);

    // Recorded after generation 3, generation 1 is superseded from the start.
    const auto codex_1 = record_pending(path(), scope, installed("p-1", 1)).value();
    EXPECT_TRUE(pending().at(codex_1).superseded);

    // A queued receipt of a newer generation supersedes too, whatever its delivery state.
    auto state = stored();
    // Generation 9 sits in the receipts, not among the installations. Generation 5 is below it and
    // starts superseded; generation 10 is above it and does not.
    state.entries.insert_or_assign(key_of(receipt("p-9", kT0, ReceiptHost::Hermes, 9)), entry_of(receipt("p-9", kT0, ReceiptHost::Hermes, 9)));
    store(state);
    const auto hermes_5 = record_pending(path(), scope, installed("p-5", 5, ReceiptHost::Hermes)).value();
    EXPECT_TRUE(pending().at(hermes_5).superseded);
    const auto hermes_10 = record_pending(path(), scope, installed("p-10", 10, ReceiptHost::Hermes)).value();
    EXPECT_FALSE(pending().at(hermes_10).superseded);
    EXPECT_TRUE(pending().at(hermes_5).superseded);
}

TEST_F(PendingTest, A513thPendingInstallationReplacesTheFirstSupersededOneOrFails) {
    for (const bool with_superseded : {false, true}) {
        auto state = State::fresh(scope);
        // Fills the outbox to its cap of 512 by building the state directly, so that the next
        // recording is the 513th.
        for (int i = 0; i < 512; ++i) {
            auto p = installed("p-" + std::to_string(i), 1);
            p.publication.resource_id = "r-" + std::to_string(i);
            state.pending_installations.insert_or_assign(pending_key_of(p), p);
        }
        std::string first_superseded;
        if (with_superseded) {
            int marked = 0;
            for (auto& [key, p] : state.pending_installations) {
                // Marks positions 7, 107, 207, 307, 407 and 507 in key order, six in total; the
                // first of them is the one expected to go.
                if (marked++ % 100 != 7) continue;
                p.superseded = true;
                if (first_superseded.empty()) first_superseded = key;
            }
        }
        store(state);
        const auto before = bytes();
        const auto key = record_pending(path(), scope, installed("p-new", 1));
        if (!with_superseded) {
            ASSERT_FALSE(key);
            EXPECT_EQ(key.error().text(), "feedback outbox is full; installation remains unacknowledged");
            // With nothing superseded there is nothing to give up, and the refusal must not
            // rewrite the file.
            EXPECT_EQ(bytes(), before);
            continue;
        }
        ASSERT_TRUE(key) << key.error().text();
        const auto after = pending();
        EXPECT_EQ(after.size(), 512u);
        EXPECT_TRUE(after.contains(*key));
        EXPECT_FALSE(after.contains(first_superseded));
        // Six were marked and one was replaced, which leaves five; the new installation is not
        // superseded itself.
        EXPECT_EQ(std::ranges::count_if(after, [](const auto& p) { return p.second.superseded; }), 5);
    }
}

TEST_F(PendingTest, AttemptsBackOffAndSaturate) {
    const auto key = record_pending(path(), scope, installed("p-1", 1)).value();
    // The delay is two to the power of the new attempt count, capped at 1024 seconds: 0 becomes
    // attempt 1 and waits 2, 9 becomes attempt 10 and waits 1024, and 10 stays at the cap. The
    // largest 32-bit count stays where it is, since wrapping to 0 would restart the short delays.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 2}, {1, 4}, {9, 1024}, {10, 1024}, {4294967295u, 1024}};
    for (const auto& [before, delay] : cases) {
        auto state = stored();
        state.pending_installations.at(key).attempts = before;
        store(state);
        ASSERT_TRUE(record_attempt(path(), scope, key, kT0));
        const auto p = pending().at(key);
        EXPECT_EQ(p.attempts, before == 4294967295u ? before : before + 1);
        EXPECT_EQ(p.next_attempt, kT0 + std::chrono::seconds(delay)) << before;
    }
    const auto unknown = record_attempt(path(), scope, "nope");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "feedback belongs to a different gateway or device");
}

TEST_F(PendingTest, CompletingNeedsAQueuedReceiptOfTheSameHostAndPublication) {
    const auto key = record_pending(path(), scope, installed("p-1", 1)).value();
    // Each of these two receipts matches the installation in one respect only: the first has its
    // publication on another host, the second its host with another publication.
    ASSERT_TRUE(outbox::enqueue_receipt(path(), scope, receipt("p-1", kT0, ReceiptHost::ClaudeCode)));
    ASSERT_TRUE(outbox::enqueue_receipt(path(), scope, receipt("p-2")));
    // A known key without its receipt and an unknown key get the same error.
    for (const auto& missing : {key, std::string("nope")}) {
        const auto before = bytes();
        const auto refused = complete_pending(path(), scope, missing);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), "feedback belongs to a different gateway or device");
        EXPECT_EQ(bytes(), before);
    }

    // Being queued is enough; the receipt has not been acknowledged when the installation is
    // completed.
    ASSERT_TRUE(outbox::enqueue_receipt(path(), scope, receipt("p-1")));
    ASSERT_TRUE(complete_pending(path(), scope, key));
    EXPECT_TRUE(outbox::pending_installations(path(), scope).value().empty());
}

TEST_F(PendingTest, ListedInKeyOrder) {
    // Recorded out of order on purpose. Keys are hashes, so the listing follows neither the order
    // of recording nor the publication ids.
    for (const auto* id : {"p-3", "p-1", "p-2"}) ASSERT_TRUE(record_pending(path(), scope, installed(id, 1, ReceiptHost::Codex)));
    const auto listed = outbox::pending_installations(path(), scope).value();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_TRUE(std::ranges::is_sorted(listed, {}, &std::pair<std::string, PendingInstallation>::first));
}

TEST_F(PendingTest, AcknowledgedMeansTheSamePublicationAcknowledgedForTheHost) {
    const auto publication = publication_of("p-1", 1);
    auto request = receipt("p-1");  // revision "rev-1", generation 1, digest 'b'
    auto state = State::fresh(scope);
    state.entries.insert_or_assign(key_of(request), entry_of(request));
    store(state);
    EXPECT_FALSE(is_acknowledged(path(), scope, ReceiptHost::Codex, publication).value());

    // An acknowledgement that is not fully verified still counts here, unlike for reporting a
    // session binding.
    state.entries.at(key_of(request)).delivery = outbox::DeliveryState{outbox::DeliveryState::Acknowledged{acknowledgement("rc", false)}};
    store(state);
    EXPECT_TRUE(is_acknowledged(path(), scope, ReceiptHost::Codex, publication).value());
    EXPECT_FALSE(is_acknowledged(path(), scope, ReceiptHost::Hermes, publication).value());
    // From here on one field at a time differs from the acknowledged publication, and each
    // difference alone is enough for a no.
    auto other = publication;
    other.generation = 2;
    EXPECT_FALSE(is_acknowledged(path(), scope, ReceiptHost::Codex, other).value());
    other = publication;
    // The publication's generation is signed and the receipt's is unsigned, so a negative value
    // has to count as different and not be converted into a match.
    other.generation = -1;
    EXPECT_FALSE(is_acknowledged(path(), scope, ReceiptHost::Codex, other).value());
    other = publication;
    other.revision_id = "rev-9";
    EXPECT_FALSE(is_acknowledged(path(), scope, ReceiptHost::Codex, other).value());
    other = publication;
    other.bundle_digest = identifiers::Sha256Digest::parse(digest_of('e')).value();
    EXPECT_FALSE(is_acknowledged(path(), scope, ReceiptHost::Codex, other).value());
}

}  // namespace
}  // namespace ostrel::feedback::outbox_installations
