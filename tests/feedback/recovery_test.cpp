// Recovery of pending installations against the test gateway's plans: one installation read
// back over its roots, and the pass over a host's due installations with its limit, deadline
// and failures.
#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "feedback/evidence_fixture.hpp"
#include "feedback/sync.hpp"
#include "support/log_capture.hpp"

namespace ostrel::feedback::sync {
namespace {

using namespace evidence_testing;

// Drives recovery of installed skills against a test gateway that serves their plans, with an
// outbox file holding what is pending and which receipts are queued. The recover helper handles
// one installation and yields the key of the queued entry, while pass runs over the pending
// installations of OpenCode and yields counts and an error. A pass works from the recorded
// installations and the manifest it is given, so tests prepare both before running it. Results are
// checked in the files under each root, the outbox, the number of bundle requests and the log.
class Recovery : public EvidenceFixture {
protected:
    std::expected<std::string, FeedbackError> recover(const PublishedSkill& skill, std::vector<std::string> roots,
                                                      std::string digest) {
        // The pending installation is built in place and not recorded, so these calls do not
        // depend on the outbox's list of pending ones.
        return runtime.run(recover_installation(
            *enrollment, path(), scope(),
            outbox_installations::PendingInstallation::make(skill.ref(), ReceiptHost::OpenCode, std::move(roots)),
            std::move(digest), runtime.blocking_executor()));
    }
    RecoveryPass pass(const std::vector<PublishedSkill>& skills, std::chrono::milliseconds deadline) {
        RecoveryOptions options;
        options.deadline = deadline;
        // The manifest names the host by its host id, opencode, whereas the plans and their routes
        // use the JSON spelling open-code. Mixing them up would leave a skill unmatched.
        auto result = runtime.run(recover_pending(manifest_of(skills, {"opencode"}), ReceiptHost::OpenCode, *enrollment,
                                                  path(), scope(), runtime.blocking_executor(), options));
        // The streamed error() is evaluated only when the check fails. A failed pass then yields
        // an empty RecoveryPass, so the calling test still runs its own checks.
        EXPECT_TRUE(result) << result.error().text();
        return result.value_or(RecoveryPass{});
    }
    // `count` skills installed for OpenCode with their plans served and recorded pending.
    std::vector<PublishedSkill> pending_skills(int count) {
        std::vector<PublishedSkill> skills;
        for (int n = 1; n <= count; ++n) {
            skills.push_back(published_skill(n));
            serve_plan(skills.back(), "open-code");
            record(skills.back(), ReceiptHost::OpenCode, {install(skills.back(), dir / "skills").string()});
        }
        return skills;
    }
    // The bundle path of `skill`, for scripting its answer.
    static std::string bundle_of(const PublishedSkill& skill) {
        return fmt::format("/api/v1/consumer/resources/{}/publications/{}/bundle",
                           skill.publication["resource_id"].get<std::string>(),
                           skill.publication["publication_id"].get<std::string>());
    }
};

TEST_F(Recovery, EveryRootIsWrittenAndReadBackAndOneReceiptIsQueued) {
    const auto skill = published_skill(1);
    serve_plan(skill, "open-code");
    const auto first = install(skill, dir / "a"), second = install(skill, dir / "b");
    const auto key = recover(skill, {first.string(), second.string()}, sha256_hex(skill.text));
    ASSERT_TRUE(key) << key.error().text();
    for (const auto& root : {first, second})
        EXPECT_EQ(testing::read_file(root / ".nimbrel-source/rev-1/SKILL.md"), skill.text) << root;
    const auto entries = outbox::pending_entries(path(), scope()).value();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, *key);
    EXPECT_EQ(entries[0].second.request.installation_id, enrollment->installation_id);
    // The two roots give two runtime readbacks within the single receipt.
    EXPECT_EQ(entries[0].second.request.runtime_files.size(), 2u);
}

// Roots are handled in the order given. The failure of the second does not roll back what was
// written under the first, and no receipt is queued for the half-finished installation.
TEST_F(Recovery, ARootThatFailsEndsTheCallAndEarlierRootsStayWritten) {
    const auto skill = published_skill(1);
    serve_plan(skill, "open-code");
    const auto first = install(skill, dir / "a"), second = dir / "b" / skill.id;
    // The directory exists but is empty, so the failure comes from the missing SKILL.md and not
    // from a missing root.
    fs::create_directories(second);
    const auto key = recover(skill, {first.string(), second.string()}, sha256_hex(skill.text));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text(), "installation readback failed: installed skill has no SKILL.md");
    EXPECT_EQ(testing::read_file(first / ".nimbrel-source/rev-1/SKILL.md"), skill.text);
    EXPECT_TRUE(fs::is_empty(second));
    EXPECT_TRUE(outbox::pending_entries(path(), scope()).value().empty());
}

