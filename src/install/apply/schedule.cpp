/*
 * Renders, registers, removes and looks for the program's two background jobs, the periodic sync
 * and the start at logon. Templates exist for three platforms and are filled with values quoted
 * for the format at hand, while registering and removing work on the Linux per-user files alone:
 * two systemd units with an enablement link, and a desktop autostart entry. Registration puts the
 * files in place before it tells the user manager, and removal stops the timer before its files
 * go. Both record the result in the shared ScheduledTaskCache, which the presence queries ask
 * before they look at the disk.
 */
#include "install/apply/schedule.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "basedirs.hpp"
#include "fsutil/files.hpp"
#include "install/apply/quoting.hpp"
#include "install/apply/system_tool.hpp"
#include "install/policy_writer/spool.hpp"
#include "platform/user.hpp"
#include "sysproc.hpp"

namespace ostrel::install::apply {

namespace {

namespace fs = std::filesystem;
using brand::Brand;

// Task Scheduler XML; "{binary}" and "{app}" are filled in escaped.
constexpr std::string_view kWindowsSyncTask = R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.4" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <Description>{app} plugin + MCP allowlist sync</Description>
  </RegistrationInfo>
  <Triggers>
    <LogonTrigger>
      <Enabled>true</Enabled>
    </LogonTrigger>
    <TimeTrigger>
      <Repetition>
        <Interval>PT30M</Interval>
      </Repetition>
      <StartBoundary>2026-01-01T00:00:00</StartBoundary>
      <Enabled>true</Enabled>
    </TimeTrigger>
  </Triggers>
  <Principals>
    <Principal id="Author">
      <LogonType>InteractiveToken</LogonType>
      <RunLevel>LeastPrivilege</RunLevel>
    </Principal>
  </Principals>
  <Settings>
    <AllowHardTerminate>true</AllowHardTerminate>
    <Hidden>true</Hidden>
    <StartWhenAvailable>true</StartWhenAvailable>
    <RunOnlyIfNetworkAvailable>true</RunOnlyIfNetworkAvailable>
    <Enabled>true</Enabled>
  </Settings>
  <Actions Context="Author">
    <Exec>
      <Command>{binary}</Command>
      <Arguments>sync</Arguments>
    </Exec>
  </Actions>
</Task>
)";

// Differs from the sync task because `gui` keeps running. PT0S lifts the execution time limit,
// which would otherwise end it after some days; the two battery settings let it start and stay up
// on a laptop without mains power; IgnoreNew drops a second start while one instance is running.
constexpr std::string_view kWindowsAutostartTask = R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.4" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <Description>Start {app} at logon so the governing proxy is up before any agent runs</Description>
  </RegistrationInfo>
  <Triggers>
    <LogonTrigger>
      <Enabled>true</Enabled>
    </LogonTrigger>
  </Triggers>
  <Principals>
    <Principal id="Author">
      <LogonType>InteractiveToken</LogonType>
      <RunLevel>LeastPrivilege</RunLevel>
    </Principal>
  </Principals>
  <Settings>
    <AllowHardTerminate>true</AllowHardTerminate>
    <Hidden>true</Hidden>
    <StartWhenAvailable>true</StartWhenAvailable>
    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>
    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>
    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>
    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>
    <Enabled>true</Enabled>
  </Settings>
  <Actions Context="Author">
    <Exec>
      <Command>{binary}</Command>
      <Arguments>gui</Arguments>
    </Exec>
  </Actions>
</Task>
)";

// launchd property lists in the usual layout: the root dictionary at the margin, four spaces
// per level inside it.
constexpr std::string_view kMacSyncAgent = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>Label</key>
    <string>{label}</string>
    <key>ProgramArguments</key>
    <array>
        <string>{binary}</string>
        <string>sync</string>
    </array>
    <key>RunAtLoad</key>
    <true/>
    <key>StartInterval</key>
    <integer>1800</integer>
    <key>StandardOutPath</key>
    <string>/tmp/{label}.log</string>
    <key>StandardErrorPath</key>
    <string>/tmp/{label}.err</string>
</dict>
</plist>
)";

