// The evidence step of one host against the test gateway under a scratch HOME: which skills it
// records, where it finds them installed, and how its recovery and delivery passes end.
#include "feedback_capture/capture.hpp"

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "feedback/evidence_fixture.hpp"
#include "integration/codex/managed_resources.hpp"
#include "integration/hermes/managed_resources.hpp"
#include "integration/opencode/paths.hpp"
#include "support/scratch_home.hpp"

namespace ostrel::feedback_capture {
namespace {

namespace fs = std::filesystem;
using namespace feedback::evidence_testing;
using feedback::ReceiptHost;

// Runs capture_host for one host at a time and checks the returned outcome together with the
// traces it leaves: the outbox entries, the pending installations and the gateway's request log. A
// complete run needs an enrolled device, a plan served by the gateway and a skill installed where
// the host keeps it; the tests leave out or spoil one of these to reach a given failure. The paths
// come from an environment built over the scratch tree, so installing and reading back work on the
// same folders.
class CaptureHost : public EvidenceFixture {
protected:
    void SetUp() override {
        EvidenceFixture::SetUp();
        auto variables = testing::scratch_home(dir / "tree");
        env = platform::Environment({variables.begin(), variables.end()});
        // Derived from `env`, so it has to come after the scratch variables are in place.
        feedback_root = feedback::feedback_dir(env).value();
    }

    fs::path opencode_skills() const { return integration::opencode::skills_dir(env); }

    CaptureInputs inputs_for(models::HostKind host, const std::vector<PublishedSkill>& skills,
                             const std::vector<std::string>& hosts) {
        CaptureInputs inputs;
        inputs.host = host;
        // `hosts` are the ids the manifest publishes the skills for, while `host` is the one being
        // captured. They are separate parameters so that a test can make them disagree.
        inputs.manifest = manifest_of(skills, hosts);
        inputs.gateway = gateway.base_url();
        inputs.env = env;
        inputs.blocking = runtime.blocking_executor();
        return inputs;
    }
    std::expected<CaptureOutcome, feedback::FeedbackError> capture(CaptureInputs inputs) {
        return runtime.run(capture_host(std::move(inputs)));
    }
    std::size_t receipts_posted() const { return gateway.requests_to(testing::kFeedbackReceiptsPath).size(); }

