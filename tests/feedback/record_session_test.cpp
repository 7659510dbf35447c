// Recording native sessions in the outbox: what a new session is bound to, the room rules, and
// the host ids that name a receipt host.
#include <gtest/gtest.h>

#include "feedback/outbox.hpp"
#include "outbox_fixture.hpp"

namespace ostrel::feedback::outbox_testing {
namespace {

using outbox::DeliveryState;

// Runs record_session against an outbox file on disk and checks both the result and what the file
// holds afterwards. A typical test builds a State in memory, stores it, records a session and
// loads the file again with stored(). Session keys are JSON arrays of host id and session id, so
// one id under two hosts gives two keys. The tests cover which publications a new session is
// listed with, when it completes at once, and the limits on id length, open bindings per entry and
// number of sessions. The mapping from host ids to receipt hosts is tested separately, without the
// fixture.
class RecordSession : public OutboxTest {
protected:
    std::expected<void, FeedbackError> record(std::string_view session, ReceiptHost host = ReceiptHost::Codex) {
        return outbox::record_session(path(), scope, host, session);
    }
    // The session is refused as beyond the outbox's room and the file stays as it was.
    void expect_full_for(std::string_view session) {
        const auto content = bytes();
        const auto refused = record(session);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), "feedback outbox is full; installation remains unacknowledged");
        EXPECT_EQ(bytes(), content);
    }
    // The parts are pasted in without JSON escaping, so an id passed here must hold no quotes or
    // backslashes, or the key will not match the stored one.
    static std::string session_of(std::string_view id, std::string_view host = "codex") {
        return fmt::format(R"(["{}","{}"])", host, id);
    }
};

// Matching is exact: a capital letter or a trailing space is enough to miss. The open-code
// spelling used in the receipts' JSON is not a host id either.
TEST(HostFamilyOf, OnlyTheSevenHostIdsNameAReceiptHost) {
    const std::pair<std::string_view, std::optional<ReceiptHost>> cases[] = {
        {"claude-code", ReceiptHost::ClaudeCode}, {"claude-desktop", ReceiptHost::ClaudeDesktop},
        {"codex", ReceiptHost::Codex},            {"codex-cli", ReceiptHost::Codex},
        {"opencode", ReceiptHost::OpenCode},      {"opencode-cli", ReceiptHost::OpenCode},
        {"hermes", ReceiptHost::Hermes},          {"claude", std::nullopt},
        {"open-code", std::nullopt},              {"Codex", std::nullopt},
        {"codex ", std::nullopt},                 {"", std::nullopt},
    };
    for (const auto& [id, host] : cases) EXPECT_EQ(host_family_of(id), host) << id;
}

// Among the Codex entries generation 2 beats generation 1, so only p-2 is listed and bound. The
// Hermes entry has the higher generation 3 but does not count, because the comparison stays within
// the session's host.
TEST_F(RecordSession, OnlyTheLatestGenerationOfAResourceIsBoundAndListed) {
    const auto first = receipt("p-1", kT0, ReceiptHost::Codex, 1);
    const auto second = receipt("p-2", kT0, ReceiptHost::Codex, 2);
    const auto other_host = receipt("p-3", kT0, ReceiptHost::Hermes, 3);
    auto state = outbox::State::fresh(scope);
    state.entries.emplace(key_of(first), entry_of(first));
    state.entries.emplace(key_of(second), entry_of(second));
    state.entries.emplace(key_of(other_host), entry_of(other_host));
    store(state);

    ASSERT_TRUE(record("s-1"));
    const auto after = stored();
    EXPECT_EQ(after.sessions.at(session_of("s-1")), std::vector<std::string>{"p-2"});
    EXPECT_TRUE(after.entries.at(key_of(first)).session_bindings.empty());
    // The flag false marks a binding that is still to be reported. While it is open the session is
    // not complete, hence the empty completed_sessions below.
    EXPECT_EQ(after.entries.at(key_of(second)).session_bindings, (std::map<std::string, bool>{{"s-1", false}}));
    EXPECT_TRUE(after.entries.at(key_of(other_host)).session_bindings.empty());
    EXPECT_TRUE(after.completed_sessions.empty());
}

TEST_F(RecordSession, ASecondRecordingReturnsWithoutWriting) {
    store(outbox::State::fresh(scope));
    ASSERT_TRUE(record("s-1"));
    const auto written = inode();
    const auto content = bytes();
    ASSERT_TRUE(record("s-1"));
    // Replacing the file with an identical copy would leave the bytes equal but give a new inode,
    // so both are compared.
    EXPECT_EQ(inode(), written);
    EXPECT_EQ(bytes(), content);
}

// With no publication to wait for, the session is still stored, with an empty list, and is marked
// complete in the same call.
TEST_F(RecordSession, ASessionOfAHostWithNothingInstalledCompletesAtOnce) {
    ASSERT_TRUE(record("s-1", ReceiptHost::Hermes));
    const auto after = stored();
    EXPECT_EQ(after.sessions.at(session_of("s-1", "hermes")), std::vector<std::string>{});
    EXPECT_TRUE(after.completed_sessions.contains(session_of("s-1", "hermes")));
}

