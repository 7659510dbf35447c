// The outbox file: its names, its exact JSON, and every read-modify-write of the receipt side,
// on real files under a temporary folder.
#include "feedback/outbox.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "digest.hpp"
#include "feedback/outbox_fixture.hpp"
#include "support/log_capture.hpp"

namespace ostrel::feedback::outbox {
namespace {

using namespace outbox_testing;
using testing::mode_of;
using testing::names_in;
using testing::read_file;
using testing::write_file;

// Pins down the outbox file from its name and JSON text to the effect of each receipt operation.
// Tests usually store a prepared state, call one operation and decode the file again; an unchanged
// inode or unchanged bytes prove that nothing was written. A receipt is queued under a key, bound
// to open sessions, moved through delivery states by outcomes, and after acknowledgement its
// bindings are reported until the session completes. The later tests cover what surrounds this:
// caps on entries and bytes, files changed by another writer, and undecodable files that are moved
// aside.
constexpr std::string_view kScopeMismatch = "feedback belongs to a different gateway or device";
// The same text stands for two limits: 512 entries with none that may be evicted, and a file of
// more than 16,777,216 bytes.
constexpr std::string_view kFull = "feedback outbox is full; installation remains unacknowledged";

// The acknowledgement time is fixed at kT0, so states built here compare equal to the ones read
// back.
DeliveryState acknowledged(std::string receipt_id, bool fully_verified = true) {
    return DeliveryState{DeliveryState::Acknowledged{acknowledgement(std::move(receipt_id), fully_verified)}};
}

const DeliveryState kUnacknowledged{DeliveryState::Unacknowledged{}};
const DeliveryState kRejected{DeliveryState::Rejected{422}};

// Gives the text the file must match byte for byte, which is stricter than comparing decoded
// states.
std::string compact(const State& state) {
    json::Value value;
    to_json(value, state);
    return value.dump();
}

TEST(OutboxNames, PathLockAndKeysAreFormedAsTheGatewayExpects) {
    const auto scope = scope_of("u-1");
    const auto path = outbox_path("/f", scope);
    // Gateway, consumer and device are joined with colons and hashed, so a different scope leads
    // to a different file. The lock lies beside it with the same stem.
    EXPECT_EQ(path, fs::path("/f") / (sha256_hex("https://gw.example.com:u-1:dev-1") + ".json"));
    EXPECT_EQ(lock_outbox_path(path), fs::path("/f") / (sha256_hex("https://gw.example.com:u-1:dev-1") + ".lock"));

    auto request = receipt("p-1");
    // Guards the hashed text itself: 27 characters means no spaces after the commas.
    ASSERT_EQ(std::string_view(R"(["i-1","r-1","p-1","codex"])").size(), 27u);
    // Revision, generation, time and files are not part of the key, so newer evidence for the same
    // four values meets the existing entry.
    EXPECT_EQ(entry_key(request).value(), sha256_hex(R"(["i-1","r-1","p-1","codex"])"));
    // A session key stays readable JSON and is not hashed, because the host and session id are
    // decoded from it again.
    EXPECT_EQ(session_key(ReceiptHost::ClaudeCode, "s-42").value(), R"(["claude-code","s-42"])");
    // The byte 0xff is not valid UTF-8, so there is no JSON text to hash and the key is an error.
    EXPECT_FALSE(entry_key(receipt("p-\xff")));

    // The upper-case host and the path are normalised away when enrolling. Without that, two
    // spellings of one gateway would lead to two outbox files.
    const auto enrollment = enrol::Enrollment::create("https://GW.example.com/path", identifiers::DeviceId::parse("dev-1").value(),
                                                      identifiers::UserId::parse("u-1").value(), "ostrdev_1_secret");
    ASSERT_TRUE(enrollment);
    EXPECT_EQ(OutboxScope::from_enrollment(*enrollment), scope);
}

TEST(OutboxFormat, CompactKeysInOrderMapsAscendingEmptiesLeftOut) {
    auto state = State::fresh(scope_of("u-1"));
    // An empty outbox still writes "entries"; the other top-level members appear once they hold
    // something.
    EXPECT_EQ(compact(state),
              R"({"scope":{"gateway":"https://gw.example.com","consumer_id":"u-1","device_id":"dev-1"},"entries":{}})");

    auto request = receipt("p-1");
    request.files.clear();
    // Entries, bindings and completed sessions are all filled in descending order, so the
    // ascending text below comes from the format and not from insertion.
    state.entries.insert_or_assign("b", entry_of(request, acknowledged("rc-1"), {{"s-2", true}, {"s-1", false}}));
    state.entries.insert_or_assign("a", entry_of(request, kRejected));
    state.entries.at("a").attempts = 3;
    state.sessions[R"(["codex","s-1"])"] = {"p-1"};
    state.completed_sessions = {"z", "y"};
    // The request's text comes from its own serialiser, so this test fixes the record around a
    // request and not the request's fields.
    const auto request_text = [&] {
        json::Value value;
        to_json(value, request);
        return value.dump();
    }();
    // Inside an entry an empty "session_bindings" is written as {}, unlike the empty maps at the
    // top level. A session key is itself JSON, so its quotes are escaped when it becomes a member
    // name.
    EXPECT_EQ(compact(state),
              R"({"scope":{"gateway":"https://gw.example.com","consumer_id":"u-1","device_id":"dev-1"},"entries":{)"
              R"("a":{"request":)" + request_text + R"(,"delivery":{"rejected":422},"attempts":3,)"
              R"("next_attempt":"2026-03-01T07:30:00Z","session_bindings":{}},)"
              R"("b":{"request":)" + request_text + R"(,"delivery":{"acknowledged":{"receipt_id":"rc-1",)"
              R"("acknowledgement":"accepted","acknowledged_at":"2026-03-01T07:30:00Z","fully_verified":true}},)"
              R"("attempts":0,"next_attempt":"2026-03-01T07:30:00Z","session_bindings":{"s-1":false,"s-2":true}}},)"
              R"("sessions":{"[\"codex\",\"s-1\"]":["p-1"]},"completed_sessions":["y","z"]})");
    EXPECT_EQ(json::read_text<State>(compact(state)).value(), state);
}

TEST(OutboxFormat, DeliveryStatesInTheirFiveForms) {
    // States without data are plain strings; the two that carry data are objects with exactly one
    // member.
    const std::pair<DeliveryState, std::string> forms[] = {
        {kUnacknowledged, R"("unacknowledged")"},
        {acknowledged("rc-1"), R"({"acknowledged":)" + [] {
             json::Value value;
             to_json(value, acknowledgement("rc-1"));
             return value.dump();
         }() + "}"},
        {DeliveryState{DeliveryState::Conflict{}}, R"("conflict")"},
        {DeliveryState{DeliveryState::CredentialRejected{}}, R"("credential_rejected")"},
        {kRejected, R"({"rejected":422})"},
    };
    for (const auto& [state, text] : forms) {
        json::Value value;
        to_json(value, state);
        EXPECT_EQ(value.dump(), text);
        EXPECT_EQ(json::read_text<DeliveryState>(text).value(), state) << text;
    }
    // Covers a rejection without its status, an unknown name, two members at once, a status of the
    // wrong type, an acknowledgement without its fields, an unknown member and a bare number.
    for (const auto* bad : {R"("rejected")", R"("pending")", R"({"conflict":null,"rejected":1})", R"({"rejected":"x"})",
                            R"({"acknowledged":{}})", R"({"delivered":1})", "7"})
        EXPECT_FALSE(json::read_text<DeliveryState>(bad)) << bad;
}

TEST_F(OutboxTest, NoFileListsNothingAndTheFirstEnqueueCreatesFolderLockAndFile) {
    // Reading an outbox that does not exist is a success with no entries, and it must not create
    // the data file.
    const auto listed = pending_entries(path(), scope);
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_TRUE(listed->empty());
    EXPECT_FALSE(fs::exists(path()));

    // Passing kT0 as the current time sets the new entry's next attempt, so it can be compared
    // with entry_of further down.
    const auto key = enqueue_receipt(path(), scope, receipt("p-1"), kT0);
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(*key, key_of(receipt("p-1")));
    // Folder, data file and lock are open to their owner alone.
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(mode_of(path()), 0600u);
    EXPECT_EQ(mode_of(lock_outbox_path(path())), 0600u);
    EXPECT_EQ(read_file(lock_outbox_path(path())), "");
    // Exactly two names also means that no temporary file is left behind by the write.
    EXPECT_EQ(names_in(folder()), (std::set<std::string>{path().filename(), lock_outbox_path(path()).filename()}));

    const auto state = stored();
    EXPECT_EQ(state.scope, scope);
    EXPECT_EQ(state.entries.at(*key), entry_of(receipt("p-1")));
    EXPECT_EQ(bytes(), compact(state));
}

TEST_F(OutboxTest, AnOutboxOfAnotherConsumerFailsEveryOperationAndStaysUntouched) {
    // The consumer is part of the file name, so this mismatch needs a state written by hand under
    // the other scope's path.
    auto other = State::fresh(scope_of("u-2"));
    other.entries.insert_or_assign(key_of(receipt("p-1")), entry_of(receipt("p-1")));
    store(other);
    const auto before = bytes();
    const auto key = key_of(receipt("p-1"));
    // Generic because the operations return different value types; a success becomes a text that
    // cannot equal the expected error.
    const auto error_of = [](const auto& result) { return result ? std::string("succeeded") : result.error().text(); };
    EXPECT_EQ(error_of(pending_entries(path(), scope)), kScopeMismatch);
    EXPECT_EQ(error_of(enqueue_receipt(path(), scope, receipt("p-2"))), kScopeMismatch);
    EXPECT_EQ(error_of(apply_response(path(), scope, key, FailedDelivery{500})), kScopeMismatch);
    EXPECT_EQ(error_of(record_binding(path(), scope, key, "rc-1", "s-1")), kScopeMismatch);
    EXPECT_EQ(error_of(pending_installations(path(), scope)), kScopeMismatch);
    EXPECT_EQ(bytes(), before);
    EXPECT_EQ(names_in(folder()).size(), 2u);  // the file and its lock; nothing moved aside
}

TEST_F(OutboxTest, TheSameReceiptTwiceKeepsItsKeyAndWritesOnce) {
    auto request = receipt("p-1");
    // Deliberately unsorted: the order by revision and then path is established when the receipt
    // is queued.
    request.files = {file_readback("rev-2", "b"), file_readback("rev-1", "z"), file_readback("rev-1", "a")};
    request.runtime_files = {runtime_readback("y"), runtime_readback("x")};
    const auto key = enqueue_receipt(path(), scope, request, kT0).value();
    const auto written_once = inode();

    std::ranges::reverse(request.files);
    std::ranges::reverse(request.runtime_files);
    // Neither the order of the files nor the later current time makes this a new receipt, so the
    // next attempt is not moved by an hour either.
    EXPECT_EQ(enqueue_receipt(path(), scope, request, kT0 + std::chrono::hours(1)).value(), key);
    EXPECT_EQ(inode(), written_once);

    const auto state = stored();
    const auto& kept = state.entries.at(key).request;
    // Revision comes first, so "z" of rev-1 stands before "b" of rev-2.
    EXPECT_EQ(kept.files, (std::vector{file_readback("rev-1", "a"), file_readback("rev-1", "z"), file_readback("rev-2", "b")}));
    EXPECT_EQ(kept.runtime_files, (std::vector{runtime_readback("x"), runtime_readback("y")}));
}

TEST_F(OutboxTest, TheContractIsCheckedInOrderBeforeAnyFileIsTouched) {
    struct Case {
        std::string name;
        std::function<void(ConsumerReceiptRequest&)> edit;
        std::string kind;
    };
    const std::string bounds = "Input exceeds contract bounds";
    const std::string bad_path = "Invalid relative path";
    const std::string duplicate = "Verification manifest is incomplete or inconsistent";
    // Some cases break several rules to show which is checked first. The 4097 files are also
    // duplicates, and the 8193 runtime files are duplicates with a bad path, yet both report the
    // bounds.
    const Case cases[] = {
        {"generation 0", [](auto& r) { r.generation = 0; }, bounds},
        {"no files", [](auto& r) { r.files.clear(); }, bounds},
        {"4097 files", [](auto& r) { r.files.assign(4097, file_readback("rev-1", "a")); }, bounds},
        {"8193 runtime files", [](auto& r) { r.runtime_files.assign(8193, runtime_readback("../x")); }, bounds},
        {"bad file path", [](auto& r) { r.files.push_back(file_readback("rev-1", "a/../b")); }, bad_path},
        {"bad runtime path", [](auto& r) { r.runtime_files.push_back(runtime_readback("/abs")); }, bad_path},
        {"path before duplicate", [](auto& r) {
             // A duplicate file together with a bad runtime path: the path error wins, so the
             // paths of both lists are checked before duplicates are looked for.
             r.files.push_back(r.files[0]);
             r.runtime_files.push_back(runtime_readback("c:d"));
         }, bad_path},
        {"duplicate file", [](auto& r) { r.files.push_back(file_readback("rev-1", "SKILL.md", 'f')); }, duplicate},
        {"duplicate runtime file", [](auto& r) { r.runtime_files.assign(2, runtime_readback("x")); }, duplicate},
    };
    for (const auto& c : cases) {
        auto request = receipt("p-1");
        c.edit(request);
        const auto key = enqueue_receipt(path(), scope, request);
        ASSERT_FALSE(key) << c.name;
        EXPECT_EQ(key.error().text(), "feedback contract violation: " + c.kind) << c.name;
    }
    // None of the refused receipts got as far as creating the folder.
    EXPECT_FALSE(fs::exists(folder()));

    auto same_path_other_revision = receipt("p-1");
    // Files are duplicates when revision and path both match. The duplicate case above has another
    // digest and is still refused, while the same path in another revision is fine.
    same_path_other_revision.files.push_back(file_readback("rev-2", "SKILL.md"));
    EXPECT_TRUE(enqueue_receipt(path(), scope, same_path_other_revision));
    auto most = receipt("p-2");
    most.files.clear();
    // 4096 distinct files is the largest accepted number, one below the refused case.
    for (int i = 0; i < 4096; ++i) most.files.push_back(file_readback("rev-1", "f" + std::to_string(i)));
    EXPECT_TRUE(enqueue_receipt(path(), scope, most));
}

TEST_F(OutboxTest, ChangedEvidenceReplacesAnUnacknowledgedEntryButNotAnAcknowledgedOne) {
    const auto key = key_of(receipt("p-1"));
    const auto other = key_of(receipt("p-2"));
    auto state = State::fresh(scope);
    // Starts with a rejection, five attempts and a binding already reported, so that the check
    // below can tell what is reset from what is kept.
    state.entries.insert_or_assign(key, entry_of(receipt("p-1"), kRejected, {{"s-1", true}}));
    state.entries.at(key).attempts = 5;
    state.entries.insert_or_assign(other, entry_of(receipt("p-2"), acknowledged("rc-2")));
    store(state);

    auto changed = receipt("p-1", kT0 + std::chrono::seconds(1));
    EXPECT_EQ(enqueue_receipt(path(), scope, changed, kT0 + std::chrono::hours(2)).value(), key);
    // New evidence starts delivery afresh: unacknowledged, no attempts, due at once. The binding
    // keeps its true, so a session that was already reported is not reported again.
    EXPECT_EQ(stored().entries.at(key), (Entry{changed, kUnacknowledged, 0, kT0 + std::chrono::hours(2), {{"s-1", true}}}));

    const auto before = bytes();
    // Only the time differs from the acknowledged receipt, and that is enough to be refused.
    // Replacing the entry would detach the acknowledgement from the evidence it was given for.
    const auto refused = enqueue_receipt(path(), scope, receipt("p-2", kT0 + std::chrono::seconds(1)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "installation readback failed: receipt differs from evidence the gateway already acknowledged");
    EXPECT_EQ(bytes(), before);
}

TEST_F(OutboxTest, ANewEntryIsBoundToTheOpenSessionsOfItsHostThatListItsPublication) {
    auto state = State::fresh(scope);
    // The first session qualifies; the ones after it each fail one condition: another publication,
    // already completed, another host.
    state.sessions[R"(["codex","s-open"])"] = {"p-0", "p-1"};
    state.sessions[R"(["codex","s-other"])"] = {"p-2"};
    state.sessions[R"(["codex","s-done"])"] = {"p-1"};
    state.sessions[R"(["claude-code","s-host"])"] = {"p-1"};
    // An undecodable key is passed over when binding, whereas the sweep over sessions reports it
    // as an error.
    state.sessions["not a key"] = {"p-1"};
    state.completed_sessions = {R"(["codex","s-done"])"};
    store(state);
    const auto key = enqueue_receipt(path(), scope, receipt("p-1")).value();
    // The value false means bound but not yet reported.
    EXPECT_EQ(stored().entries.at(key).session_bindings, (std::map<std::string, bool>{{"s-open", false}}));
}

TEST_F(OutboxTest, A513thReceiptEvictsTheOldestEvictableEntryOrFails) {
    struct Case {
        std::string name;
        std::function<void(State&)> setup;
        std::string evicted;  // empty: the outbox is full
    };
    const auto publication = [](int i) { return "p-" + std::to_string(i); };
    const Case cases[] = {
        {"all unacknowledged", [](State&) {}, ""},
        {"acknowledged with a false binding or an open session", [&](State& s) {
             // Entry 1 is acknowledged but still has a binding to report. Entry 2 has no binding,
             // but an open session lists its publication, and that keeps it although the session
             // belongs to another host.
             s.entries.at(key_of(receipt(publication(1)))).delivery = acknowledged("rc");
             s.entries.at(key_of(receipt(publication(1)))).session_bindings = {{"s", false}};
             s.entries.at(key_of(receipt(publication(2)))).delivery = acknowledged("rc");
             s.sessions[R"(["claude-code","s"])"] = {publication(2)};
         }, ""},
        {"conflict and credential rejected stay", [&](State& s) {
             // Of the unacknowledged outcomes, a rejection is the one that may be evicted; these
             // two hold their place even when the outbox is full.
             s.entries.at(key_of(receipt(publication(1)))).delivery = DeliveryState{DeliveryState::Conflict{}};
             s.entries.at(key_of(receipt(publication(2)))).delivery = DeliveryState{DeliveryState::CredentialRejected{}};
         }, ""},
        {"the earliest observed goes", [&](State& s) {
             // Entries 7 and 8 may both go. Entry 8 was observed one second earlier, so it is
             // taken first; its binding is reported and its session completed, so nothing holds it
             // back.
             s.entries.at(key_of(receipt(publication(7)))).delivery = kRejected;
             s.entries.at(key_of(receipt(publication(8)))).delivery = acknowledged("rc");
             s.entries.at(key_of(receipt(publication(8)))).request.observed_at = kT0 - std::chrono::seconds(1);
             s.entries.at(key_of(receipt(publication(8)))).session_bindings = {{"s", true}};
             s.sessions[R"(["codex","s"])"] = {publication(8)};
             s.completed_sessions = {R"(["codex","s"])"};
         }, publication(8)},
        {"key order among equals", [&](State& s) {
             // Both were observed at the same time, so the lower key decides. Keys are hashes,
             // which is why the expected publication is worked out by comparing them.
             s.entries.at(key_of(receipt(publication(3)))).delivery = kRejected;
             s.entries.at(key_of(receipt(publication(4)))).delivery = kRejected;
         }, std::min(key_of(receipt(publication(3))), key_of(receipt(publication(4)))) == key_of(receipt(publication(3)))
                ? publication(3)
                : publication(4)},
    };
    for (const auto& c : cases) {
        auto state = State::fresh(scope);
        // Written straight into the state, which makes the receipt queued below the 513th.
        for (int i = 0; i < 512; ++i) state.entries.insert_or_assign(key_of(receipt(publication(i))), entry_of(receipt(publication(i))));
        c.setup(state);
        store(state);
        const auto before = bytes();
        const auto key = enqueue_receipt(path(), scope, receipt("p-new"));
        const auto after = stored();
        if (c.evicted.empty()) {
            ASSERT_FALSE(key) << c.name;
            EXPECT_EQ(key.error().text(), kFull) << c.name;
            // Finding no entry to evict must leave the file exactly as it was.
            EXPECT_EQ(bytes(), before) << c.name;
            continue;
        }
        ASSERT_TRUE(key) << c.name << ": " << key.error().text();
        // One out and one in: the count stays at the cap.
        EXPECT_EQ(after.entries.size(), 512u) << c.name;
        EXPECT_TRUE(after.entries.contains(*key)) << c.name;
        EXPECT_FALSE(after.entries.contains(key_of(receipt(c.evicted)))) << c.name;
    }
}

TEST_F(OutboxTest, OutcomesSetTheDeliveryStateAndBackOff) {
    struct Case {
        DeliveryOutcome outcome;
        DeliveryState expected;
    };
    // Statuses 400, 404 and 422 keep their number in the rejection, 401 and 403 share one state,
    // and 409 is a conflict. A 500 or a 0 leaves the entry open for another try.
    const Case cases[] = {
        {FailedDelivery{400}, DeliveryState{DeliveryState::Rejected{400}}},
        {FailedDelivery{404}, DeliveryState{DeliveryState::Rejected{404}}},
        {FailedDelivery{422}, DeliveryState{DeliveryState::Rejected{422}}},
        {FailedDelivery{401}, DeliveryState{DeliveryState::CredentialRejected{}}},
        {FailedDelivery{403}, DeliveryState{DeliveryState::CredentialRejected{}}},
        {FailedDelivery{409}, DeliveryState{DeliveryState::Conflict{}}},
        {FailedDelivery{500}, kUnacknowledged},
        {FailedDelivery{0}, kUnacknowledged},
        {acknowledgement("rc-1"), acknowledged("rc-1")},
    };
    const auto key = key_of(receipt("p-1"));
    for (const auto& c : cases) {
        auto state = State::fresh(scope);
        // Starting from a conflict shows that the outcome sets the state anew: a 500 turns the
        // conflict back into unacknowledged.
        state.entries.insert_or_assign(key, entry_of(receipt("p-1"), DeliveryState{DeliveryState::Conflict{}}));
        store(state);
        ASSERT_TRUE(apply_response(path(), scope, key, c.outcome, kT0));
        const auto entry = stored().entries.at(key);
        EXPECT_EQ(entry.delivery, c.expected);
        // The acknowledgement counts as an attempt and sets a next attempt just like the failures
        // do.
        EXPECT_EQ(entry.attempts, 1u);
        EXPECT_EQ(entry.next_attempt, kT0 + std::chrono::seconds(2));
    }

    // With n as the new attempt count the delay is two to the power n seconds, at most 1024: 1
    // before gives n = 2 and 4 seconds. The last two rows reach and then hold the largest 32-bit
    // count.
    const std::pair<std::uint32_t, std::uint32_t> back_off[] = {{0, 2}, {1, 4}, {9, 1024}, {10, 1024},
                                                                {4294967294u, 1024}, {4294967295u, 1024}};
    for (const auto& [attempts_before, delay] : back_off) {
        auto state = State::fresh(scope);
        state.entries.insert_or_assign(key, entry_of(receipt("p-1")));
        state.entries.at(key).attempts = attempts_before;
        store(state);
        ASSERT_TRUE(apply_response(path(), scope, key, FailedDelivery{503}, kT0));
        const auto entry = stored().entries.at(key);
        EXPECT_EQ(entry.attempts, attempts_before == 4294967295u ? attempts_before : attempts_before + 1);
        EXPECT_EQ(entry.next_attempt, kT0 + std::chrono::seconds(delay)) << attempts_before;
    }
}

TEST_F(OutboxTest, AnOutcomeForAnAcknowledgedOrAbsentEntryChangesNothing) {
    const auto key = key_of(receipt("p-1"));
    auto state = State::fresh(scope);
    state.entries.insert_or_assign(key, entry_of(receipt("p-1"), acknowledged("rc-1")));
    store(state);
    const auto before = inode();
    // An acknowledgement is final. A late failure and even an acknowledgement with another receipt
    // id are accepted without an error and without a write.
    EXPECT_TRUE(apply_response(path(), scope, key, FailedDelivery{500}, kT0));
    EXPECT_TRUE(apply_response(path(), scope, key, acknowledgement("rc-other"), kT0));
    EXPECT_EQ(inode(), before);
    EXPECT_EQ(stored(), state);

    const auto absent = apply_response(path(), scope, key_of(receipt("p-9")), FailedDelivery{500});
    ASSERT_FALSE(absent);
    // An absent entry, by contrast, is an error, with the same text as a foreign scope.
    EXPECT_EQ(absent.error().text(), kScopeMismatch);
    EXPECT_EQ(inode(), before);
}

TEST_F(OutboxTest, ReportingTheLastBindingOfASessionCompletesIt) {
    const auto one = key_of(receipt("p-1"));
    const auto two = key_of(receipt("p-2"));
    const auto claude = key_of(receipt("p-1", kT0, ReceiptHost::ClaudeCode));
    auto state = State::fresh(scope);
    // Session "s-1" exists for two hosts and is a separate session for each. On the first host it
    // spans both publications, so it needs two reports.
    state.entries.insert_or_assign(one, entry_of(receipt("p-1"), acknowledged("rc-1"), {{"s-1", false}, {"s-2", false}}));
    state.entries.insert_or_assign(two, entry_of(receipt("p-2"), acknowledged("rc-2"), {{"s-1", false}}));
    state.entries.insert_or_assign(claude, entry_of(receipt("p-1", kT0, ReceiptHost::ClaudeCode), acknowledged("rc-3"), {{"s-1", false}}));
    state.sessions[R"(["codex","s-1"])"] = {"p-1", "p-2"};
    state.sessions[R"(["codex","s-2"])"] = {"p-1"};
    state.sessions[R"(["claude-code","s-1"])"] = {"p-1"};
    store(state);

    ASSERT_TRUE(record_binding(path(), scope, one, "rc-1", "s-1"));
    auto after = stored();
    EXPECT_TRUE(after.completed_sessions.empty());  // p-2 of s-1 is not reported yet
    // The reported binding stays in the entry as true until the whole session is complete.
    EXPECT_EQ(after.entries.at(one).session_bindings, (std::map<std::string, bool>{{"s-1", true}, {"s-2", false}}));

    // The last open binding of the session is reported here, so this call also completes it.
    ASSERT_TRUE(record_binding(path(), scope, two, "rc-2", "s-1"));
    after = stored();
    EXPECT_EQ(after.completed_sessions, std::set<std::string>{R"(["codex","s-1"])"});
    // Completing a session adds its key to the completed set; the session itself stays listed.
    EXPECT_EQ(after.sessions.size(), 3u);
    // Completion removes the session's bindings from the entries of its host. "s-2" and the other
    // host's "s-1" are untouched.
    EXPECT_EQ(after.entries.at(one).session_bindings, (std::map<std::string, bool>{{"s-2", false}}));
    EXPECT_TRUE(after.entries.at(two).session_bindings.empty());
    EXPECT_EQ(after.entries.at(claude).session_bindings, (std::map<std::string, bool>{{"s-1", false}}));

    // A completed session is not reported again.
    const auto before = inode();
    // The entry no longer has this binding, yet the call succeeds because the session is known to
    // be completed. A caller may therefore repeat a report whose result it lost.
    EXPECT_TRUE(record_binding(path(), scope, one, "rc-1", "s-1"));
    EXPECT_EQ(inode(), before);
}

TEST_F(OutboxTest, ABindingNeedsAFullyVerifiedAcknowledgementWithItsReceiptAndSession) {
    const auto key = key_of(receipt("p-1"));
    struct Case {
        std::string name;
        DeliveryState delivery;
        std::string entry_key;
        std::string receipt_id;
        std::string session;
    };
    // Each case breaks one condition and keeps the others, and they all end in the same error
    // without a write.
    const Case cases[] = {
        {"absent key", acknowledged("rc-1"), key_of(receipt("p-9")), "rc-1", "s-1"},
        {"not acknowledged", kUnacknowledged, key, "rc-1", "s-1"},
        {"other receipt", acknowledged("rc-1"), key, "rc-2", "s-1"},
        {"not fully verified", acknowledged("rc-1", false), key, "rc-1", "s-1"},
        {"no such binding", acknowledged("rc-1"), key, "rc-1", "s-9"},
    };
    for (const auto& c : cases) {
        auto state = State::fresh(scope);
        state.entries.insert_or_assign(key, entry_of(receipt("p-1"), c.delivery, {{"s-1", false}}));
        store(state);
        const auto before = bytes();
        const auto result = record_binding(path(), scope, c.entry_key, c.receipt_id, c.session);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().text(), kScopeMismatch) << c.name;
        EXPECT_EQ(bytes(), before) << c.name;
    }
}

TEST(OutboxSessions, TheSweepCompletesEmptySessionsAndRefusesUndecodableKeys) {
    auto state = State::fresh(scope_of("u-1"));
    // A session without publications has nothing to wait for and completes at once. The one beside
    // it lists a publication that has no entry yet, so it stays open.
    state.sessions[R"(["hermes","s-empty"])"] = {};
    state.sessions[R"(["codex","s-unused"])"] = {"p-none"};
    ASSERT_TRUE(complete_sessions(state));
    EXPECT_EQ(state.completed_sessions, std::set<std::string>{R"(["hermes","s-empty"])"});

    // An unknown host, a missing session id, an id that is not a string, and text that is not
    // JSON.
    for (const auto* bad : {R"(["opencode","s"])", R"(["codex"])", R"(["codex",1])", "s-1"}) {
        auto broken = State::fresh(scope_of("u-1"));
        broken.sessions[bad] = {};
        const auto swept = complete_sessions(broken);
        ASSERT_FALSE(swept) << bad;
        EXPECT_TRUE(std::holds_alternative<FeedbackError::Data>(swept.error().kind)) << bad;
    }
}

TEST_F(OutboxTest, EntriesAreListedInKeyOrderAndAbsentMapsReadEmpty) {
    // Queued out of order; the listing follows the hashed keys, not the publications or the time
    // of queueing.
    for (const auto* publication : {"p-3", "p-1", "p-2"}) ASSERT_TRUE(enqueue_receipt(path(), scope, receipt(publication)));
    const auto listed = pending_entries(path(), scope).value();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_LT(listed[0].first, listed[1].first);
    EXPECT_LT(listed[1].first, listed[2].first);
    const auto text = bytes();
    EXPECT_EQ(text.find("pending_installations"), std::string::npos);
    // This search covers "completed_sessions" too, while the "session_bindings" inside the entries
    // does not contain the word.
    EXPECT_EQ(text.find("sessions"), std::string::npos);
}

// Outcomes reuse the text of every entry they leave alone; the file must stay exactly the
// record's dump and every other entry exactly what it was.
TEST_F(OutboxTest, OutcomesRewriteTheFileAsTheCompactDumpOfTheChangedState) {
    // A model of the file kept in memory: each operation is applied to both, and then the two are
    // compared.
    auto expected = State::fresh(scope);
    std::vector<std::string> keys;
    for (int n = 0; n < 24; ++n) {
        auto request = receipt(fmt::format("p-{}", n));
        request.runtime_files = {runtime_readback(fmt::format("bin/{}", n))};
        keys.push_back(key_of(request));
        expected.entries.insert_or_assign(keys.back(), entry_of(request, kUnacknowledged, {{"s-1", false}}));
    }
    // The file holds entries in key order, so after sorting the indexes 0, 11 and 23 mean the
    // first, a middle and the last entry of the text.
    std::ranges::sort(keys);
    // Gives the file members behind the entries, which must survive a rewrite of the last entry as
    // well.
    expected.sessions[R"(["codex","s-1"])"] = {"p-0"};
    expected.completed_sessions = {R"(["codex","s-0"])"};
    store(expected);

    const auto fail = [&](const std::string& key, std::uint16_t status) {
        ASSERT_TRUE(apply_response(path(), scope, key, FailedDelivery{status}, kT0));
        auto& entry = expected.entries.at(key);
        // The model uses the program's own counting and delay, so this test is about the text of
        // the file; the numbers themselves are fixed by the back-off test.
        entry.attempts = count_attempt(entry.attempts);
        entry.delivery = status == 422 ? kRejected : kUnacknowledged;
        entry.next_attempt = kT0 + retry_delay(entry.attempts);
    };
    // First, middle and last entries, one of them twice, then an acknowledgement.
    for (const auto& [index, status] : std::vector<std::pair<std::size_t, std::uint16_t>>{
             {0, 500}, {11, 422}, {23, 500}, {0, 503}}) {
        // The second failure of the first key works on text that was already rewritten once; its
        // attempts reach 2 and its delay 4 seconds.
        fail(keys[index], status);
        EXPECT_EQ(stored(), expected) << index;
        // Comparing bytes finds a stray comma-space or a changed order that decoding would hide.
        EXPECT_EQ(bytes(), compact(expected)) << index;
    }
    ASSERT_TRUE(apply_response(path(), scope, keys[5], acknowledgement("rc-5"), kT0));
    auto& acknowledged_entry = expected.entries.at(keys[5]);
    acknowledged_entry.delivery = acknowledged("rc-5");
    acknowledged_entry.attempts = 1;
    acknowledged_entry.next_attempt = kT0 + std::chrono::seconds(2);
    EXPECT_EQ(stored(), expected);
    EXPECT_EQ(bytes(), compact(expected));
}

// Another process may rewrite the file between two operations of ours, even with the same size
// in the same clock tick: each operation works on what is on disk.
TEST_F(OutboxTest, EachOperationWorksOnWhatAnotherWriterLeft) {
    const auto one = enqueue_receipt(path(), scope, receipt("p-1"), kT0).value();
    const auto two = enqueue_receipt(path(), scope, receipt("p-2"), kT0).value();
    auto elsewhere = stored();
    // Together with the size check below this makes a change that neither the file's length nor a
    // coarse timestamp would give away.
    elsewhere.entries.at(one).attempts = 7;  // same length as the 0 it replaces
    const auto before = bytes();
    store(elsewhere);
    ASSERT_EQ(bytes().size(), before.size());

    ASSERT_TRUE(apply_response(path(), scope, two, FailedDelivery{500}, kT0));
    // The 7 survives an outcome for the other entry, so the rewrite started from the text on disk
    // and not from a remembered one.
    EXPECT_EQ(stored().entries.at(one).attempts, 7u);
    EXPECT_EQ(stored().entries.at(two).attempts, 1u);

    // The same state in another layout: unchanged, it is not rewritten; changed, it is written
    // in the compact form.
    auto spaced = stored();
    json::Value value;
    to_json(value, spaced);
    // Indented JSON holds the same state in different bytes, so positions in the compact text do
    // not apply to it.
    testing::write_file(path(), value.dump(2));
    const auto spaced_inode = inode();
    EXPECT_TRUE(apply_response(path(), scope, two, acknowledgement("rc-2"), kT0));
    EXPECT_NE(inode(), spaced_inode);
    EXPECT_EQ(stored().entries.at(two).delivery, acknowledged("rc-2"));
    EXPECT_EQ(bytes(), compact(stored()));
    // The entry is acknowledged by now, so the failure that follows changes nothing and the
    // indented text must be left in place.
    testing::write_file(path(), json::parse(bytes()).value().dump(2));
    const auto unchanged_inode = inode();
    EXPECT_TRUE(apply_response(path(), scope, two, FailedDelivery{500}, kT0));
    EXPECT_EQ(inode(), unchanged_inode);
    EXPECT_EQ(stored().entries.at(one).attempts, 7u);
}

TEST_F(OutboxTest, TheSizeCapHoldsOnReadingAndOnWriting) {
    const auto base = compact(State::fresh(scope));
    // The largest accepted size and one byte more.
    const std::pair<std::size_t, bool> sizes[] = {{16'777'216, true}, {16'777'217, false}};
    for (const auto& [size, readable] : sizes) {
        fs::create_directories(folder());
        // Spaces after the JSON are valid, so both files hold the same state and the size alone
        // decides.
        write_file(path(), base + std::string(size - base.size(), ' '));
        const auto listed = pending_entries(path(), scope);
        EXPECT_EQ(listed.has_value(), readable) << size;
        if (!readable) {
            EXPECT_EQ(listed.error().text(), kFull);
        }
        // A file over the cap is reported as full; it is neither moved aside nor cut down.
        EXPECT_EQ(fs::file_size(path()), size);
    }

    fs::remove(path());
    auto huge = receipt("p-1");
    // The installation id alone is as long as the cap, so the JSON around it pushes the text over.
    // The check comes before the write, and no data file appears.
    huge.installation_id.assign(16'777'216, 'i');
    const auto refused = enqueue_receipt(path(), scope, huge);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), kFull);
    EXPECT_FALSE(fs::exists(path()));
}

