// `uninstall` over a temporary machine (install_machine.hpp): what it removes and keeps, the
// machine policy values taken directly as root or through an approved elevated job, purge, and
// one round with `install --apply` as root.
#include "install/uninstall.hpp"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "auth/setup.hpp"
#include "basedirs.hpp"
#include "brand.hpp"
#include "config/store/windows_registry.hpp"
#include "install/apply/schedule.hpp"
#include "install/elevated_job/child.hpp"
#include "install/install_machine.hpp"
#include "install/mdm/policy.hpp"
#include "install/policy_writer/writer_task.hpp"
#include "platform/user.hpp"
#include "proxy/secret.hpp"
#include "support/gateway_manifest_routes.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "sync/summary.hpp"

namespace ostrel::install {
namespace {

namespace fs = std::filesystem;
using config::store::PolicyEntry;
using config::store::PolicyHive;
using config::store::PolicyKey;
using testing::read_file;
using testing::write_file_in;

// Stands in for pkexec: declines, or runs the elevated side in this process (the suite runs
// as root) against the test's policy store.
class Launcher final : public platform::ElevatedLauncher {
public:
    // An empty requester makes this launcher decline. A filled one describes the user and folders
    // on whose behalf the elevated side will work.
    explicit Launcher(std::optional<elevated_job::child::Requester> requester) : requester_(std::move(requester)) {}
    std::expected<std::uint32_t, platform::ElevatedLaunchError> run_elevated(
        const std::vector<std::string>& args) override {
        // Counted before the refusal check, so a declined request also shows up in `runs`. Tests
        // rely on this to tell "asked and declined" (1) from "not asked" (0).
        ++runs;
        if (!requester_) return std::unexpected(platform::ElevationRefused{});
        // The child takes its arguments without the first element, so `args` must hold at least
        // one. Its result is handed back unsigned, the form in which a finished launch reports.
        return static_cast<std::uint32_t>(elevated_job::child::run(std::span(args).subspan(1), *requester_));
    }
    int runs = 0;

private:
    std::optional<elevated_job::child::Requester> requester_;
};

class Uninstall : public testing_support::InstallMachine {
protected:
    // `elevated` is passed as a plain flag and is not read from the process, so a suite running as
    // root can still play the ordinary user. With `purge` the sign-out is part of the run.
    std::expected<UninstallReport, UninstallError> uninstall(bool purge, bool elevated,
                                                             platform::ElevatedLauncher* launcher = nullptr) {
        return install::uninstall(purge, *context(), UninstallMachine{elevated, writer(), launcher});
    }
    fs::path metadata() const { return *basedirs::metadata_dir(); }
    // Holds just the value names the program owns. An empty result from reading them therefore
    // says nothing about values others put under the same key.
    static std::vector<std::string> names() {
        return {mdm::policy::kOwnedValueNames.begin(), mdm::policy::kOwnedValueNames.end()};
    }
    // Writes under the Claude key of the given hive. The assertion leaves only this helper, so a
    // failed write is recorded as a failure while the calling test carries on.
    void put(PolicyHive hive, std::vector<std::pair<std::string, std::string>> values) {
        std::vector<PolicyEntry> entries;
        for (auto& [name, value] : values) entries.push_back({name, value});
        ASSERT_TRUE(context()->policy_store().write_values(hive, PolicyKey::Claude, entries));
    }
    // install --apply --apply-schedule with a pinned key, elevated or not; the tree before it.
    std::vector<std::string> install_everything(bool elevated) {
        const testing::ManifestRoutes keys;
        InstallOptions options;
        options.apply = true;
        options.apply_schedule = true;
        options.pubkey = keys.public_key();
        // Called for its effect before the listing: whatever setting up the context lays down in
        // the tree then belongs to `before` and is not later blamed on the install.
        context();
        auto before = testing::tree_listing(dir.path());
        const auto installed = apply::run(options, *context(), machine(elevated));
        // Expectations are used because a fatal assertion needs a void function. Callers must
        // check HasFailure() before they build on the result.
        EXPECT_TRUE(installed) << installed.error().text();
        // A job must really be registered here, otherwise the later uninstall would have no
        // schedule to take away and its Removed result could not come about.
        EXPECT_EQ(apply::sync_task_registered(context()->scheduled_tasks()), context::TaskPresence::Present);
        return before;
    }

