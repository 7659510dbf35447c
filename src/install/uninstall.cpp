/*
 * Takes an installation off the machine in a fixed order and returns a report, which a second
 * function turns into text. The last sync's state is read before the metadata folder that holds it
 * is deleted, because it names the plugin folders that may go, and emptied policy keys are dropped
 * only after their values. A failure returns at once and leaves the later steps undone, except
 * that a failed removal of the policy writer does not stop the run and, without elevation, neither
 * does a refusal over the machine's policy values. Credentials go last, and only on request.
 */
#include "install/uninstall.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "auth/setup.hpp"
#include "basedirs.hpp"
#include "brand.hpp"
#include "config/store/store.hpp"
#include "config/store/windows_registry.hpp"
#include "config/store/windows_registry_write.hpp"
#include "fsutil/files.hpp"
#include "fsutil/lock_file.hpp"
#include "install/elevated_job.hpp"
#include "install/mdm/claude_code_settings.hpp"
#include "install/mdm/claude_code_settings/helper.hpp"
#include "install/mdm/claude_code_settings/model_picker/merge.hpp"
#include "install/mdm/claude_code_settings/skill_budget.hpp"
#include "install/mdm/policy.hpp"
#include "install/policy_writer/inbox.hpp"
#include "install/policy_writer/writer_task.hpp"
#include "integration/claude_code_cli/permissions.hpp"
#include "obs/event.hpp"
#include "obs/span.hpp"
#include "overloaded.hpp"
#include "platform/elevation.hpp"
#include "sync/summary.hpp"