// Without a StartInterval, unlike the sync agent, launchd starts this once when the agent is
// loaded, which for a user agent is at logon. Interactive asks for the resource treatment of an
// ordinary app rather than that of a background job.
constexpr std::string_view kMacAutostartAgent = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>Label</key>
    <string>{label}</string>
    <key>ProgramArguments</key>
    <array>
        <string>{binary}</string>
        <string>gui</string>
    </array>
    <key>RunAtLoad</key>
    <true/>
    <key>ProcessType</key>
    <string>Interactive</string>
</dict>
</plist>
)";

// A oneshot service goes back to inactive when the command exits, so the timer can start it again
// for the next round. The program path arrives already quoted for systemd, so the template adds no
// quotes of its own.
constexpr std::string_view kSyncService = R"([Unit]
Description={app} plugin + MCP allowlist sync
After=network-online.target

[Service]
Type=oneshot
ExecStart={binary} sync
Nice=10

[Install]
WantedBy=default.target
)";

// There is no Unit= line, so systemd starts the service with the same name before the suffix. That
// is why service_name and timer_name must keep using the same stem.
constexpr std::string_view kSyncTimer = R"([Unit]
Description=Periodic {app} sync

[Timer]
OnBootSec=2min
OnUnitActiveSec=30min
Persistent=true

[Install]
WantedBy=timers.target
)";

// The binary must be quoted by the desktop-entry rules here, not the systemd ones: the two formats
// differ, for instance in how a backslash ends up.
constexpr std::string_view kAutostartEntry = R"([Desktop Entry]
Type=Application
Name={app}
Comment=Start {app} at logon so the governing proxy is up before any agent runs
Exec={binary} gui
)";

// One pass over the template: a value holding "{label}" or "{app}" is never expanded again.
std::string fill(std::string_view text, std::string_view binary, std::string_view label, std::string_view app) {
    // The templates are format strings, so a literal brace in one has to be doubled, and a field
    // name other than these three makes fmt throw. Passing an argument the template does not use
    // is fine, which lets callers give "" for the label.
    return fmt::format(fmt::runtime(text), fmt::arg("binary", binary), fmt::arg("label", label), fmt::arg("app", app));
}

// All three values are escaped here, so callers pass them raw; escaping beforehand would turn an
// `&` in a path into a doubly escaped one.
std::string xml_template(std::string_view text, const fs::path& executable, std::string_view label,
                         const Brand& brand) {
    return fill(text, xml_escape(executable.string()), xml_escape(label), xml_escape(brand.display_name));
}

std::string sync_service(const fs::path& executable, const Brand& brand) {
    return fill(kSyncService, systemd_exec_program(executable.string()), "", brand.display_name);
}

std::string sync_timer(const Brand& brand) { return fill(kSyncTimer, "", "", brand.display_name); }

std::string service_name(const Brand& brand) { return fmt::format("{}.service", brand.systemd_sync_unit); }
std::string timer_name(const Brand& brand) { return fmt::format("{}.timer", brand.systemd_sync_unit); }

// The three paths that make up a registered sync job. They count as one: the job is reported
// present only when all of them exist, while removal starts work if a single one does.
struct SyncUnitFiles {
    fs::path service;
    fs::path timer;
    fs::path link;  // the timer's enablement in timers.target.wants
};

// Works out the paths without looking at the disk. For a unit named "acme-sync" they are
// systemd/user/acme-sync.service, systemd/user/acme-sync.timer and
// systemd/user/timers.target.wants/acme-sync.timer under the configuration folder. Empty when that
// folder does not resolve.
std::optional<SyncUnitFiles> sync_unit_files(const platform::Environment& env, const Brand& brand) {
    const auto home = basedirs::config_home(env);
    if (!home) return std::nullopt;
    const auto dir = *home / "systemd" / "user";
    return SyncUnitFiles{dir / service_name(brand), dir / timer_name(brand),
                         dir / "timers.target.wants" / timer_name(brand)};
}

// The file is named after the launchd label on Linux too, which matches what autostart_name
// returns for this platform. Changing the name would leave entries written earlier out of reach of
// removal and lookup.
std::optional<fs::path> autostart_entry(const platform::Environment& env, const Brand& brand) {
    const auto home = basedirs::config_home(env);
    if (!home) return std::nullopt;
    return *home / "autostart" / fmt::format("{}.desktop", brand.launchd_gui_label);
}