TEST_F(RecordSession, SessionIdsMustHoldOneTo512Bytes) {
    struct Case {
        std::size_t bytes;
        bool accepted;
    };
    // Both limits are tested from either side: 0 and 513 bytes are refused, 1 and 512 accepted.
    // The refusal carries the text for a foreign gateway or device, not one about length.
    for (const auto [size, accepted] : {Case{0, false}, Case{1, true}, Case{512, true}, Case{513, false}}) {
        const auto result = record(std::string(size, 's'));
        EXPECT_EQ(result.has_value(), accepted) << size;
        if (!accepted) {
            EXPECT_EQ(result.error().text(), "feedback belongs to a different gateway or device") << size;
        }
    }
    // A refused id reads nothing: an undecodable file stays where it is.
    testing::write_file(path(), "not json");
    EXPECT_FALSE(record(std::string(513, 's')));
    EXPECT_EQ(bytes(), "not json");
}

TEST_F(RecordSession, AnEntryWith256OpenBindingsRefusesNewSessionsOnly) {
    const auto request = receipt("p-1");
    std::map<std::string, bool> bindings;
    // The ids run from s-000 to s-255. Together with the reported one the entry holds 257
    // bindings, 256 of them open.
    for (int i = 0; i < 256; ++i) bindings.emplace(fmt::format("s-{:03}", i), false);
    bindings.emplace("s-reported", true);
    auto state = outbox::State::fresh(scope);
    state.entries.emplace(key_of(request), entry_of(request, {}, bindings));
    store(state);
    expect_full_for("s-new");

    // s-007 is already bound to the entry, so recording it takes no further room there: only its
    // session key is added and the bindings stay as they were.
    ASSERT_TRUE(record("s-007"));
    const auto after = stored();
    EXPECT_EQ(after.sessions.at(session_of("s-007")), std::vector<std::string>{"p-1"});
    EXPECT_EQ(after.entries.at(key_of(request)).session_bindings, bindings);
}

TEST_F(RecordSession, A1024thKeyNeedsACompletedSessionToEvict) {
    const auto request = receipt("p-1");
    auto state = outbox::State::fresh(scope);
    state.entries.emplace(key_of(request), entry_of(request));
    // The entry has no bindings of its own, so the refusal below comes from the number of sessions
    // alone. None of the 1024 is complete, so none may be evicted.
    for (int i = 0; i < 1024; ++i) state.sessions.emplace(session_of(fmt::format("s-{:04}", i)), std::vector<std::string>{"p-1"});
    store(state);
    expect_full_for("s-new");

    // The completed sessions are an ordered set, so the order written here does not matter: s-0007
    // sorts before s-0500 and is the one evicted. It leaves both collections, and the new session
    // brings the count back to 1024.
    state.completed_sessions = {session_of("s-0500"), session_of("s-0007")};
    store(state);
    ASSERT_TRUE(record("s-new"));
    const auto after = stored();
    EXPECT_EQ(after.sessions.size(), 1024u);
    EXPECT_FALSE(after.sessions.contains(session_of("s-0007")));
    EXPECT_TRUE(after.sessions.contains(session_of("s-0500")));
    EXPECT_EQ(after.completed_sessions, std::set<std::string>{session_of("s-0500")});
    EXPECT_EQ(after.sessions.at(session_of("s-new")), std::vector<std::string>{"p-1"});
}

// The unsuperseded pending generation 2 beats the acknowledged generation 1, and generation 3 is
// passed over because it is superseded. The session therefore lists p-2, leaves the older entry
// unbound and stays incomplete.
TEST_F(RecordSession, PendingInstallationsOfTheLatestGenerationAreListed) {
    const auto acknowledged = receipt("p-1", kT0, ReceiptHost::Codex, 1);
    auto state = outbox::State::fresh(scope);
    state.entries.emplace(key_of(acknowledged),
                          entry_of(acknowledged, DeliveryState{DeliveryState::Acknowledged{acknowledgement("rc-1")}}));
    const auto pending = [](std::string publication, std::int64_t generation, bool superseded) {
        auto installation = outbox_installations::PendingInstallation::make(
            ostrel::sync::manifest::ManagedPublicationRef{std::move(publication), "r-1", "rev-2", generation,
                                                  identifiers::Sha256Digest::parse(digest_of('d')).value()},
            ReceiptHost::Codex, {"/skills/one"}, kT0);
        installation.superseded = superseded;
        return installation;
    };
    // The map keys are arbitrary here; the name listed for the session is the publication id
    // inside the value.
    state.pending_installations.emplace("k-2", pending("p-2", 2, false));
    state.pending_installations.emplace("k-3", pending("p-3", 3, true));
    store(state);

    ASSERT_TRUE(record("s-1"));
    const auto after = stored();
    EXPECT_EQ(after.sessions.at(session_of("s-1")), std::vector<std::string>{"p-2"});
    EXPECT_TRUE(after.entries.at(key_of(acknowledged)).session_bindings.empty());
    EXPECT_FALSE(after.completed_sessions.contains(session_of("s-1")));
}

}  // namespace
}  // namespace ostrel::feedback::outbox_testing