// The undecodable outbox is moved aside and the enrolment goes on with an empty one.
TEST_F(OutboxTest, AnUndecodableFileIsMovedAsideOnceAndAFreshOutboxStarts) {
    auto valid = State::fresh(scope);
    valid.entries.insert_or_assign(key_of(receipt("p-1")), entry_of(receipt("p-1")));
    const auto good = compact(valid);
    const std::pair<std::string, std::string> cases[] = {
        {"extra key in a file", [&] {
             auto text = good;
             // Replaces the 10 characters of "bytes":12 with the same text and one unknown member,
             // which the strict decoder refuses.
             return text.replace(text.find(R"("bytes":12)"), 10, R"("bytes":12,"x":0)");
         }()},
        {"upper-case digest", [&] {
             auto text = good;
             // Digests are accepted in lower case only; the length stays at 64, so the case is the
             // single difference.
             return text.replace(text.find(digest_of('a')), 64, std::string(64, 'A'));
         }()},
        {"truncated", good.substr(0, good.size() / 2)},
    };
    for (const auto& [name, corrupt] : cases) {
        fs::remove_all(folder());
        fs::create_directories(folder());
        write_file(path(), corrupt);
        ::chmod(path().c_str(), 0644);
        testing::LogCapture logs;

        const auto listed = pending_entries(path(), scope);
        // The caller sees an ordinary empty outbox; the loss shows in the log and in the file
        // moved aside.
        ASSERT_TRUE(listed) << name << ": " << listed.error().text();
        EXPECT_TRUE(listed->empty()) << name;

        std::vector<fs::path> moved;
        for (const auto& file : fs::directory_iterator(folder()))
            if (file.path().filename().string().starts_with(path().filename().string() + ".corrupt-"))
                moved.push_back(file.path());
        ASSERT_EQ(moved.size(), 1u) << name;
        // 9 is the length of ".corrupt-"; what follows must be digits.
        const auto suffix = moved[0].filename().string().substr(path().filename().string().size() + 9);
        EXPECT_TRUE(!suffix.empty() && std::ranges::all_of(suffix, ::isdigit)) << suffix;
        EXPECT_EQ(read_file(moved[0]), corrupt) << name;
        // The file was made 0644 above, so the move also narrows its permissions to the owner.
        EXPECT_EQ(mode_of(moved[0]), 0600u) << name;
        // Reading moves the file away but does not write a new one; that is left to the next
        // change.
        EXPECT_FALSE(fs::exists(path())) << name;

        const auto warnings = logs.with_message("feedback outbox was undecodable; moved aside and started empty");
        ASSERT_EQ(warnings.size(), 1u) << name;
        EXPECT_EQ(warnings[0].level, obs::Level::Warn);
        EXPECT_EQ(warnings[0].field("path"), path().string());
        EXPECT_EQ(warnings[0].field("moved_to"), moved[0].string());
        EXPECT_FALSE(warnings[0].field("error").value_or("").empty());

        const auto key = enqueue_receipt(path(), scope, receipt("p-2"));
        ASSERT_TRUE(key) << name << ": " << key.error().text();
        EXPECT_EQ(stored().entries.size(), 1u);
        EXPECT_EQ(pending_entries(path(), scope).value().size(), 1u);
        // Still one warning: the new file decodes, so later operations have nothing to move.
        EXPECT_EQ(logs.with_message("feedback outbox was undecodable; moved aside and started empty").size(), 1u);
    }
}

