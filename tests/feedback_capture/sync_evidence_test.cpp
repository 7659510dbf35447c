// The built executable under a scratch HOME, signed in and enrolled against the test gateway:
// `sync` installs one published skill for OpenCode and one for Hermes and proves both to the
// gateway; a sync killed while it writes the plan's files leaves every file whole, and the next
// one completes the evidence.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brand.hpp"
#include "brand_record.hpp"
#include "cli/command_process.hpp"
#include "digest.hpp"
#include "feedback/evidence_fixture.hpp"
#include "feedback/enrol.hpp"
#include "feedback/outbox.hpp"
#include "rfc3339.hpp"
#include "support/gateway_feedback_routes.hpp"
#include "support/gateway_manifest_routes.hpp"
#include "sync/manifest_fixture.hpp"

namespace ostrel::feedback_capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kSyncEvidenceConsumer = "user-evidence";

// One skill as the manifest publishes it. Its name is its id and its folder name on every host,
// so each host composes the same SKILL.md: `text`, whose digest the manifest signs.
struct SyncSkill {
    std::string id;
    std::string host_id;
    nlohmann::json publication;
    std::string body;
    std::string text;
};

SyncSkill sync_skill(std::string id, std::string host_id, int generation) {
    auto body = fmt::format("Follow the {} steps of generation {}.\n", id, generation);
    auto text = fmt::format("---\nname: {}\ndescription: Published skill\n---\n\n{}", id, body);
    nlohmann::json publication{{"publication_id", fmt::format("pub-{}-{}", id, generation)},
                               {"resource_id", "res-" + id},
                               {"revision_id", fmt::format("rev-{}", generation)},
                               {"generation", generation},
                               {"bundle_digest", sha256_hex(text)}};
    return SyncSkill{std::move(id), std::move(host_id), std::move(publication), std::move(body), std::move(text)};
}

class SyncEvidence : public testing::CommandProcess {
protected:
    void SetUp() override {
        CommandProcess::SetUp();
        manifest.install(gateway);
        tree[brand::env_var("ORG_PLUGINS_SYSTEM", app::brand_record)] = (dir / "org-plugins").string();
        tree[brand::env_var("PAT", app::brand_record)] = account.pat;
        fs::create_directories(dir / "org-plugins");
        write_config(fmt::format("\n[sync]\n\n[sync.trust]\ngateway = \"{}\"\nkey = \"{}\"\nsource = \"operator\"\n",
                                 gateway.base_url(), manifest.public_key()));
        // Both host apps count as installed: OpenCode on PATH, Hermes at its usual place.
        const auto bin = dir / "bin";
        fs::create_directories(bin);
        testing::write_file(bin / "opencode", "#!/bin/sh\necho 1.0.0\n");
        fs::permissions(bin / "opencode", fs::perms::owner_all);
        tree["PATH"] = bin.string() + ":/usr/bin:/bin";
        const auto hermes = home() / ".local/bin/hermes";
        fs::create_directories(hermes.parent_path());
        testing::write_file(hermes, "#!/bin/sh\n");
        fs::permissions(hermes, fs::perms::owner_all);

        credential = routes.issue_credential("canary-sync-evidence", "device-e", std::string(kSyncEvidenceConsumer));
        testing::write_file(dir / "device-token", credential);
        const auto enrolled = run({"device-enroll", "--token-file", (dir / "device-token").string()});
        ASSERT_EQ(enrolled.code, 0) << enrolled.err;
    }

    fs::path home() const { return fs::path(tree.at("HOME")); }
    fs::path state() const { return dir / "state" / std::string(app::brand_record.brand_dir); }
    fs::path skill_root(const SyncSkill& skill) const {
        return skill.host_id == "opencode" ? dir / "config/opencode/skills" / skill.id
                                           : home() / ".hermes/skills" / skill.id;
    }