constexpr std::string_view kNoHome = "cannot resolve the user's home directory";

// Talks to the calling user's own service manager, not the system one. The text passed last is the
// command as a person would type it, such as "systemctl --user daemon-reload", for use in
// messages.
std::expected<void, CommandError> systemctl_user(const fs::path& systemctl, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"--user"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_tool(systemctl, argv, fmt::format("systemctl --user {}", fmt::join(args, " ")));
}

// Carried inside a std::expected, which leaves room for the third case, a look that failed.
// Callers must not read that as No.
enum class Found { Yes, No };

// Whether something (a link counts itself) is at `path`. A missing file or a file where a
// folder should be is "no"; anything else that stops the look is the error.
std::expected<Found, io::Error> lookup(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return Found::Yes;
    if (errno == ENOENT || errno == ENOTDIR) return Found::No;
    return std::unexpected(io::last_os_error());
}

// Present needs every path; the first one that is missing or cannot be examined settles the
// answer, so order counts: a missing path ahead of an unreadable one gives Absent, the reverse
// Undetermined. An empty list would give Present, so callers pass at least one path.
TaskPresence probe(const std::vector<fs::path>& paths) {
    for (const auto& path : paths) {
        const auto found = lookup(path);
        if (!found) return TaskPresence::Undetermined;
        if (*found == Found::No) return TaskPresence::Absent;
    }
    return TaskPresence::Present;
}

// Deletes each path that is there and checks it is gone; whether any was there.
std::expected<bool, ScheduleRemoveError> delete_all(const std::vector<fs::path>& paths) {
    // Set as soon as something is found, so it stays true even if the file vanishes before the
    // unlink.
    bool any = false;
    for (const auto& path : paths) {
        const auto found = lookup(path);
        if (!found) return std::unexpected(ScheduleRemoveError{ScheduleRemoveError::Remove{path, found.error()}});
        if (*found == Found::No) continue;
        any = true;
        // ENOENT here means someone else removed the file between the look and the unlink, which
        // is the wanted result. Other errors stop the loop, with the paths before this one already
        // deleted.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(ScheduleRemoveError{ScheduleRemoveError::Remove{path, io::last_os_error()}});
        // A successful unlink is followed by a second look, which catches a file that was put back
        // in the meantime; reporting it as removed would be false.
        const auto after = lookup(path);
        if (!after) return std::unexpected(ScheduleRemoveError{ScheduleRemoveError::Remove{path, after.error()}});
        if (*after == Found::Yes)
            return std::unexpected(
                ScheduleRemoveError{ScheduleRemoveError::Remove{path, io::other("still exists after deletion")}});
    }
    return any;
}

// The counterpart of probe for removal: one path is enough, so a half-finished registration, such
// as a service file without its timer, still counts as something to clean up.
std::expected<bool, ScheduleRemoveError> any_present(const std::vector<fs::path>& paths) {
    for (const auto& path : paths) {
        const auto found = lookup(path);
        if (!found) return std::unexpected(ScheduleRemoveError{ScheduleRemoveError::Remove{path, found.error()}});
        if (*found == Found::Yes) return true;
    }
    return false;
}

TaskPresence cached_or_probed(TaskCell& cell, const std::optional<std::vector<fs::path>>& paths) {
    // A known answer is returned without touching the disk, even when the paths could not be
    // resolved.
    if (const auto known = cell.get()) return *known;
    // The cell's lock is not held while the files are looked at.
    if (!paths) return TaskPresence::Undetermined;
    const auto found = probe(*paths);
    // A look that failed is not stored, so a passing problem does not stick and the next call
    // tries again.
    if (found != TaskPresence::Undetermined) cell.set(found);
    return found;
}

}  // namespace

// The name the job goes by in each system's scheduler. On Linux it is the unit stem without
// ".service" or ".timer".
std::string sync_job_name(Platform platform, const Brand& brand) {
    switch (platform) {
        case Platform::MacOs: return std::string(brand.launchd_sync_label);
        case Platform::Windows: return std::string(brand.sync_task_name);
        default: return std::string(brand.systemd_sync_unit);
    }
}

