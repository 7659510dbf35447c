// Shared pieces of the installation evidence tests: an enrolled device of the manifest's user
// against the test gateway, and published skills installed in folders under a temporary tree,
// each with the plan the gateway serves for it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "digest.hpp"
#include "feedback/enrol.hpp"
#include "feedback/outbox.hpp"
#include "feedback/outbox_installations.hpp"
#include "support/gateway_feedback_routes.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"
#include "sync/manifest.hpp"
#include "sync/manifest_fixture.hpp"
#include "sync/payload_edit.hpp"

namespace ostrel::feedback::evidence_testing {

namespace fs = std::filesystem;

// The manifest fixture's user: the device enrols as this consumer.
inline constexpr std::string_view kEvidenceConsumer = "user-7f3c";

// One published skill of the test manifest.
struct PublishedSkill {
    std::string id;
    nlohmann::json publication;
    std::string text;  // the composed SKILL.md

    ostrel::sync::manifest::ManagedPublicationRef ref() const {
        return json::read<ostrel::sync::manifest::ManagedPublicationRef>(json::Value::parse(publication.dump()))
            .value();
    }
};

inline PublishedSkill published_skill(int n, int generation = 1) {
    const auto id = fmt::format("skill-{:02}", n);
    return PublishedSkill{id,
                          {{"publication_id", fmt::format("pub-{:02}", n)},
                           {"resource_id", fmt::format("res-{:02}", n)},
                           {"revision_id", "rev-1"},
                           {"generation", generation},
                           {"bundle_digest", sha256_hex(fmt::format("bundle {}", n))}},
                          fmt::format("---\nname: {}\ndescription: Skill {}\n---\nDo step {}.\n", id, n, n)};
}

// A manifest "skills" entry publishing `publication` to `hosts`: its SKILL.md composes to `text`
// from `instructions`, its name is its id.
inline nlohmann::json published_skill_entry(const std::string& id, const nlohmann::json& publication,
                                            std::string_view text, std::string_view instructions,
                                            const std::vector<std::string>& hosts) {
    return {{"publication", publication},
            {"id", id},
            {"name", id},
            {"description", "Published skill"},
            {"file_path", fmt::format("skills/{}/SKILL.md", id)},
            {"sha256", sha256_hex(text)},
            {"instructions", instructions},
            {"hosts", hosts}};
}

class EvidenceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        gateway.start();
        credential = routes.issue_credential("canary-evidence-credential", "device-8", std::string(kEvidenceConsumer));
        enrollment = enrol::Enrollment::create(gateway.base_url(), identifiers::DeviceId::parse("device-8").value(),
                                               identifiers::UserId::parse(kEvidenceConsumer).value(), credential)
                         .value();
    }

    fs::path folder() const { return feedback_root; }
    outbox::OutboxScope scope() const { return outbox::OutboxScope::from_enrollment(*enrollment); }
    fs::path path() const { return outbox::outbox_path(folder(), scope()); }
    void enrol_device() const { ASSERT_TRUE(enrol::write_enrollment(*enrollment, folder())); }

    // The skill folder of `skill` under `base`, holding its SKILL.md.
    fs::path install(const PublishedSkill& skill, const fs::path& base) const {
        const auto root = base / skill.id;
        fs::create_directories(root);
        testing::write_file(root / "SKILL.md", skill.text);
        return root;
    }
    // The gateway's plan for `skill` on `host` (its JSON text).
    void serve_plan(const PublishedSkill& skill, std::string_view host) {
        routes.set_plan(skill.publication["resource_id"], skill.publication["publication_id"], std::string(host),
                        testing::feedback_skill_plan(skill.publication, host, skill.text));
    }
    // The manifest publishing `skills` to `hosts` (host ids), with those hosts enabled.
    using Manifest = ostrel::sync::manifest::SignedManifest;
    static std::shared_ptr<const Manifest> manifest_of(const std::vector<PublishedSkill>& skills,
                                                       const std::vector<std::string>& hosts) {
        auto entries = nlohmann::json::array();
        for (const auto& skill : skills)
            entries.push_back(published_skill_entry(skill.id, skill.publication, skill.text, skill.text, hosts));
        const auto changes = nlohmann::json{{"skills", entries}, {"enabled_hosts", hosts}};
        return std::make_shared<const Manifest>(
            testing::parsed_payload(testing::edited_payload(json::Value::parse(changes.dump()))));
    }
    // Records `skill` pending for `host` with `roots`; its key.
    std::string record(const PublishedSkill& skill, ReceiptHost host, std::vector<std::string> roots) const {
        return outbox_installations::record_pending(
                   path(), scope(),
                   outbox_installations::PendingInstallation::make(skill.ref(), host, std::move(roots)))
            .value();
    }
    std::vector<std::string> pending_keys() const {
        std::vector<std::string> keys;
        const auto listed = outbox::pending_installations(path(), scope()).value();
        for (const auto& [key, installation] : listed) keys.push_back(key);
        return keys;
    }
    std::size_t bundle_requests() const {
        std::size_t count = 0;
        for (const auto& request : routes.received()) count += request.method == "GET" ? 1 : 0;
        return count;
    }

    testing::TempDir dir;
    // Where the device record and the outbox live.
    fs::path feedback_root = dir / "feedback";
    testing::TestGateway gateway;
    testing::FeedbackRoutes routes{gateway};
    testing::AsyncRuntime runtime;
    std::string credential;
    std::optional<enrol::Enrollment> enrollment;
};

}  // namespace ostrel::feedback::evidence_testing