    // What appeared below the temporary tree since `before` that the program does not keep: the
    // workspace folder with the user's own files, the configuration (a sign-out keeps its gateway
    // and pinned key), the proxy's loopback secret, the org-plugins folder and the pinned key in
    // the program's own policy key of `own_key_hive`, each with the folders above it; bin/ holds
    // this test's tools and their call record.
    std::vector<std::string> left_behind(const std::vector<std::string>& before, PolicyHive own_key_hive,
                                         std::vector<fs::path> kept = {}) const {
        const auto layout = config::store::default_layout();
        const auto config_file = basedirs::config_file_path().value();
        // The caller's own exceptions stay in the list and the fixed ones are added to them. Paths
        // come from the program's own lookups, so the check follows the layout in use.
        kept.insert(kept.end(), {
            dir / std::string(brand::current().workspace_folder),
            config_file,
            config_file.string() + ".lock",
            proxy::secret::loopback_key_path().value(),
            org_plugins,
            config::store::windows_registry::key_folder(config::store::hive_of(layout, own_key_hive).value(),
                                                        layout.own_key),
            bin,
        });
        // A path is accounted for if it is a kept path, lies below one or leads to one. With
        // `/t/a/b` kept, `/t/a`, `/t/a/b` and `/t/a/b/c` pass but `/t/a/bc` does not, because the
        // slash is part of the comparison.
        const auto accounted = [&](const fs::path& path) {
            return std::ranges::any_of(kept, [&](const fs::path& k) {
                return path == k || path.string().starts_with(k.string() + "/") ||
                       k.string().starts_with(path.string() + "/");
            });
        };
        std::vector<std::string> left;
        for (const auto& entry : testing::tree_listing(dir.path())) {
            // Listings mark a folder with a trailing slash. It is cut off here because a path
            // ending in a slash does not compare equal to the same path without it.
            const auto path = dir / (entry.ends_with('/') ? entry.substr(0, entry.size() - 1) : entry);
            // The raw entry is compared with `before`, slash included, so a file that became a
            // folder counts as new. Only additions are found; something the run deleted does not
            // show here.
            if (std::ranges::find(before, entry) == before.end() && !accounted(path)) left.push_back(entry);
        }
        return left;
    }
    // Writes the record that tells uninstall which plugins came from a sync. It lies in the
    // metadata folder, so calling this also gives the run a folder to remove.
    void last_sync(std::vector<std::string> present) const {
        sync::summary::LastSyncState state;
        state.present_plugins = std::move(present);
        json::Value out;
        to_json(out, state);
        write_file_in(metadata() / "last-sync.json", out.dump());
    }
};

TEST_F(Uninstall, ANeverInstalledMachineIsClean) {
    const auto report = uninstall(false, true);
    ASSERT_TRUE(report) << report.error().text();
    // The whole text is compared, which fixes the wording and order of the lines as well. Having
    // nothing to remove is a normal result for each part, and the credentials line appears because
    // purge is false.
    EXPECT_EQ(print_warnings(*report),
              fmt::format("No metadata dir at {}\n"
                          "No managed profile policy folder Policies\\Claude installed (nothing to remove)\n"
                          "Credentials left intact. Use `{} uninstall --purge` to also clear them.\n"
                          "No scheduled sync job {} registered (nothing to remove)",
                          metadata().string() + " (already clean)", brand::current().app_slug,
                          apply::sync_job_name(Platform::Linux)));
}

TEST_F(Uninstall, OnlyThePluginsTheLastSyncListedAreDeleted) {
    for (const auto* name : {"alpha", "beta", ".hidden"}) write_file_in(org_plugins / name / "plugin.json", "{}");
    // `beta` is on disk but not listed, and `.hidden` is listed but begins with a dot. Both must
    // survive, so being listed is needed for deletion but is not enough.
    last_sync({"alpha", ".hidden"});
    write_file_in(*basedirs::staging_dir() / "x", "");
    const auto report = uninstall(false, true);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_FALSE(fs::exists(org_plugins / "alpha"));
    EXPECT_TRUE(fs::exists(org_plugins / "beta"));
    EXPECT_TRUE(fs::exists(org_plugins / ".hidden"));
    // Only `beta` is reported as kept. The dot folder stays on disk without being mentioned.
    EXPECT_EQ(report->kept_plugins, std::vector<std::string>{"beta"});
    EXPECT_EQ(report->metadata_removed, metadata());
    EXPECT_FALSE(fs::exists(metadata()));
    EXPECT_FALSE(fs::exists(*basedirs::staging_dir()));
}

TEST_F(Uninstall, WithoutALastSyncRecordEveryPluginStays) {
    for (const auto* name : {"alpha", "beta"}) write_file_in(org_plugins / name / "plugin.json", "{}");
    // With no record nothing shows that a plugin came from a sync, so both stay and both are named
    // in the report.
    const auto report = uninstall(false, true);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->kept_plugins, (std::vector<std::string>{"alpha", "beta"}));
}

TEST_F(Uninstall, UserValuesAndTheMachineServerListAreRemoved) {
    // One value the program owns and one it does not, under the same key. The foreign one keeps
    // the user's key alive after the run.
    put(PolicyHive::User, {{"inferenceProvider", "gateway"}, {"foreignValue", "kept"}});
    put(PolicyHive::Machine, {{"managedMcpServers", "[]"}});
    const auto report = uninstall(false, false);
    ASSERT_TRUE(report) << report.error().text();
    // The machine hive held only the server list, and the report then carries the MCP label. Tests
    // that put `inferenceProvider` there get the machine profile label instead.
    EXPECT_EQ(report->managed_profile, (ManagedProfileRemoval{true, std::string(kMcpProfileLabel)}));
    const auto user = context()->policy_store().read_values(PolicyHive::User, PolicyKey::Claude,
                                                            std::vector<std::string>{"inferenceProvider", "foreignValue"});
    // Both names are asked for but only those with a value come back, so this one comparison shows
    // the owned value gone and the foreign one unchanged.
    EXPECT_EQ(user.value(), (config::store::ValueMap{{"foreignValue", "kept"}}));
    // Not elevated, the machine key is not this run's to take away, even emptied.
    EXPECT_TRUE(context()->policy_store().open_host_key(PolicyHive::Machine, PolicyKey::Claude).value());
}

// A key the run leaves without values goes, files and emptied folders with it; the hive stays.
TEST_F(Uninstall, AnEmptiedClaudeKeyGoesWithItsFiles) {
    put(PolicyHive::Machine, {{"inferenceProvider", "gateway"}});
    put(PolicyHive::User, {{"inferenceProvider", "gateway"}});
    const auto report = uninstall(false, true);
    ASSERT_TRUE(report) << report.error().text();
    const auto layout = config::store::default_layout();
    // A single elevated run has to clear both hives, so the same checks are made for each.
    for (const auto hive : {PolicyHive::Machine, PolicyHive::User}) {
        const auto root = config::store::hive_of(layout, hive).value();
        SCOPED_TRACE(root.root.string());
        EXPECT_FALSE(context()->policy_store().open_host_key(hive, PolicyKey::Claude).value());
        EXPECT_FALSE(fs::exists(config::store::windows_registry::key_folder(root, config::store::kClaudePolicyKey)));
        EXPECT_TRUE(fs::is_directory(root.root));
        // An empty hive root proves that the folders between the root and the key went too, not
        // just the key's own folder.
        EXPECT_TRUE(testing::names_in(root.root).empty());
    }
}

TEST_F(Uninstall, MachineValuesGoDirectlyAsRoot) {
    put(PolicyHive::Machine, {{"inferenceProvider", "gateway"}, {"disableAutoUpdates", "true"}});
    // Would decline if asked. The count of 0 below shows that an elevated run deletes the values
    // itself and does not start a job.
    Launcher never(std::nullopt);
    const auto report = uninstall(false, true, &never);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(never.runs, 0);
    EXPECT_EQ(report->managed_profile, (ManagedProfileRemoval{true, std::string(kMachineProfileLabel)}));
    EXPECT_TRUE(context()->policy_store().read_values(PolicyHive::Machine, PolicyKey::Claude, names()).value().empty());
}

TEST_F(Uninstall, MachineValuesAsAUserNeedOneApprovedJob) {
    OSTREL_REQUIRE_ROOT();
    put(PolicyHive::Machine, {{"inferenceProvider", "gateway"}});
    const auto pat = *basedirs::config_dir() / std::string(brand::current().pat_file_name);
    // The token is a recognisable text, so a search of the printed report can show that it did not
    // leak.
    write_file_in(pat, "canary-pat-0123456789");
    // Declined: the user's own parts still go, the credentials with them, and the report says
    // how an administrator finishes.
    Launcher declines(std::nullopt);
    const auto declined = uninstall(true, false, &declines);
    // A declined approval is not an error of the run: a report still comes back and the unfinished
    // part is told as a warning.
    ASSERT_TRUE(declined) << declined.error().text();
    EXPECT_EQ(declines.runs, 1);
    EXPECT_FALSE(fs::exists(pat));
    EXPECT_EQ(declined->credentials, pat);
    ASSERT_EQ(declined->warnings.size(), 1u);
    const auto& warning = declined->warnings[0];
    // Only the start and the end of the warning are fixed. The reason for the refusal stands
    // between them in the brackets and is left open.
    EXPECT_TRUE(warning.starts_with("removing the machine policy SOFTWARE\\Policies\\Claude in the machine policy folder needs an "
                                    "administrator (managed profile removal failed: "))
        << warning;
    EXPECT_TRUE(warning.ends_with(fmt::format("); finish with `sudo {} uninstall`", brand::current().app_slug)))
        << warning;
    EXPECT_NE(print_warnings(*declined).find("Warning: " + warning), std::string::npos);
    EXPECT_EQ(print_warnings(*declined).find("canary-pat"), std::string::npos);
    // The declined run must leave the machine value in place. The second half of the test depends
    // on it, as this is the value the approved job removes.
    EXPECT_EQ(context()->policy_store().read_values(PolicyHive::Machine, PolicyKey::Claude, names()).value().size(), 1u);

    // The elevated side gets the test's own folders and policy store, so although it runs as root
    // it works on the temporary machine.
    Launcher approves(elevated_job::child::Requester{sysproc::current_user_sid(), dir.path(), org_plugins,
                                                     dir / "machine" / "claude-code", store});
    const auto report = uninstall(false, false, &approves);
    ASSERT_TRUE(report) << report.error().text();
    // One approval must cover the whole machine part; a second launch would mean a second prompt
    // for the user.
    EXPECT_EQ(approves.runs, 1);
    EXPECT_EQ(report->managed_profile, (ManagedProfileRemoval{true, std::string(kMachineProfileLabel)}));
    EXPECT_TRUE(context()->policy_store().read_values(PolicyHive::Machine, PolicyKey::Claude, names()).value().empty());
}

// An ordinary user cannot write the machine policy an administrator left: its own parts, the
// credentials included, still go, and the rest is left to an administrator with a warning.
TEST_F(Uninstall, AnOrdinaryUsersPurgeTakesWhatIsTheirs) {
    OSTREL_REQUIRE_ROOT();
    const std::vector<PolicyEntry> machine_values{{"managedMcpServers", "[]"}, {"inferenceProvider", "gateway"}};
    // A store separate from the context's, used with root's rights both before and after the run
    // as nobody: it plants the values and later reads them back.
    config::store::RegistryPolicyStore as_root(config::store::default_layout());
    ASSERT_TRUE(as_root.write_values(PolicyHive::Machine, PolicyKey::Claude, machine_values));
    const auto pat = *basedirs::config_dir() / std::string(brand::current().pat_file_name);
    write_file_in(pat, "canary-pat-0123456789");
    // Hands the tree to nobody, leaving out the machine and var-lib folders. Stopping the
    // recursion there keeps their contents root's, which is what makes the machine policy
    // unwritable for the user.
    for (auto it = fs::recursive_directory_iterator(dir.path()); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path() == dir / "machine" || it->path() == dir / "var-lib") {
            it.disable_recursion_pending();
            continue;
        }
        // lchown changes a link itself. Plain chown would follow it and could change the owner of
        // something outside the user's part.
        ASSERT_EQ(::lchown(it->path().c_str(), testing::kNobody, testing::kNobody), 0);
    }
    // The iterator yields what is below the folder but not the folder itself, so the top needs its
    // own change of owner.
    ASSERT_EQ(::chown(dir.path().c_str(), testing::kNobody, testing::kNobody), 0);

