// The program's scheduled jobs: the periodic sync (at login and every 30 minutes) and the
// start of the GUI at login.
//
// Names and templates cover the three schedulers an administrator may deploy to: launchd
// (macOS), Task Scheduler (Windows) and systemd (Linux); `install --emit-schedule-template`
// writes any of them. On this system the jobs are registered as systemd user units (a oneshot
// service and its timer, enabled through the timer's link in "timers.target.wants") under
// $XDG_CONFIG_HOME/systemd/user, else ~/.config/systemd/user, and an XDG autostart entry under
// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart. `systemctl --user` is run when it is
// on PATH, always with an argv and never through a shell.
//
// Everything here blocks its caller until the files are written and any child has ended;
// callers on the runtime use the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <variant>

#include "brand.hpp"
#include "context/scheduled_task_cache.hpp"
#include "install/command_error.hpp"
#include "install/error.hpp"
#include "install/outcome.hpp"
#include "io/error.hpp"
#include "platform/environment.hpp"

namespace ostrel::install::apply {

using context::ScheduledTaskCache;
using context::TaskCell;
using context::TaskPresence;

namespace schedule_removal {
// The job was there and is gone now.
struct Removed {
    std::string name;
    friend bool operator==(const Removed&, const Removed&) = default;
};
// Nothing of the job was there.
struct NotRegistered {
    std::string name;
    friend bool operator==(const NotRegistered&, const NotRegistered&) = default;
};
}  // namespace schedule_removal
using ScheduleRemoval = std::variant<schedule_removal::Removed, schedule_removal::NotRegistered>;

// The sync job's name: the launchd sync label (macOS), the Windows sync task name (Windows),
// the systemd sync unit (Linux).
std::string sync_job_name(Platform platform, const brand::Brand& brand = brand::current());

// The start-at-login job's name: the Windows GUI task name for Windows, else the launchd GUI
// label (also the stem of the Linux autostart entry).
std::string autostart_name(Platform platform, const brand::Brand& brand = brand::current());

// The emitted template's file name: "{launchd sync label}.plist", "{systemd unit}.xml",
// "{systemd unit}.service+timer".
std::string schedule_file_name(Platform platform, const brand::Brand& brand = brand::current());

// "{app slug}-proxy".
std::string proxy_unit_name(const brand::Brand& brand = brand::current());

// How to put an emitted template in place, one line.
std::string schedule_instructions(Platform platform, const brand::Brand& brand = brand::current());

// The sync job's definition: the Windows task XML, the macOS property list, or the Linux
// service and timer units in one text (each under a "# === {name} ===" line). `executable` is
// written as each format needs it (quoting.hpp); an ordinary path stays as it is.
std::string render_sync_template(Platform platform, const std::filesystem::path& executable,
                                 const brand::Brand& brand = brand::current());

// The start-at-login definition: the Windows task XML, the macOS property list, or the Linux
// autostart desktop entry.
std::string render_autostart_template(Platform platform, const std::filesystem::path& executable,
                                      const brand::Brand& brand = brand::current());

// Writes the sync template of `platform` into the current folder ("." when it cannot be
// determined), replacing a file of that name. Failure: `Schedule` with the path.
std::expected<ScheduleTemplate, UninstallError> emit_schedule_template(Platform platform,
                                                                       const std::filesystem::path& executable,
                                                                       const brand::Brand& brand = brand::current());

// Registers the sync job on this system (`platform` must be Linux, else `ScheduleOsMismatch`):
// writes "{unit}.service" and "{unit}.timer" and the timer's enablement link, replacing what
// an earlier registration left, then runs `systemctl --user daemon-reload` and `systemctl --user
// enable --now {unit}.timer`. Failures: `ScheduleApply` (no home folder), `Schedule` (a file or
// the link), `ScheduleActivation` (no systemctl on PATH, or a failing one; the files stay).
// Success marks the sync cell present.
std::expected<ScheduleApplied, UninstallError> register_sync_task(ScheduledTaskCache& cache, Platform platform,
                                                                  const std::filesystem::path& executable,
                                                                  const platform::Environment& env = {},
                                                                  const brand::Brand& brand = brand::current());

// Takes the sync job back: with systemctl on PATH `systemctl --user disable --now {unit}.timer`
// first, then the link and both unit files are deleted and their absence checked, and the
// link's folder, the unit folder and its parent are removed when empty. `Removed`
// when anything was there, `NotRegistered` only when nothing was; both mark the cell absent. A
// failure leaves the cell as it was.
std::expected<ScheduleRemoval, ScheduleRemoveError> remove_sync_task(ScheduledTaskCache& cache,
                                                                     const platform::Environment& env = {},
                                                                     const brand::Brand& brand = brand::current());

// Writes the autostart entry "{launchd GUI label}.desktop" (replacing an earlier one) and marks
// the start-at-login cell present; its path. Failures: "cannot resolve the user's home
// directory", "failed to write {path}: {cause}".
std::expected<std::filesystem::path, io::Error> register_autostart_task(ScheduledTaskCache& cache,
                                                                        const std::filesystem::path& executable,
                                                                        const platform::Environment& env = {},
                                                                        const brand::Brand& brand = brand::current());

// Deletes the autostart entry, as remove_sync_task does for the units.
std::expected<ScheduleRemoval, ScheduleRemoveError> remove_autostart_task(ScheduledTaskCache& cache,
                                                                          const platform::Environment& env = {},
                                                                          const brand::Brand& brand = brand::current());

// Whether the job is registered: the cell's value when known; else a look at the files (sync:
// both units and the timer's link; start at login: the entry), stored in the cell. A file
// whose presence cannot be learnt (a folder that cannot be searched, no home folder) gives
// Undetermined, which is not stored, so the next call looks again.
TaskPresence sync_task_registered(ScheduledTaskCache& cache, const platform::Environment& env = {},
                                  const brand::Brand& brand = brand::current());
TaskPresence autostart_registered(ScheduledTaskCache& cache, const platform::Environment& env = {},
                                  const brand::Brand& brand = brand::current());

// Stores Present or Absent in the cell; Undetermined empties it.
void set_task_cache(TaskCell& cell, TaskPresence value);

}  // namespace ostrel::install::apply