TEST_F(Recovery, APlanOtherThanTheSignedPublicationWritesNothing) {
    const auto skill = published_skill(1);
    const auto root = install(skill, dir / "skills");
    struct Case {
        const char* name;
        nlohmann::json plan;
        std::string text;
    };
    // Each refused plan starts from the signed publication and departs from it in one point: the
    // generation, the host, or a SKILL.md text whose hash is not the one passed to recover.
    auto other_generation = testing::feedback_skill_plan(skill.publication, "open-code", skill.text);
    other_generation["generation"] = 2;
    auto other_host = testing::feedback_skill_plan(skill.publication, "hermes", skill.text);
    const Case cases[] = {
        {"generation", other_generation,
         "installation readback failed: installation plan does not match the manifest publication"},
        {"host", other_host, "installation readback failed: installation plan does not match the manifest publication"},
        {"unsigned SKILL.md",
         testing::feedback_skill_plan(skill.publication, "open-code", "---\nname: x\n---\nRun it.\n"),
         "installation readback failed: installation plan does not match the manifest publication"},
    };
    for (const auto& c : cases) {
        // The route stays open-code even for the hermes plan, so the request is answered and the
        // plan is refused for its content, not because nothing was found.
        routes.set_plan("res-01", "pub-01", "open-code", c.plan);
        const auto key = recover(skill, {root.string()}, sha256_hex(skill.text));
        ASSERT_FALSE(key) << c.name;
        EXPECT_EQ(key.error().text(), c.text) << c.name;
    }
    // With a matching plan served again, the empty list of roots is the only reason left for the
    // failure.
    serve_plan(skill, "open-code");
    EXPECT_EQ(recover(skill, {}, sha256_hex(skill.text)).error().text(),
              "installation readback failed: no installed root to read back");
    // Checked once after all four failures, so none of them may have left a file behind in the
    // root.
    EXPECT_FALSE(fs::exists(root / ".nimbrel-source"));
    EXPECT_FALSE(fs::exists(root / ".nimbrel-runtime.json"));
    EXPECT_TRUE(outbox::pending_entries(path(), scope()).value().empty());
}

TEST_F(Recovery, APassTriesTheFirstSixteenDueInstallationsInKeyOrder) {
    const auto skills = pending_skills(20);
    // Taken before the pass, because recovered installations drop out of the pending list.
    const auto keys = pending_keys();
    ASSERT_EQ(keys.size(), 20u);
    const auto done = pass(skills, std::chrono::seconds(30));
    EXPECT_EQ(done.recovered, 16u);
    // The four installations beyond the limit of sixteen are not counted as remaining, though they
    // stay pending in the outbox, as the keys from index 16 on show below.
    EXPECT_EQ(done.remaining, 0u);
    EXPECT_FALSE(done.error);
    EXPECT_EQ(bundle_requests(), 16u);
    EXPECT_EQ(pending_keys(), std::vector<std::string>(keys.begin() + 16, keys.end()));
    EXPECT_EQ(outbox::pending_entries(path(), scope()).value().size(), 16u);
}