    testing::run_as_nobody([&] {
        // The user asks for approval and is refused, so the run has to finish with nobody's rights
        // alone.
        Launcher declines(std::nullopt);
        const auto report = uninstall(true, false, &declines);
        ASSERT_TRUE(report) << report.error().text();
        EXPECT_FALSE(fs::exists(pat));
        ASSERT_EQ(report->warnings.size(), 1u);
        EXPECT_TRUE(report->warnings[0].starts_with("removing the machine policy SOFTWARE\\Policies\\Claude in the machine policy folder "
                                                    "needs an administrator ("))
            << report->warnings[0];
    });
    // Both values are still there, the server list included: nothing in the machine key was half
    // removed before the run gave up on it.
    EXPECT_EQ(as_root.read_values(PolicyHive::Machine, PolicyKey::Claude, names()).value().size(), 2u);
}

TEST_F(Uninstall, PurgeSignsOut) {
    const auto pat = *basedirs::config_dir() / std::string(brand::current().pat_file_name);
    write_file_in(pat, "canary-pat-0123456789");
    const auto report = uninstall(true, true);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_FALSE(fs::exists(pat));
    // The report names the file that held the token but, as the next check shows, not its content.
    EXPECT_NE(print_warnings(*report).find(fmt::format("Purged credentials: {}", pat.string())), std::string::npos);
    EXPECT_EQ(print_warnings(*report).find("canary-pat"), std::string::npos);
}