    platform::Environment env;
};

TEST_F(CaptureHost, AnInstalledSkillIsRecordedReadBackAndDeliveredFullyVerified) {
    enrol_device();
    const auto skill = published_skill(1);
    serve_plan(skill, "open-code");
    const auto root = install(skill, opencode_skills());
    const auto outcome = capture(inputs_for(models::HostKind::OpenCode, {skill}, {"opencode"}));
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(*outcome, (CaptureOutcome{1, 0, false}));
    // An acknowledged entry is still returned by pending_entries, so the check looks at the
    // delivery state of the entry and does not expect an empty list. The pending installations, in
    // contrast, are cleared once the evidence is recorded.
    const auto entries = feedback::outbox::pending_entries(path(), scope()).value();
    ASSERT_EQ(entries.size(), 1u);
    const auto* acknowledged = entries[0].second.delivery.acknowledged();
    ASSERT_NE(acknowledged, nullptr);
    EXPECT_TRUE(acknowledged->fully_verified);
    EXPECT_TRUE(pending_keys().empty());
    EXPECT_EQ(testing::read_file(root / ".nimbrel-source/rev-1/SKILL.md"), skill.text);

    // Acknowledged: the next sync records and fetches nothing for it.
    const auto requests = routes.received().size();
    EXPECT_EQ(capture(inputs_for(models::HostKind::OpenCode, {skill}, {"opencode"})).value(), (CaptureOutcome{}));
    EXPECT_EQ(routes.received().size(), requests);
    EXPECT_TRUE(pending_keys().empty());
}

TEST_F(CaptureHost, WithoutAPublishedSkillForTheHostNothingIsRead) {
    // A device record that cannot be read would fail any step that reads it.
    fs::create_directories(folder() / "device.json");
    const auto skill = published_skill(1);
    // The first call has a skill, but one published for Hermes; the second publishes for OpenCode
    // but has no skills. Both end with the default outcome instead of an error.
    EXPECT_EQ(capture(inputs_for(models::HostKind::OpenCode, {skill}, {"hermes"})).value(), (CaptureOutcome{}));
    EXPECT_EQ(capture(inputs_for(models::HostKind::OpenCode, {}, {"opencode"})).value(), (CaptureOutcome{}));
    EXPECT_TRUE(routes.received().empty());
}

TEST_F(CaptureHost, TheDeviceRecordMustBeTheManifestUsers) {
    const auto skill = published_skill(1);
    install(skill, opencode_skills());
    // There is no enrolment yet, so the step stops with the enrolment error even though the skill
    // is installed.
    EXPECT_EQ(capture(inputs_for(models::HostKind::OpenCode, {skill}, {"opencode"})).error().text(),
              "device enrollment is required");
    const auto stranger = routes.issue_credential("canary-stranger", "device-9", "user-else");
    // The record is well formed and names this gateway with a credential it issued, so what is
    // left to refuse is the user, who is not the manifest's.
    ASSERT_TRUE(feedback::enrol::write_enrollment(
        feedback::enrol::Enrollment::create(gateway.base_url(), identifiers::DeviceId::parse("device-9").value(),
                                            identifiers::UserId::parse("user-else").value(), stranger)
            .value(),
        folder()));
    EXPECT_EQ(capture(inputs_for(models::HostKind::OpenCode, {skill}, {"opencode"})).error().text(),
              "feedback belongs to a different gateway or device");
    EXPECT_TRUE(routes.received().empty());
}

TEST_F(CaptureHost, AFailedRecoveryEndsTheStepWithoutADeliveryPass) {
    enrol_device();
    const std::vector skills{published_skill(1), published_skill(2), published_skill(3)};
    for (const auto& skill : skills) {
        serve_plan(skill, "open-code");
        install(skill, opencode_skills());
    }
    // The digest is changed after the plan is built, so the plan no longer agrees with the
    // publication in the manifest. set_plan then replaces the good plan served for this skill in
    // the loop above.
    auto wrong = testing::feedback_skill_plan(skills[1].publication, "open-code", skills[1].text);
    wrong["bundle_digest"] = sha256_hex("another bundle");
    routes.set_plan("res-02", "pub-02", "open-code", wrong);
    const auto outcome = capture(inputs_for(models::HostKind::OpenCode, skills, {"opencode"}));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(),
              "installation readback failed: installation plan does not match the manifest publication");
    EXPECT_EQ(receipts_posted(), 0u);
    // The failure of one skill does not undo the others: two of the three are recorded, and the
    // one with the wrong plan remains as a pending installation. The recorded two are not posted
    // either, because the error ends the step before delivery.
    EXPECT_EQ(feedback::outbox::pending_entries(path(), scope()).value().size(), 2u);
    EXPECT_EQ(pending_keys().size(), 1u);
}

TEST_F(CaptureHost, ADeliveryPastItsBoundIsReportedAsTimedOut) {
    enrol_device();
    const auto skill = published_skill(1);
    serve_plan(skill, "open-code");
    install(skill, opencode_skills());
    testing::Response hang;
    hang.fault = testing::Fault::Hang;
    routes.script(std::string(testing::kFeedbackReceiptsPath), std::move(hang));
    auto inputs = inputs_for(models::HostKind::OpenCode, {skill}, {"opencode"});
    // The receipt route hangs, so this bound is what ends the delivery pass.
    inputs.delivery.bound = std::chrono::milliseconds(300);
    // Recording finished before delivery began, so the skill still counts, and the timeout is
    // reported inside a successful outcome, not as an error.
    EXPECT_EQ(capture(std::move(inputs)).value(), (CaptureOutcome{1, 0, true}));
}

TEST_F(CaptureHost, SkillFoldersByHost) {
    const auto skill = published_skill(1);
    enrol_device();
    struct Case {
        models::HostKind host;
        std::string host_id;
        std::string text;  // the step's error, empty for none
    };
    // OpenCode's folder is there without its SKILL.md; Claude Desktop has no Cowork session here.
    fs::create_directories(opencode_skills() / skill.id);
    // Nothing is installed for Hermes at this point, yet it gives the same text as OpenCode's
    // folder without a SKILL.md. The cases must run before the installs further down, which would
    // change the Hermes result.
    const Case cases[] = {
        {models::HostKind::OpenCode, "opencode", "installation readback failed: installed skill has no SKILL.md"},
        {models::HostKind::ClaudeDesktop, "claude-desktop", "host installation is unavailable for readback"},
        {models::HostKind::Hermes, "hermes", "installation readback failed: installed skill has no SKILL.md"},
    };
    for (const auto& c : cases) {
        const auto outcome = capture(inputs_for(c.host, {skill}, {c.host_id}));
        ASSERT_FALSE(outcome) << c.host_id;
        EXPECT_EQ(outcome.error().text(), c.text) << c.host_id;
    }

    auto inputs = inputs_for(models::HostKind::Hermes, {skill}, {"hermes"});
    const auto hermes = install(skill, integration::hermes::managed_resources::skills_dir(env));
    EXPECT_EQ(skill_roots(inputs, inputs.manifest->skills[0]).value(), std::vector<std::string>{hermes.string()});

    inputs = inputs_for(models::HostKind::Codex, {skill}, {"codex"});
    // The cache folder is named by a digest over the manifest's skills, so it must be computed
    // from the same inputs that skill_roots is given below.
    const auto digest = integration::codex::managed_resources::skills_digest(*inputs.manifest, inputs.endpoint).value();
    const auto managed = install(skill, integration::codex::managed_resources::managed_plugins_dir(env) / "skills");
    const auto cached =
        install(skill, integration::codex::managed_resources::plugin_cache_dir(env) / digest / "skills");
    // Codex can hold the skill in two places. Both are returned, and the vector comparison fixes
    // their order: the managed folder first, then the plugin cache.
    EXPECT_EQ(skill_roots(inputs, inputs.manifest->skills[0]).value(),
              (std::vector<std::string>{managed.string(), cached.string()}));

    // OpenCode's folder is the slug of the id.
    auto entry = inputs_for(models::HostKind::OpenCode, {skill}, {"opencode"}).manifest->skills[0];
    // The id is replaced on a copy of the entry. "Skill_01" is looked up as "skill-01": lower
    // case, with the underscore turned into a hyphen.
    entry.id = identifiers::SkillId::parse("Skill_01").value();
    inputs = inputs_for(models::HostKind::OpenCode, {skill}, {"opencode"});
    testing::write_file(opencode_skills() / "skill-01" / "SKILL.md", skill.text);
    EXPECT_EQ(skill_roots(inputs, entry).value(), std::vector<std::string>{(opencode_skills() / "skill-01").string()});
    // These ids parse as a SkillId, so it is skill_roots that must refuse them before joining a
    // path. "a.b" has no separator and could not climb, but is refused as well.
    for (const auto* unsafe : {"../escape", "a/b", "a.b"}) {
        entry.id = identifiers::SkillId::parse(unsafe).value();
        EXPECT_EQ(skill_roots(inputs, entry).error().text(),
                  "installation readback failed: skill id is not a safe path segment")
            << unsafe;
    }
}

}  // namespace
}  // namespace ostrel::feedback_capture