    // Publishes `skills` as the `serial`th manifest and serves each one's plan with `extra`.
    void publish(const std::vector<SyncSkill>& skills, int serial,
                 const std::vector<std::pair<std::string, std::string>>& extra = {}) {
        auto payload = nlohmann::json::parse(testing::kManifestPayload);
        for (const auto* key : {"plugins", "skills", "hooks", "agents", "rules", "marketplaces"})
            payload[key] = nlohmann::json::array();
        payload["user_id"] = kSyncEvidenceConsumer;
        payload["enabled_hosts"] = {"opencode", "hermes"};
        for (const auto& skill : skills) {
            payload["skills"].push_back(feedback::evidence_testing::published_skill_entry(
                skill.id, skill.publication, skill.text, skill.body, {skill.host_id}));
            const auto host = skill.host_id == "opencode" ? "open-code" : "hermes";
            routes.set_plan(skill.publication["resource_id"], skill.publication["publication_id"], host,
                            testing::feedback_skill_plan(skill.publication, host, skill.text, extra));
        }
        const auto now = rfc3339::format(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
        payload["manifest_version"] = fmt::format("{}-{:08}", now, serial);
        payload["issued_at"] = now;
        payload["not_before"] = now;
        manifest.set_manifest(payload.dump(2), fmt::format("\"v{}\"", serial));
    }

    feedback::outbox::State outbox() const {
        const auto folder = state() / "metadata" / "feedback";
        const auto record = feedback::enrol::read_enrollment(folder, gateway.base_url()).value();
        const auto scope = feedback::outbox::OutboxScope::from_enrollment(record);
        return feedback::outbox::snapshot(feedback::outbox::outbox_path(folder, scope), scope).value();
    }

    // A killed attempt pushes the installation's next attempt back; the next round should not
    // wait for it.
    void make_due() const {
        const auto folder = state() / "metadata" / "feedback";
        const auto record = feedback::enrol::read_enrollment(folder, gateway.base_url()).value();
        const auto scope = feedback::outbox::OutboxScope::from_enrollment(record);
        ASSERT_TRUE(feedback::outbox::update(
            feedback::outbox::outbox_path(folder, scope), scope,
            [](feedback::outbox::State& state) -> std::expected<void, feedback::FeedbackError> {
                for (auto& [key, pending] : state.pending_installations)
                    pending.next_attempt = std::chrono::system_clock::now() - 1s;
                return {};
            }));
    }

    // Output and files other than the private feedback folder never show the device credential.
    void expect_no_credential(const Outcome& outcome) const {
        EXPECT_EQ(outcome.out.find(credential), std::string::npos);
        EXPECT_EQ(outcome.err.find(credential), std::string::npos);
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            if (!entry.is_regular_file() || entry.path().parent_path().filename() == "feedback" ||
                entry.path().filename() == "device-token")
                continue;
            EXPECT_EQ(testing::read_file(entry.path()).find(credential), std::string::npos) << entry.path();
        }
    }

    testing::ManifestRoutes manifest;
    testing::FeedbackRoutes routes{gateway};
    std::string credential;
};

TEST_F(SyncEvidence, ASyncProvesEachHostsSkillToTheGateway) {
    const std::vector skills{sync_skill("lint-rules", "opencode", 1), sync_skill("triage", "hermes", 1)};
    publish(skills, 1);
    const auto synced = run({"sync"});
    EXPECT_EQ(synced.code, 0) << synced.err << synced.out;
    EXPECT_EQ(synced.out.find("Installation evidence unacknowledged"), std::string::npos) << synced.out;
    expect_no_credential(synced);
    for (const auto& skill : skills)
        EXPECT_EQ(testing::read_file(skill_root(skill) / ".nimbrel-source" /
                                     skill.publication["revision_id"].get<std::string>() / "SKILL.md"),
                  skill.text)
            << skill.id;

    const auto status = run({"feedback-status"});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_NE(status.out.find("installation receipts: 2 acknowledged, 0 unacknowledged, 2 fully verified"),
              std::string::npos)
        << status.out;
    // One receipt per host, with the files the gateway planned. The hosts' delivery passes run
    // side by side over one outbox, so a receipt may be posted again, unchanged.
    std::map<std::string, std::set<std::string>> bodies;
    for (const auto& receipt : gateway.requests_to(testing::kFeedbackReceiptsPath)) {
        const auto body = nlohmann::json::parse(receipt.body);
        bodies[body["host"].get<std::string>()].insert(receipt.body);
        EXPECT_EQ(body["runtime_files"].size(), 2u);
        EXPECT_EQ(body["files"][0]["path"], "SKILL.md");
    }
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies["hermes"].size(), 1u);
    EXPECT_EQ(bodies["open-code"].size(), 1u);
}