TEST_F(Recovery, APlanFetchHangingPastTheDeadlineLeavesItAndTheRestRemaining) {
    const auto skills = pending_skills(3);
    const auto keys = pending_keys();
    // The second installation in key order hangs.
    const auto second = std::ranges::find_if(skills, [&](const PublishedSkill& skill) {
        return outbox_installations::pending_key(skill.ref(), ReceiptHost::OpenCode).value() == keys[1];
    });
    testing::Response hang;
    hang.fault = testing::Fault::Hang;
    routes.script(bundle_of(*second), std::move(hang));
    // The deadline has to leave time for the first installation to finish; the hanging fetch then
    // uses up the rest.
    const auto done = pass(skills, std::chrono::milliseconds(2500));
    EXPECT_EQ(done.recovered, 1u);
    // The hanging installation and the untried third one make two. Running out of time is not
    // reported as an error.
    EXPECT_EQ(done.remaining, 2u);
    EXPECT_FALSE(done.error);
    EXPECT_EQ(pending_keys(), std::vector<std::string>(keys.begin() + 1, keys.end()));
    // Tried ones wait for their back-off; the untried one is due still.
    const auto pending = outbox::pending_installations(path(), scope()).value();
    // The recovered installation is gone, so index 0 is now keys[1] and index 1 is keys[2]. The
    // attempt counts even though its fetch never finished.
    EXPECT_EQ(pending[0].second.attempts, 1u);
    EXPECT_EQ(pending[1].second.attempts, 0u);
}

TEST_F(Recovery, OneFailingInstallationIsWarnedOnceAndTheOthersComplete) {
    const auto skills = pending_skills(3);
    // The vector counts from 0 but published_skill from 1, so skills[1] is res-02 with pub-02.
    auto wrong = testing::feedback_skill_plan(skills[1].publication, "open-code", skills[1].text);
    wrong["generation"] = 9;
    routes.set_plan("res-02", "pub-02", "open-code", wrong);
    // The capture must exist before the pass starts, or its log events would be missed.
    const testing::LogCapture log;
    const auto done = pass(skills, std::chrono::seconds(30));
    EXPECT_EQ(done.recovered, 2u);
    EXPECT_EQ(done.remaining, 1u);
    ASSERT_TRUE(done.error);
    EXPECT_EQ(done.error->text(),
              "installation readback failed: installation plan does not match the manifest publication");
    const auto warned = log.with_message("installation evidence not recovered");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("host"), "open-code");
    EXPECT_EQ(warned[0].field("resource_id"), "res-02");
    const auto summary = log.with_message("installation evidence recovery pass");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].field("recovered"), "2");
    EXPECT_EQ(summary[0].field("remaining"), "1");
    // The failed installation stays pending, so a later pass can try it again.
    ASSERT_EQ(outbox::pending_installations(path(), scope()).value().size(), 1u);
    // The fixture's credential must not turn up in the value of any captured log field, on the
    // failing path as well as the successful one.
    for (const auto& event : log.events())
        for (const auto& [name, value] : event.fields) EXPECT_EQ(value.find(credential), std::string::npos) << name;
}

TEST_F(Recovery, OnlyDueStillPublishedInstallationsOfTheHostAreTried) {
    const auto skills = pending_skills(2);
    const auto other = published_skill(3);
    record(other, ReceiptHost::OpenCode, {install(other, dir / "skills").string()});  // not in the manifest
    const auto hermes = published_skill(4);
    record(hermes, ReceiptHost::Hermes, {install(hermes, dir / "hermes").string()});
    auto listed = skills;
    // The Hermes skill is put in the manifest, so it is skipped because of its host and not
    // because it is unpublished.
    listed.push_back(hermes);
    const auto done = pass(listed, std::chrono::seconds(30));
    EXPECT_EQ(done.recovered, 2u);
    EXPECT_EQ(bundle_requests(), 2u);
    // One waiting for its back-off is not due.
    const auto waiting = published_skill(5);
    serve_plan(waiting, "open-code");
    const auto key = record(waiting, ReceiptHost::OpenCode, {install(waiting, dir / "skills").string()});
    // Recording an attempt starts the back-off. The skill is published and its plan is served, so
    // the waiting time alone keeps it out of the next pass.
    ASSERT_TRUE(outbox_installations::record_attempt(path(), scope(), key));
    listed.push_back(waiting);
    EXPECT_EQ(pass(listed, std::chrono::seconds(30)).recovered, 0u);
    // The count runs over both passes, so staying at 2 shows that the second pass fetched no plan
    // at all.
    EXPECT_EQ(bundle_requests(), 2u);
}

}  // namespace
}  // namespace ostrel::feedback::sync