TEST_F(Uninstall, AfterAnInstallAsRootLeavesWhatItKeeps) {
    OSTREL_REQUIRE_ROOT();
    const auto before = install_everything(true);
    ASSERT_FALSE(HasFailure());
    const auto layout = policy_writer::spool::layout(writer()).value();
    // The writer's program must be in place before the uninstall, or finding it gone afterwards
    // would prove nothing.
    ASSERT_TRUE(fs::exists(layout.exe));
    // Another account's folder in the inbox, with a link out of it, must not lead the removal out.
    const auto precious = dir / "precious";
    testing::write_file(precious, "kept");
    // (Made as root and handed over: this process already runs threads and must not fork.)
    fs::create_directories(layout.inbox / "planted" / "inner");
    // The link points at the top of the temporary tree, which contains `precious`. A removal that
    // followed it would delete that file and much else.
    fs::create_symlink(dir.path(), layout.inbox / "planted" / "inner" / "out");
    for (const auto& path : {layout.inbox / "planted", layout.inbox / "planted" / "inner",
                             layout.inbox / "planted" / "inner" / "out"})
        ASSERT_EQ(::lchown(path.c_str(), testing::kNobody, testing::kNobody), 0);

    const auto report = uninstall(true, true);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->managed_profile.label, kMachineProfileLabel);
    // Removed is told apart from having found no job, so this shows that the job registered by the
    // install was really taken away.
    EXPECT_TRUE(std::holds_alternative<apply::schedule_removal::Removed>(report->schedule));
    EXPECT_EQ(report->warnings, std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(metadata()));
    EXPECT_TRUE(fs::is_directory(org_plugins));
    EXPECT_EQ(read_file(precious), "kept");
    for (const auto hive : {PolicyHive::Machine, PolicyHive::User})
        EXPECT_TRUE(context()->policy_store().read_values(hive, PolicyKey::Claude, names()).value().empty());

    // `precious` was made after the first listing and has to be excused by name. The planted inbox
    // folder is not excused, so it must be gone as well.
    EXPECT_EQ(left_behind(before, PolicyHive::Machine, {precious}), std::vector<std::string>{});
}