// Kill safety: the plan of generation 2 replaces generation 1's runtime files while `sync` is
// killed at random moments; every file holds one generation's bytes, the sidecar lists what was
// written, and a later sync completes the evidence.
TEST_F(SyncEvidence, ASyncKilledWhileWritingThePlanLeavesWholeFiles) {
    std::vector<std::pair<std::string, std::string>> first_files, second_files;
    for (int n = 0; n < 40; ++n) {
        first_files.emplace_back(fmt::format("tools/t{:02}.py", n), fmt::format("generation 1 tool {}\n", n));
        second_files.emplace_back(fmt::format("tools/t{:02}.py", n),
                                  fmt::format("generation 2 tool {}\n{}", n, std::string(20'000, 'x')));
    }
    const auto first = sync_skill("lint-rules", "opencode", 1);
    publish({first}, 1, first_files);
    ASSERT_EQ(run({"sync"}).code, 0);
    const auto root = skill_root(first);

    const auto second = sync_skill("lint-rules", "opencode", 2);
    publish({second}, 2, second_files);
    std::mt19937 random(20261218);
    for (int round = 0; round < 6; ++round) {
        // The plan arrives after 300 ms; the kill falls before, in, or after its writing.
        testing::Response slow = testing::Response::json(
            200, testing::feedback_skill_plan(second.publication, "open-code", second.text, second_files));
        slow.delay = 300ms;
        routes.script(fmt::format("/api/v1/consumer/resources/res-lint-rules/publications/{}/bundle",
                                  second.publication["publication_id"].get<std::string>()),
                      std::move(slow));
        {
            testing::ChildProcess child(command({"sync"}), (dir / "killed.err").string(), (dir / "killed.out").string(),
                                        "/dev/null", environment());
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(200, 1500)(random)));
            child.signal(SIGKILL);
            ASSERT_TRUE(child.wait(10s));
        }
        for (std::size_t n = 0; n < second_files.size(); ++n) {
            const auto path = root / second_files[n].first;
            if (!fs::exists(path)) continue;
            const auto bytes = testing::read_file(path);
            EXPECT_TRUE(bytes == first_files[n].second || bytes == second_files[n].second)
                << path << " round " << round;
        }
        // Nothing the plans wrote is left unlisted, so no later plan finds it foreign.
        const auto sidecar = nlohmann::json::parse(testing::read_file(root / ".nimbrel-runtime.json"));
        ASSERT_TRUE(sidecar.is_array());
        for (const auto& [path, bytes] : second_files) {
            const bool listed = std::find(sidecar.begin(), sidecar.end(), nlohmann::json(path)) != sidecar.end();
            EXPECT_TRUE(listed || !fs::exists(root / path)) << path;
        }
        make_due();
    }
    const auto finished = run({"sync"});
    EXPECT_EQ(finished.code, 0) << finished.err << finished.out;
    for (const auto& [path, bytes] : second_files) EXPECT_EQ(testing::read_file(root / path), bytes) << path;
    const auto state = outbox();
    EXPECT_TRUE(state.pending_installations.empty());
    bool acknowledged = false;
    for (const auto& [key, entry] : state.entries)
        acknowledged = acknowledged || (entry.request.generation == 2 && entry.delivery.acknowledged() &&
                                        entry.delivery.acknowledged()->fully_verified);
    EXPECT_TRUE(acknowledged) << finished.out;
}

}  // namespace
}  // namespace ostrel::feedback_capture
