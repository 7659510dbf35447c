/*
 * Records which published skills are installed for one host app, then has them confirmed and
 * reported. capture_host picks the skills and runs three stages in order: recording on the
 * blocking pool, recovery of pending installations, and delivery of receipts. Recording uses
 * skill_roots to find the installed folders and yields the enrolment, outbox path and scope that
 * the later two stages share. An error in one stage stops those after it, while a delivery that
 * runs out of time still gives a normal outcome.
 */
#include "feedback_capture/capture.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "feedback/enrol.hpp"
#include "feedback/outbox.hpp"
#include "feedback/outbox_installations.hpp"
#include "integration/claude_code_cli.hpp"
#include "integration/claude_code_cli/marketplace.hpp"
#include "integration/codex/managed_resources.hpp"
#include "integration/cowork_plugins/session.hpp"
#include "integration/hermes/managed_resources.hpp"
#include "integration/managed_skills.hpp"
#include "integration/opencode/paths.hpp"
#include "json/try.hpp"
#include "tasks/blocking.hpp"
#include "tasks/time_limit.hpp"

namespace ostrel::feedback_capture {

namespace fs = std::filesystem;
using feedback::FeedbackError;
using ReadbackError = sync::apply::evidence::ReadbackError;

namespace {

// The result is dereferenced without a test, so each HostKind must have a receipt host for its id.
// Add that mapping before adding a kind.
feedback::ReceiptHost capture_receipt_host(models::HostKind kind) {
    return *feedback::host_family_of(models::host_kind::id(kind));
}

// An empty host list means the skill is for every host. Otherwise ids are compared by receipt
// host, so different ids that map to the same one match, and an id that maps to none matches
// nothing.
bool capture_targets_host(const sync::manifest::SkillEntry& skill, feedback::ReceiptHost host) {
    return skill.hosts.empty() || std::ranges::any_of(skill.hosts, [&](const std::string& id) {
               return feedback::host_family_of(id) == host;
           });
}

bool carries_plugin(const sync::manifest::SkillEntry& skill, std::string_view plugin) {
    return std::ranges::any_of(skill.plugins, [&](const auto& id) { return id.str() == plugin; });
}

// Where the evidence step keeps its outbox, and for whom.
struct CaptureAddress {
    feedback::enrol::Enrollment enrollment;
    fs::path path;
    feedback::outbox::OutboxScope scope;
};

// Steps 2 to 5 of the evidence step: the device record, then every selected skill recorded.
std::expected<CaptureAddress, FeedbackError> record_selected(
    const CaptureInputs& inputs, const std::vector<const sync::manifest::SkillEntry*>& selected) {
    const auto folder = TRY(feedback::feedback_dir(inputs.env));
    auto enrollment = TRY(feedback::enrol::read_enrollment(folder, inputs.gateway));
    // Compared before the outbox is used, so that one user's installations are not recorded under
    // a device enrolled for another.
    if (enrollment.consumer_id != inputs.manifest->user_id)
        return std::unexpected(FeedbackError{FeedbackError::ScopeMismatch{}});
    auto scope = feedback::outbox::OutboxScope::from_enrollment(enrollment);
    auto path = feedback::outbox::outbox_path(folder, scope);
    const auto host = capture_receipt_host(inputs.host);
    for (const auto* skill : selected) {
        // An acknowledged publication is skipped before its folders are looked up, so it causes no
        // error here even if it has since been removed. The publication is dereferenced freely
        // because capture_host selects only skills that have one.
        if (TRY(feedback::outbox_installations::is_acknowledged(path, scope, host, *skill->publication))) continue;
        auto roots = TRY(skill_roots(inputs, *skill));
        // No roots means that the host app gave no place to look, for example because it is not
        // installed. The step ends here, but skills earlier in the loop have already been
        // recorded.
        if (roots.empty()) return std::unexpected(FeedbackError{FeedbackError::InstallationUnavailable{}});
        TRY(feedback::outbox_installations::record_pending(
            path, scope,
            feedback::outbox_installations::PendingInstallation::make(*skill->publication, host, std::move(roots))));
    }
    return CaptureAddress{std::move(enrollment), std::move(path), std::move(scope)};
}

}  // namespace

// Works in two phases: the switch collects the folders where the host should hold the skill, then
// the loop at the end checks each one. An empty list is a valid result, which record_selected
// turns into an error.
std::expected<std::vector<std::string>, FeedbackError> skill_roots(const CaptureInputs& inputs,
                                                                   const sync::manifest::SkillEntry& skill) {
    const auto& id = skill.id.str();
    // The id becomes a folder name in the paths below, so it is checked before any path is built.
    if (!integration::managed_skills::is_safe_skill_id(id))
        return std::unexpected(FeedbackError{FeedbackError::Readback{{ReadbackError::UnsafeSkillId{}}}});
    // Turns "code_review" into "code-review". Only the two Claude cases use this name; the others
    // build theirs from the unchanged id.
    auto folder = id;
    std::ranges::replace(folder, '_', '-');
    std::vector<fs::path> candidates;
    switch (inputs.host) {
    case models::HostKind::ClaudeCode: {
        namespace code = integration::claude_code_cli;
        const auto plugins = code::plugins_dir(inputs.env);
        if (!code::is_installed(inputs.env) || !plugins) break;
        for (const auto& marketplace : inputs.claude_code) {
            // A marketplace with an unsafe name is passed over, not reported, since its name would
            // become part of a path.
            if (!code::marketplace::is_safe_marketplace_id(marketplace.name)) continue;
            for (const auto& plugin : marketplace.plugins)
                if (carries_plugin(skill, plugin))
                    candidates.push_back(code::plugin_cache_dir(*plugins, marketplace.name, plugin) / "skills" /
                                         folder);
        }
        break;
    }
    case models::HostKind::ClaudeDesktop: {
        const auto session = integration::cowork_plugins::session_dir(inputs.env);
        if (!session) return std::unexpected(FeedbackError{FeedbackError::Storage{session.error().text()}});
        // The session lookup has two levels: a failed lookup is an error, while a successful one
        // without a session leaves the list empty.
        if (!*session || !inputs.claude_desktop_plugins) break;
        for (const auto& plugin : skill.plugins)
            candidates.push_back(*inputs.claude_desktop_plugins / plugin.str() / "skills" / folder);
        break;
    }
    case models::HostKind::Codex:
    case models::HostKind::CodexCli: {
        namespace codex = integration::codex::managed_resources;
        // The digest names the cache folder and depends on both the manifest and the endpoint, so
        // a change in either can point to a different folder.
        const auto digest = codex::skills_digest(*inputs.manifest, inputs.endpoint);
        if (!digest) return std::unexpected(FeedbackError{FeedbackError::Storage{digest.error().text()}});
        candidates.push_back(codex::managed_plugins_dir(inputs.env) / "skills" / id);
        candidates.push_back(codex::plugin_cache_dir(inputs.env) / *digest / "skills" / id);
        break;
    }
    case models::HostKind::OpenCode:
    case models::HostKind::OpenCodeCli:
        candidates.push_back(integration::opencode::skills_dir(inputs.env) / integration::managed_skills::slugify(id));
        break;
    case models::HostKind::Hermes:
        candidates.push_back(integration::hermes::managed_resources::skills_dir(inputs.env) / id);
        break;
    }
    std::vector<std::string> roots;
    // All or nothing: one candidate without a regular "SKILL.md" fails the whole skill, even if
    // the others are complete. For Codex this means that both the managed folder and the cache
    // must hold it.
    for (const auto& candidate : candidates) {
        struct stat st {};
        if (::stat((candidate / "SKILL.md").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return std::unexpected(FeedbackError{FeedbackError::Readback{{ReadbackError::MissingSkillFile{}}}});
        roots.push_back(candidate.string());
    }
    return roots;
}

// `inputs` is taken by value so that it lives in the coroutine across each wait. The pointers in
// `selected` lead into the manifest, which the shared pointer in `inputs` keeps alive.
boost::asio::awaitable<std::expected<CaptureOutcome, FeedbackError>> capture_host(CaptureInputs inputs) {
    const auto host = capture_receipt_host(inputs.host);
    std::vector<const sync::manifest::SkillEntry*> selected;
    for (const auto& skill : inputs.manifest->skills)
        if (skill.publication && capture_targets_host(skill, host)) selected.push_back(&skill);
    if (selected.empty()) co_return CaptureOutcome{};

    // Wrapped: the pool hands results over through a default-constructed value.
    auto recording = tasks::run_blocking(
        inputs.blocking, [&inputs, &selected] { return std::optional{record_selected(inputs, selected)}; });
    // The task on the pool refers to `inputs` and `selected` by reference, so both must stay in
    // place and unchanged until this wait ends.
    auto recorded = co_await std::move(recording);
    auto address = std::move(*recorded);
    if (!address) co_return std::unexpected(std::move(address).error());

    auto recovering = feedback::sync::recover_pending(inputs.manifest, host, address->enrollment, address->path,
                                                      address->scope, inputs.blocking, inputs.recovery);
    auto pass = co_await std::move(recovering);
    if (!pass) co_return std::unexpected(std::move(pass).error());
    // A pass can complete and still carry an error from one of its installations. Either kind ends
    // the step before delivery starts, and the recovered count is then not returned.
    if (pass->error) co_return std::unexpected(std::move(*pass->error));

    // Last use of the address: its parts and the transport are moved out here and must not be read
    // afterwards.
    auto delivering = feedback::sync::deliver_receipts(std::move(address->enrollment), std::move(address->path),
                                                       std::move(address->scope), inputs.blocking,
                                                       std::move(inputs.delivery.transport));
    auto bounded = tasks::within(inputs.delivery.bound, std::move(delivering));
    auto delivered = co_await std::move(bounded);
    // The outer result is empty when the time limit struck, and the inner one holds the delivery's
    // own error. On a timeout the counts from the recovery pass are still returned, as that work
    // is already done.
    if (!delivered) co_return CaptureOutcome{pass->recovered, pass->remaining, true};
    if (!*delivered) co_return std::unexpected(std::move(*delivered).error());
    co_return CaptureOutcome{pass->recovered, pass->remaining, false};
}

}  // namespace ostrel::feedback_capture