// The same round as the user: the user's hive, timer and records go; the machine was never touched.
TEST_F(Uninstall, AfterAnInstallAsTheUserLeavesWhatItKeeps) {
    // An administrator provisioned the system folder for the user beforehand.
    fs::create_directories(org_plugins);
    // As root the test has to pass the folder to the user and let others enter the folder above
    // it. Run by an ordinary user, the folder already belongs to that user.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(org_plugins.c_str(), testing::kNobody, testing::kNobody), 0);
        ASSERT_EQ(::chmod((dir / "machine").c_str(), 0755), 0);
    }
    // Taken after the system folder was provisioned, so that folder is part of the starting state.
    const auto before = install_everything(false);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(context()->policy_store().open_host_key(PolicyHive::User, PolicyKey::Claude).value());

    // No launcher is given and no warning is expected below, so an install made as the user must
    // be removable without an administrator.
    const auto report = uninstall(true, false);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->warnings, std::vector<std::string>{});
    EXPECT_TRUE(std::holds_alternative<apply::schedule_removal::Removed>(report->schedule));
    // The pinned key was stored by a user's install, so the kept policy folder is looked up in the
    // user's hive and not in the machine's.
    EXPECT_EQ(left_behind(before, PolicyHive::User), std::vector<std::string>{});
}

}  // namespace
}  // namespace ostrel::install