namespace ostrel::install {

namespace {

namespace fs = std::filesystem;
namespace store = config::store;
namespace spool = policy_writer::spool;
using policy_writer::PolicyWriterError;

constexpr std::string_view kTarget = "nimbrel_ostrel::install";

// The same list drives the user's deletion, the machine lookup and both ways of deleting the
// machine values, so they cover the same names.
std::vector<std::string> owned_names() {
    return {mdm::policy::kOwnedValueNames.begin(), mdm::policy::kOwnedValueNames.end()};
}

UninstallError mdm_remove(InstallError error) { return UninstallError{UninstallError::MdmRemove{std::move(error)}}; }

// Logs as well as wraps, so call it only for a failure that is being returned. An unelevated run
// leaves this log entry even when the caller turns the machine failure into a warning.
template <class Source>
UninstallError profile_remove(Source source) {
    UninstallError error{UninstallError::ManagedProfileRemove{std::move(source)}};
    LOG_WARN(kTarget, "managed profile removal failed", {"error", error.text()});
    return error;
}

// Keeps only the number, so it fits codes that come from the operating system, as those of the
// std::filesystem calls here do.
io::Error from_code(const std::error_code& ec) { return io::os_error(ec.value()); }

// A record the program keeps in the metadata folder; a missing one is fine.
std::expected<void, UninstallError> remove_record(const std::optional<fs::path>& path) {
    if (!path) return {};
    if (auto removed = fsutil::remove_file_if_exists(*path); !removed)
        return std::unexpected(mdm_remove(InstallError{InstallError::Io{"remove", *path, std::move(removed.error())}}));
    return {};
}

std::expected<void, UninstallError> clean_claude_code(const platform::Environment& env) {
    if (auto cleaned = mdm::claude_code_settings::clean(env, managed_mcp::managed_settings_dir(env)); !cleaned)
        return std::unexpected(mdm_remove(std::move(cleaned.error())));
    const auto standalone = mdm::claude_code_settings::helper::standalone_settings_path(env);
    // An unknown config folder is an error here, whereas `remove_record` takes a path that could
    // not be determined as nothing to do.
    if (!standalone) return std::unexpected(mdm_remove(InstallError{InstallError::Resolve{"the user's config directory"}}));
    std::error_code ec;
    // The link itself is looked at, so a dangling one still counts and is removed. A missing file
    // can set `ec` as well, which is why that one code is let through.
    const bool present = fs::exists(fs::symlink_status(*standalone, ec));
    if (ec && ec != std::errc::no_such_file_or_directory)
        return std::unexpected(mdm_remove(InstallError{InstallError::Io{"read", *standalone, from_code(ec)}}));
    if (present) TRY(remove_record(*standalone));
    TRY(remove_record(mdm::claude_code_settings::model_picker::merge::record_path(env)));
    TRY(remove_record(integration::claude_code_cli::permissions::record_path(env)));
    if (auto removed = mdm::claude_code_settings::skill_budget::remove_record(env); !removed)
        return std::unexpected(mdm_remove(std::move(removed.error())));
    return {};
}

std::expected<void, UninstallError> remove_tree(const std::optional<fs::path>& dir) {
    if (!dir) return {};
    std::error_code ec;
    // remove_all deletes a link rather than what it points to, and a folder that is already gone
    // counts as success.
    fs::remove_all(*dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return std::unexpected(UninstallError{UninstallError::Remove{*dir, from_code(ec)}});
    return {};
}

// Deletes the plugin folders the last sync placed; every other folder is someone else's.
std::expected<std::vector<std::string>, UninstallError> remove_plugins(const fs::path& org_plugins,
                                                                       const std::vector<std::string>& listed) {
    std::vector<std::string> kept;
    std::error_code ec;
    fs::directory_iterator it(org_plugins, ec);
    if (ec == std::errc::no_such_file_or_directory) return kept;
    const auto enumerate = [&](const std::error_code& e) {
        return std::unexpected(UninstallError{UninstallError::Enumerate{org_plugins, from_code(e)}});
    };
    if (ec) return enumerate(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return enumerate(ec);
        const auto status = it->symlink_status(ec);
        if (ec) return enumerate(ec);
        const auto name = it->path().filename().string();
        // Files, links (links to folders too) and dot-named entries are neither deleted nor
        // reported. With folders `a`, `b` and `.tmp` and only `a` listed, `a` is deleted and `b`
        // is returned as kept.
        if (!fs::is_directory(status) || name.starts_with('.')) continue;
        if (std::ranges::find(listed, name) == listed.end()) {
            kept.push_back(name);
            continue;
        }
        TRY(remove_tree(it->path()));
    }
    // A failed increment turns the iterator into the end one, so the loop stops as if finished;
    // without this check a partial listing would pass for a full one.
    if (ec) return enumerate(ec);
    // Directory order is unspecified; sorting keeps the report the same from run to run.
    std::ranges::sort(kept);
    return kept;
}

std::expected<void, PolicyWriterError> remove_policy_writer(const spool::Machine& machine) {
    // The task goes first, so that the path unit is no longer watching the inbox while the spool
    // is being deleted.
    if (auto removed = spool::remove_writer_task(machine); !removed)
        return std::unexpected(PolicyWriterError{PolicyWriterError::Io{"remove writer task", std::move(removed.error())}});
    const auto layout = TRY(spool::layout(machine));
    // Any account may have planted folders and links in the inbox: removed through descriptors,
    // never followed.
    const auto brand_dir = layout.root.parent_path();
    auto parent = platform::open_dir(AT_FDCWD, brand_dir);
    // No brand folder means that there is no spool to remove. Any other failure to open it goes on
    // to the shared error return below, which names the spool root.
    if (!parent && parent.error().os_code == ENOENT) return {};
    auto removed = parent ? policy_writer::inbox::remove_tree_at(parent->get(), layout.root.filename().string())
                          : std::expected<void, io::Error>(std::unexpected(parent.error()));
    if (!removed)
        return std::unexpected(
            PolicyWriterError{PolicyWriterError::Io{fmt::format("remove {}", layout.root.string()), removed.error()}});
    // The brand folder above it was made for the spool alone; anything else in it stays.
    ::rmdir(brand_dir.c_str());
    return {};
}

// The machine values: directly when elevated, else through one approved elevated job. True
// when something was removed.
std::expected<bool, UninstallError> remove_machine_values(store::PolicyStore& policies,
                                                          const platform::Environment& env,
                                                          const UninstallMachine& machine) {
    const auto names = owned_names();
    const auto exists = policies.open_host_key(store::PolicyHive::Machine, store::PolicyKey::Claude);
    if (!exists) return std::unexpected(profile_remove(InstallError{InstallError::Store{exists.error()}}));
    if (!*exists) return false;
    // Reading first means that an ordinary user is asked for approval only when there is something
    // to remove.
    const auto present = policies.read_values(store::PolicyHive::Machine, store::PolicyKey::Claude, names);
    if (!present) return std::unexpected(profile_remove(InstallError{InstallError::Store{present.error()}}));
    if (present->empty()) return false;
    if (machine.elevated) {
        auto removed = store::windows_registry_write::delete_policy_values(policies, store::PolicyHive::Machine,
                                                                           store::PolicyKey::Claude, names);
        if (!removed) return std::unexpected(profile_remove(InstallError{InstallError::Store{removed.error()}}));
        return *removed != 0;
    }
    const auto work = managed_mcp::elevated_work_dir(env);
    if (!work) return std::unexpected(profile_remove(work.error()));
    platform::PkexecLauncher pkexec;
    // A launcher handed in by the caller replaces pkexec. The local one is declared outside the
    // choice so that the reference stays valid through the run.
    auto& launcher = machine.launcher ? *machine.launcher : pkexec;
    const auto steps = elevated_job::run(*work, elevated_job::ElevatedJob{.clear_values = names},
                                         sysproc::current_user_sid(), launcher, env);
    if (!steps) return std::unexpected(profile_remove(io::error(io::ErrorKind::PermissionDenied, steps.error().text())));
    // A finished job is not taken as proof: its receipt must hold the entry for clearing this
    // target, or the removal counts as failed.
    if (auto listed = elevated_job::require_receipt_entry(*steps, "clear_policy", spool::kPolicyTarget); !listed)
        return std::unexpected(profile_remove(io::other(listed.error().text())));
    return true;
}

// A Claude key the run left without values goes with its values and lock files, and so do the
// folders of its path while they are empty: the folder store would otherwise keep an empty key.
// Best effort: whatever cannot go stays.
void drop_empty_claude_key(const store::StoreLayout& layout, store::PolicyHive which) {
    namespace reg = store::windows_registry;
    const auto hive = store::hive_of(layout, which);
    if (!hive) return;
    const auto key = reg::open_claude_policy_key(*hive);
    if (!key || !*key) return;
    const auto folder = (*key)->folder;
    const auto lock_path = folder / (std::string(reg::kValuesFile) + ".lock");
    // Held while the values are read and their file deleted, so that a writer using the same lock
    // cannot add a value in between. Without the lock the key stays.
    const auto lock = fsutil::hold_lock_file(lock_path);
    if (!lock) return;
    const auto values = reg::read_key_values(**key);
    if (!values || !values->empty()) return;
    if (::unlink((folder / reg::kValuesFile).c_str()) != 0 && errno != ENOENT) return;
    ::unlink(lock_path.c_str());
    // One level for each part of the key: `A\B\C` has two separators, so up to three folders may
    // go.
    const auto levels = std::ranges::count(store::kClaudePolicyKey, '\\') + 1;
    auto dir = folder;
    // rmdir refuses a folder with anything in it, which ends the climb at the first one still in
    // use. The level count ends it even when all were empty, so it does not go on past the key's
    // own path.
    for (auto level = 0; level < levels && ::rmdir(dir.c_str()) == 0; ++level) dir = dir.parent_path();
}

}  // namespace

// Call it after the values are deleted, since a key that still holds one is left alone. Without
// elevation only the user's hive is touched.
void drop_empty_claude_keys(const platform::Environment& env, const UninstallMachine& machine) {
    drop_empty_claude_key(store::default_layout(env), store::PolicyHive::User);
    if (machine.elevated) drop_empty_claude_key(store::default_layout(env), store::PolicyHive::Machine);
}

std::expected<UninstallReport, UninstallError> uninstall(bool purge, const context::OstrelContext& context,
                                                         const UninstallMachine& machine) {
    const obs::Span span(kTarget, "uninstall");
    const auto& env = context.environment();
    // Settled before anything is deleted, so that an unresolvable folder leaves the installation
    // as it was.
    const auto org_plugins = integration::claude_desktop::windows::org_plugins::resolve_org_plugins_dir(env);
    if (!org_plugins) return std::unexpected(UninstallError{UninstallError::OrgPluginsUnresolvable{}});
    TRY(clean_claude_code(env));

    const auto metadata = basedirs::metadata_dir(env);
    if (!metadata) return std::unexpected(UninstallError{UninstallError::MetadataUnresolvable{}});
    // Has to come before the metadata folder is deleted, since the file lies in it. A state that
    // cannot be read stops the run here, while that folder is still on disk.
    auto last_sync = sync::summary::read_last_sync_state(*metadata / "last-sync.json");
    if (!last_sync) return std::unexpected(UninstallError{UninstallError::LastSync{std::move(last_sync.error())}});
    // Without an earlier sync the list is empty, so no plugin folder is deleted.
    const auto listed = *last_sync ? (*last_sync)->present_plugins : std::vector<std::string>{};

    UninstallReport report;
    std::error_code ec;
    if (fs::exists(*metadata, ec)) {
        TRY(remove_tree(*metadata));
        report.metadata_removed = *metadata;
    } else {
        report.metadata_absent = *metadata;
    }
    TRY(remove_tree(basedirs::staging_dir(env)));
    TRY(remove_tree(basedirs::updates_dir(env)));
    report.kept_plugins = TRY(remove_plugins(org_plugins->path, listed));

    auto schedule = apply::remove_sync_task(context.scheduled_tasks(), env);
    if (!schedule) return std::unexpected(UninstallError{UninstallError::ScheduleRemove{std::move(schedule.error())}});
    report.schedule = std::move(*schedule);

    auto& policies = context.policy_store();
    const auto names = owned_names();
    const auto user_removed = store::windows_registry_write::delete_policy_values(policies, store::PolicyHive::User,
                                                                                  store::PolicyKey::Claude, names);
    if (!user_removed) return std::unexpected(profile_remove(InstallError{InstallError::Store{user_removed.error()}}));
    // What only an administrator can take back does not stop an ordinary user's run: the user's
    // own parts (the credentials too) still go, and the report says how to finish.
    const auto needs_administrator = [&](std::string what, const std::string& error) {
        report.warnings.push_back(fmt::format("{} needs an administrator ({}); finish with `sudo {} uninstall`",
                                              std::move(what), error, brand::current().app_slug));
    };
    // This value is first tried directly, without asking for approval; the count feeds the label
    // chosen below.
    const std::vector<std::string> mcp{"managedMcpServers"};
    auto mcp_removed = store::windows_registry_write::delete_policy_values(policies, store::PolicyHive::Machine,
                                                                           store::PolicyKey::Claude, mcp);
    // Not elevated, a refusal here is settled with the other machine values below.
    if (!mcp_removed && !machine.elevated) mcp_removed = 0;
    if (!mcp_removed) return std::unexpected(profile_remove(InstallError{InstallError::Store{mcp_removed.error()}}));

    // A failure here does not end the run, so the machine values and the credentials are still
    // handled.
    if (auto writer = remove_policy_writer(machine.writer); !writer) {
        const auto text = fmt::format("policy writer: {}", writer.error().text());
        LOG_WARN(kTarget, "policy writer removal failed", {"error", text});
        if (!machine.elevated) needs_administrator("removing the policy writer", writer.error().text());
    }

    auto machine_removed = remove_machine_values(policies, env, machine);
    if (!machine_removed && !machine.elevated) {
        needs_administrator(fmt::format("removing the machine policy {}", spool::kPolicyTarget),
                            machine_removed.error().text());
        // From here on the run counts as having removed no full set of machine values, so the
        // label depends on the two counts.
        machine_removed = false;
    }
    if (!machine_removed) return std::unexpected(std::move(machine_removed.error()));
    // The machine label wins when both apply. Otherwise the counts are added: 0 user values and 1
    // from the machine's MCP step give 1 and the MCP label, and only 0 and 0 give the label for
    // nothing removed.
    if (*machine_removed)
        report.managed_profile = {true, std::string(kMachineProfileLabel)};
    else if (*user_removed + *mcp_removed != 0)
        report.managed_profile = {true, std::string(kMcpProfileLabel)};
    else
        report.managed_profile = {false, std::string(kNoProfileLabel)};

    drop_empty_claude_keys(env, machine);

    // Comes last, so that an error returned by an earlier step leaves the credentials in place.
    if (purge) {
        auto paths = auth::setup::logout(context.plugin_oauth().secrets(), env);
        if (!paths) return std::unexpected(UninstallError{UninstallError::CredentialPurge{std::move(paths.error())}});
        report.credentials = paths->pat_file;
    }
    return report;
}

// Returns the text and prints nothing itself. The profile and credentials lines are always there,
// while the metadata, schedule and warning lines depend on the report.
std::string print_warnings(const UninstallReport& report) {
    std::vector<std::string> lines;
    if (report.metadata_removed) lines.push_back(fmt::format("Removed {}", report.metadata_removed->string()));
    if (report.metadata_absent)
        lines.push_back(fmt::format("No metadata dir at {} (already clean)", report.metadata_absent->string()));
    lines.push_back(report.managed_profile.removed
                        ? fmt::format("Removed managed profile {}", report.managed_profile.label)
                        : fmt::format("No managed profile {} installed (nothing to remove)", report.managed_profile.label));
    lines.push_back(report.credentials ? fmt::format("Purged credentials: {}", report.credentials->string())
                                       : fmt::format("Credentials left intact. Use `{} uninstall --purge` to also "
                                                     "clear them.",
                                                     brand::current().app_slug));
    std::visit(Overloaded{
                   [&](const apply::schedule_removal::Removed& removed) {
                       lines.push_back(fmt::format("Removed scheduled sync job {}", removed.name));
                   },
                   [&](const apply::schedule_removal::NotRegistered& absent) {
                       // An empty name gives no job to mention, so the line is left out.
                       if (!absent.name.empty())
                           lines.push_back(
                               fmt::format("No scheduled sync job {} registered (nothing to remove)", absent.name));
                   },
               },
               report.schedule);
    for (const auto& warning : report.warnings) lines.push_back(fmt::format("Warning: {}", warning));
    return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace ostrel::install
