/*
 * Sets up the system-wide org-plugins folder through an elevated helper and returns the folder if
 * it resolves afterwards. provision_org_plugins claims the attempt, finds the target and a staging
 * folder, then runs the job on the blocking executor. Errors tell the step: Stage before the
 * helper, Elevated when it is missing or reports a failure, Task when running it throws. An empty
 * result is not an error: the claim was refused or no system folder resolved.
 */
#include "sync/provision.hpp"

#include <exception>

#include <fmt/format.h>

#include "basedirs.hpp"
#include "context.hpp"
#include "fsutil/files.hpp"
#include "install/elevated_job.hpp"
#include "obs/event.hpp"
#include "sysproc.hpp"
#include "tasks/blocking.hpp"

namespace ostrel::sync::provision {

namespace {

constexpr std::string_view kTarget = "nimbrel_ostrel::sync::provision";

namespace job = install::elevated_job;
using Scope = integration::claude_desktop::windows::org_plugins::Scope;

}  // namespace

std::expected<ProvisionTarget, std::string> system_org_plugins_target(const platform::Environment& env) {
    auto path = integration::claude_desktop::windows::org_plugins::system_org_plugins_dir(env);
    if (!path.is_absolute()) return std::unexpected(std::string("system org-plugins path unresolvable"));
    // The SID is taken in this process, since the administrator who approves may be another
    // account than the user who needs the grant.
    return ProvisionTarget{std::move(path), sysproc::current_user_sid()};
}

boost::asio::awaitable<std::expected<std::optional<OrgPluginsDir>, ProvisionError>> provision_org_plugins(
    const context::OstrelContext& ctx, std::shared_ptr<const context::SyncPermit> guard, ProvisionServices services) {
    using E = ProvisionError;
    // Claimed before any other work, so a refused caller creates no folder and causes no prompt.
    if (!ctx.claim_org_plugins_elevation()) co_return std::nullopt;

    auto target = system_org_plugins_target(services.env);
    if (!target) co_return std::unexpected(E{E::Stage{"org-plugins", std::move(target.error())}});
    const auto path = target->path.string();
    const auto work = basedirs::staging_dir(services.env);
    if (!work) co_return std::unexpected(E{E::Stage{"staging", "no staging folder is resolvable"}});
    if (auto made = fsutil::create_private_dir_all(*work); !made)
        co_return std::unexpected(E{E::Stage{work->string(), made.error().text()}});

    if (!services.launcher) co_return std::unexpected(E{E::Elevated{path, "the elevated helper could not run"}});
    LOG_INFO(kTarget, "requesting one-time administrator approval to provision org-plugins for Cowork", {"path", path});
    job::ElevatedJob request;
    request.org_plugins = job::OrgPluginsJob{path, target->grant_user};
    // The references point into this coroutine's frame, which stays in place while it is
    // suspended. guard is copied so that the permit is held for as long as the job object exists.
    auto elevated = [&, guard] { return job::run(*work, request, target->grant_user, *services.launcher, services.env); };
    std::expected<std::vector<job::CompletedStep>, job::ElevatedJobError> steps;
    try {
        steps = co_await tasks::run_blocking(ctx.blocking_executor(), std::move(elevated));
    } catch (const std::exception& e) {
        co_return std::unexpected(E{E::Task{path, e.what()}});
    }
    if (!steps) co_return std::unexpected(E{E::Elevated{path, steps.error().text()}});
    for (const auto& step : *steps) ctx.activity().info(fmt::format("verified {} {}", step.operation, step.target));

    // Completed steps alone do not count as success: the folder is looked up afresh, and one of
    // another scope gives an empty result.
    auto resolved = services.resolve();
    if (resolved && resolved->scope == Scope::System) co_return std::move(resolved);
    co_return std::nullopt;
}

}  // namespace ostrel::sync::provision