std::string autostart_name(Platform platform, const Brand& brand) {
    if (platform == Platform::Windows) return std::string(brand.gui_autostart_name);
    return std::string(brand.launchd_gui_label);
}

// On Windows the file takes the systemd stem while the task itself goes by sync_task_name, so the
// two names differ. The "+" name stands for one file holding both Linux units, which has to be
// split before systemd can use it.
std::string schedule_file_name(Platform platform, const Brand& brand) {
    switch (platform) {
        case Platform::MacOs: return fmt::format("{}.plist", brand.launchd_sync_label);
        case Platform::Windows: return fmt::format("{}.xml", brand.systemd_sync_unit);
        default: return fmt::format("{}.service+timer", brand.systemd_sync_unit);
    }
}

std::string proxy_unit_name(const Brand& brand) { return fmt::format("{}-proxy", brand.app_slug); }

// Returns text for a person to follow and runs nothing. The doubled braces in the Linux text come
// out as single ones: for "acme-sync" it names acme-sync.{service,timer}, which a shell would
// expand to both files.
std::string schedule_instructions(Platform platform, const Brand& brand) {
    switch (platform) {
        case Platform::MacOs:
            return fmt::format(
                "Save to ~/Library/LaunchAgents/{0}, then: launchctl bootstrap gui/$(id -u) ~/Library/LaunchAgents/{0}",
                schedule_file_name(platform, brand));
        case Platform::Windows:
            return fmt::format("Save as {0}, then: schtasks /Create /TN \"{1}\" /XML {0}",
                               schedule_file_name(platform, brand), brand.sync_task_name);
        default:
            return fmt::format(
                "Split into ~/.config/systemd/user/{0}.{{service,timer}}, then: systemctl --user daemon-reload && "
                "systemctl --user enable --now {0}.timer {1}.service",
                brand.systemd_sync_unit, proxy_unit_name(brand));
    }
}

// Each platform gets one text. Linux needs two files, so both units are put in it, each under a "#
// === name ===" line; a line starting with "#" is a comment to systemd and may stay when the text
// is split.
std::string render_sync_template(Platform platform, const fs::path& executable, const Brand& brand) {
    switch (platform) {
        case Platform::MacOs: return xml_template(kMacSyncAgent, executable, sync_job_name(platform, brand), brand);
        case Platform::Windows:
            return xml_template(kWindowsSyncTask, executable, sync_job_name(platform, brand), brand);
        default:
            return fmt::format("# === {} ===\n{}\n# === {} ===\n{}", service_name(brand), sync_service(executable, brand),
                               timer_name(brand), sync_timer(brand));
    }
}

// The same three-way choice for the logon job, except that Linux gets a desktop entry rather than
// a unit, so its path goes through desktop_exec_argument instead of the systemd quoting.
std::string render_autostart_template(Platform platform, const fs::path& executable, const Brand& brand) {
    switch (platform) {
        case Platform::MacOs:
            return xml_template(kMacAutostartAgent, executable, autostart_name(platform, brand), brand);
        case Platform::Windows:
            return xml_template(kWindowsAutostartTask, executable, autostart_name(platform, brand), brand);
        default:
            return fill(kAutostartEntry, desktop_exec_argument(executable.string()), "", brand.display_name);
    }
}

std::expected<ScheduleTemplate, UninstallError> emit_schedule_template(Platform platform, const fs::path& executable,
                                                                       const Brand& brand) {
    std::error_code ec;
    fs::path folder = fs::current_path(ec);
    // If the current folder cannot be named, the relative "." still reaches it, and the reported
    // path is then relative as well.
    if (ec) folder = ".";
    const auto name = schedule_file_name(platform, brand);
    const auto path = folder / name;
    // The current folder may be another account's, with a link planted under the name: the
    // file replaces whatever is there and is never written through it.
    const platform::Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // A folder that cannot be opened and a write that fails end up in the same result, so the one
    // check below covers both. The write goes through the open folder handle, so renaming the
    // folder in between does not redirect it.
    auto written = dir.get() < 0 ? std::expected<void, io::Error>(std::unexpected(io::last_os_error()))
                                 : policy_writer::spool::write_file_at(dir.get(), name,
                                                                       render_sync_template(platform, executable, brand),
                                                                       platform::effective_uid(), 0644);
    if (!written) return std::unexpected(UninstallError{UninstallError::Schedule{path, written.error()}});
    return ScheduleTemplate{path, schedule_instructions(platform, brand), platform};
}