TEST_F(OutboxTest, AMovedAsideFileNeverReplacesAnEarlierOne) {
    fs::create_directories(folder());
    // The suffix counts seconds since the epoch, so names for the coming half minute can be taken
    // in advance.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto earlier = [&](long long seconds) {
        return folder() / (path().filename().string() + ".corrupt-" + std::to_string(seconds));
    };
    // Earlier files for this second and the next few, whenever the move happens.
    for (long long s = now; s < now + 30; ++s) write_file(earlier(s), "earlier " + std::to_string(s));
    write_file(path(), "{");
    testing::LogCapture logs;
    ASSERT_TRUE(enqueue_receipt(path(), scope, receipt("p-1")));

    for (long long s = now; s < now + 30; ++s) EXPECT_EQ(read_file(earlier(s)), "earlier " + std::to_string(s));
    const auto warnings = logs.with_message("feedback outbox was undecodable; moved aside and started empty");
    ASSERT_EQ(warnings.size(), 1u);
    // The name is read from the warning, since the suffix finally chosen is not known here.
    const fs::path moved = warnings[0].field("moved_to").value();
    EXPECT_EQ(read_file(moved), "{");
    EXPECT_EQ(names_in(folder()).size(), 30u + 3u);  // the earlier ones, the moved one, the outbox and its lock
}

}  // namespace
}  // namespace ostrel::feedback::outbox