std::expected<ScheduleApplied, UninstallError> register_sync_task(ScheduledTaskCache& cache, Platform platform,
                                                                  const fs::path& executable,
                                                                  const platform::Environment& env,
                                                                  const Brand& brand) {
    // Refused before any file is written. The other platforms get the rendered template instead.
    if (platform != Platform::Linux) return std::unexpected(UninstallError{UninstallError::ScheduleOsMismatch{}});
    const auto files = sync_unit_files(env, brand);
    if (!files) return std::unexpected(UninstallError{UninstallError::ScheduleApply{std::string(kNoHome)}});

    // Both texts are rendered before the first write. The service comes before the timer, and the
    // link last of all, so the timer is not enabled while one of the files is still missing.
    const std::array<std::pair<const fs::path*, std::string>, 2> units{
        {{&files->service, sync_service(executable, brand)}, {&files->timer, sync_timer(brand)}}};
    for (const auto& [path, text] : units)
        if (auto written = fsutil::write_file_atomic(*path, text); !written)
            return std::unexpected(UninstallError{UninstallError::Schedule{*path, written.error()}});
    // The link is what enabling the timer amounts to on disk. Made here, it lets the user manager
    // pick the timer up at its next start even if the systemctl calls below fail.
    if (auto linked = replace_symlink(files->timer, files->link); !linked)
        return std::unexpected(UninstallError{UninstallError::Schedule{files->link, linked.error()}});

    // From here on the files are in place; what is left is telling the user manager.
    const auto not_activated = [&](std::string cause) {
        // The files exist but the manager may not know them, so neither Present nor Absent would
        // be true. Nothing is deleted; the error names both units so the user can activate them.
        set_task_cache(cache.sync, TaskPresence::Undetermined);
        return std::unexpected(UninstallError{
            UninstallError::ScheduleActivation{{service_name(brand), timer_name(brand)}, std::move(cause)}});
    };
    const auto systemctl = sysproc::find_on_path("systemctl", env);
    if (!systemctl) return not_activated("systemctl not found on PATH");
    // Without the reload the running manager would still work from the unit files it read earlier,
    // and enabling could act on an outdated timer.
    if (auto reloaded = systemctl_user(*systemctl, {"daemon-reload"}); !reloaded)
        return not_activated(reloaded.error().text());
    // `--now` also starts the timer at once instead of at the next logon. Only the timer is
    // enabled; it starts the service when due.
    if (auto enabled = systemctl_user(*systemctl, {"enable", "--now", timer_name(brand)}); !enabled)
        return not_activated(enabled.error().text());

    set_task_cache(cache.sync, TaskPresence::Present);
    const std::string unit(brand.systemd_sync_unit);
    return ScheduleApplied{
        unit, files->timer,
        {fmt::format("systemd user units: {} starts {} (logon + every 30m)", timer_name(brand), service_name(brand))},
        Platform::Linux};
}

std::expected<ScheduleRemoval, ScheduleRemoveError> remove_sync_task(ScheduledTaskCache& cache,
                                                                     const platform::Environment& env,
                                                                     const Brand& brand) {
    const auto files = sync_unit_files(env, brand);
    if (!files) return std::unexpected(ScheduleRemoveError{ScheduleRemoveError::NoHome{}});
    const std::string name(brand.systemd_sync_unit);
    // Deletion follows this order. The link goes first, so if a later deletion fails the timer is
    // no longer enabled.
    const std::vector<fs::path> paths{files->link, files->timer, files->service};

    auto there = any_present(paths);
    if (!there) return std::unexpected(there.error());
    // With no file present the manager is not asked, since disabling an unknown unit would fail
    // and turn a harmless repeat into an error. If disabling fails, the function returns with the
    // files and the cache untouched.
    if (*there) {
        // Stop the timer before its file goes, so nothing is left running.
        if (const auto systemctl = sysproc::find_on_path("systemctl", env))
            if (auto disabled = systemctl_user(*systemctl, {"disable", "--now", timer_name(brand)}); !disabled)
                return std::unexpected(ScheduleRemoveError{ScheduleRemoveError::Command{disabled.error()}});
    }
    auto deleted = delete_all(paths);
    if (!deleted) return std::unexpected(deleted.error());
    // The folders the units and their enablement went into go too, each only when it is empty.
    for (const auto& folder : {files->link.parent_path(), files->service.parent_path(),
                               files->service.parent_path().parent_path()})
        ::rmdir(folder.c_str());
    // Reached only once delete_all has confirmed that each path is gone; the results of the folder
    // removals do not matter here.
    set_task_cache(cache.sync, TaskPresence::Absent);
    // Both flags are needed because `systemctl disable` removes the link itself. If the link was
    // the only thing left, there is true but delete_all finds nothing, and the answer must still
    // be Removed.
    if (*there || *deleted) return schedule_removal::Removed{name};
    return schedule_removal::NotRegistered{name};
}

// One file is the whole registration: desktop sessions read the autostart folder at logon, so
// there is no manager to tell and the program is not started now. An existing entry is replaced.
// The cache changes only after the write has succeeded.
std::expected<fs::path, io::Error> register_autostart_task(ScheduledTaskCache& cache, const fs::path& executable,
                                                          const platform::Environment& env, const Brand& brand) {
    const auto path = autostart_entry(env, brand);
    if (!path) return std::unexpected(io::error(io::ErrorKind::NotFound, std::string(kNoHome)));
    if (auto written = fsutil::write_file_atomic(*path, render_autostart_template(Platform::Linux, executable, brand));
        !written)
        return std::unexpected(
            written.error().with_message(fmt::format("failed to write {}: {}", path->string(), written.error().text())));
    set_task_cache(cache.autostart, TaskPresence::Present);
    return *path;
}

std::expected<ScheduleRemoval, ScheduleRemoveError> remove_autostart_task(ScheduledTaskCache& cache,
                                                                          const platform::Environment& env,
                                                                          const Brand& brand) {
    const auto path = autostart_entry(env, brand);
    if (!path) return std::unexpected(ScheduleRemoveError{ScheduleRemoveError::NoHome{}});
    // An entry that does not exist is no error: delete_all returns false, the cache is set to
    // Absent, and the answer is NotRegistered. Unlike the sync removal, this leaves the folder in
    // place.
    auto deleted = delete_all({*path});
    if (!deleted) return std::unexpected(deleted.error());
    set_task_cache(cache.autostart, TaskPresence::Absent);
    const auto name = autostart_name(Platform::Linux, brand);
    if (*deleted) return schedule_removal::Removed{name};
    return schedule_removal::NotRegistered{name};
}

// Units without their link count as Absent, because a timer that is not enabled does not start at
// logon. When the configuration folder does not resolve, paths stays empty and the answer is
// Undetermined unless the cache knows better.
TaskPresence sync_task_registered(ScheduledTaskCache& cache, const platform::Environment& env, const Brand& brand) {
    std::optional<std::vector<fs::path>> paths;
    if (const auto files = sync_unit_files(env, brand)) paths = std::vector{files->service, files->timer, files->link};
    return cached_or_probed(cache.sync, paths);
}

// Checks that the entry exists, not what it says: one pointing at an older executable still counts
// as Present.
TaskPresence autostart_registered(ScheduledTaskCache& cache, const platform::Environment& env, const Brand& brand) {
    std::optional<std::vector<fs::path>> paths;
    if (const auto path = autostart_entry(env, brand)) paths = std::vector{*path};
    return cached_or_probed(cache.autostart, paths);
}

// The register and remove functions call this with Present or Absent only after their last step
// that can fail, so an error return never leaves a success recorded.
void set_task_cache(TaskCell& cell, TaskPresence value) { cell.set(value); }

}  // namespace ostrel::install::apply
