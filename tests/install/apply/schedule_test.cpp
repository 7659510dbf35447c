/*
 * Checks the job definitions that run a periodic sync or start the program at logon on Windows,
 * macOS and Linux, and the code that registers, probes and removes them on Linux. Expected texts
 * are stored whole with a @BINARY@ mark, which with_binary fills with a path already escaped for
 * that format. The registration tests work on files below a temporary home, with a fake systemctl
 * that logs its arguments and can be told to fail. Register, probe and remove calls share a
 * ScheduledTaskCache, so a probe's answer depends on the calls made before it.
 */
#include "install/apply/schedule.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "brand_record.hpp"
#include "support/build_path.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace ostrel::install::apply {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The expected names below are literals that belong to this record, so it is handed to the
// functions explicitly instead of leaving them to pick a brand.
const brand::Brand& quenlo = app::brand_record;

// Holds nothing that any of the formats has to quote or escape, so it has to appear unchanged in
// each of them.
constexpr std::string_view kOrdinary = "/opt/quenlo/bin/quenlo-ostrel";
// Spaces, a specifier sign and a markup character at once.
constexpr std::string_view kAwkward = "/opt/My Apps/50% & more/quenlo-ostrel";

// PT30M is the ISO 8601 form of 30 minutes, the same interval as the 1800 seconds in the macOS
// text and the 30min in the Linux timer. The logon trigger adds a run at sign-in.
constexpr std::string_view kWindowsSync = R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.4" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <Description>Quenlo Ostrel plugin + MCP allowlist sync</Description>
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
      <Command>@BINARY@</Command>
      <Arguments>sync</Arguments>
    </Exec>
  </Actions>
</Task>
)";

// Unlike the sync task, this one starts a program that keeps running. PT0S lifts the execution
// time limit, which Task Scheduler would otherwise set to three days, the battery settings keep it
// alive on a laptop, and IgnoreNew prevents a second instance when it is already up.
constexpr std::string_view kWindowsAutostart = R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.4" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <Description>Start Quenlo Ostrel at logon so the governing proxy is up before any agent runs</Description>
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
      <Command>@BINARY@</Command>
      <Arguments>gui</Arguments>
    </Exec>
  </Actions>
</Task>
)";

// StartInterval is in seconds, so 1800 is 30 minutes. RunAtLoad adds a run as soon as launchd
// loads the job, which for a user agent happens at login.
constexpr std::string_view kMacSync = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>Label</key>
    <string>example.quenlo.ostrel.sync</string>
    <key>ProgramArguments</key>
    <array>
        <string>@BINARY@</string>
        <string>sync</string>
    </array>
    <key>RunAtLoad</key>
    <true/>
    <key>StartInterval</key>
    <integer>1800</integer>
    <key>StandardOutPath</key>
    <string>/tmp/example.quenlo.ostrel.sync.log</string>
    <key>StandardErrorPath</key>
    <string>/tmp/example.quenlo.ostrel.sync.err</string>
</dict>
</plist>
)";

// There is no StartInterval and no KeepAlive, so launchd starts the program once at load and does
// not bring it back after the user quits it.
constexpr std::string_view kMacAutostart = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>Label</key>
    <string>example.quenlo.ostrel.gui</string>
    <key>ProgramArguments</key>
    <array>
        <string>@BINARY@</string>
        <string>gui</string>
    </array>
    <key>RunAtLoad</key>
    <true/>
    <key>ProcessType</key>
    <string>Interactive</string>
</dict>
</plist>
)";

// With the oneshot type systemd counts the unit as started once the process has exited, which
// suits a sync that runs and ends. Nice=10 lowers its priority against the user's other work.
constexpr std::string_view kLinuxService = R"([Unit]
Description=Quenlo Ostrel plugin + MCP allowlist sync
After=network-online.target

[Service]
Type=oneshot
ExecStart=@BINARY@ sync
Nice=10

[Install]
WantedBy=default.target
)";

// The timer has no Unit= line, so systemd starts the service that shares its base name. The two
// unit files therefore have to be named alike.
constexpr std::string_view kLinuxTimer = R"([Unit]
Description=Periodic Quenlo Ostrel sync

[Timer]
OnBootSec=2min
OnUnitActiveSec=30min
Persistent=true

[Install]
WantedBy=timers.target
)";

constexpr std::string_view kLinuxAutostart = R"([Desktop Entry]
Type=Application
Name=Quenlo Ostrel
Comment=Start Quenlo Ostrel at logon so the governing proxy is up before any agent runs
Exec=@BINARY@ gui
)";

// Puts the path in exactly as given, so the caller has to pass it already escaped for the format.
// Each expected text holds the mark once.
std::string with_binary(std::string_view text, std::string_view binary) {
    std::string out(text);
    const auto at = out.find("@BINARY@");
    // 8 is the length of the mark. If a text had no mark, find would return npos and replace would
    // throw, so such a mistake fails the test instead of passing unnoticed.
    out.replace(at, 8, binary);
    return out;
}

// Both units are emitted as one text, each under a comment heading with its file name. The path
// occurs in the service alone, so the timer is appended as it is.
std::string linux_sync(std::string_view binary) {
    return "# === quenlo-ostrel-sync.service ===\n" + with_binary(kLinuxService, binary) +
           "\n# === quenlo-ostrel-sync.timer ===\n" + std::string(kLinuxTimer);
}

TEST(ScheduleNames, ComeFromTheBrandPerPlatform) {
    struct Row {
        Platform platform;
        std::string job, autostart, file, instructions;
    };
    // On Linux the emitted file has a single name ending in service+timer because it holds both
    // units, and the instructions tell the user to split it. The sync job is named after its
    // systemd unit, while the autostart entry uses the same dotted name as on macOS.
    const Row rows[] = {
        {Platform::MacOs, "example.quenlo.ostrel.sync", "example.quenlo.ostrel.gui", "example.quenlo.ostrel.sync.plist",
         "Save to ~/Library/LaunchAgents/example.quenlo.ostrel.sync.plist, then: launchctl bootstrap gui/$(id -u) "
         "~/Library/LaunchAgents/example.quenlo.ostrel.sync.plist"},
        {Platform::Windows, "QuenloOstrelSync", "QuenloOstrelGui", "quenlo-ostrel-sync.xml",
         R"(Save as quenlo-ostrel-sync.xml, then: schtasks /Create /TN "QuenloOstrelSync" /XML quenlo-ostrel-sync.xml)"},
        {Platform::Linux, "quenlo-ostrel-sync", "example.quenlo.ostrel.gui", "quenlo-ostrel-sync.service+timer",
         "Split into ~/.config/systemd/user/quenlo-ostrel-sync.{service,timer}, then: systemctl --user daemon-reload "
         "&& systemctl --user enable --now quenlo-ostrel-sync.timer quenlo-ostrel-proxy.service"},
    };
    for (const auto& row : rows) {
        // Adds the platform to a failure message, since the rows share the same check lines.
        SCOPED_TRACE(platform_name(row.platform));
        EXPECT_EQ(sync_job_name(row.platform, quenlo), row.job);
        EXPECT_EQ(autostart_name(row.platform, quenlo), row.autostart);
        EXPECT_EQ(schedule_file_name(row.platform, quenlo), row.file);
        EXPECT_EQ(schedule_instructions(row.platform, quenlo), row.instructions);
    }
    EXPECT_EQ(proxy_unit_name(quenlo), "quenlo-ostrel-proxy");
}

TEST(ScheduleTemplates, AreByteExactForEveryPlatformAndPath) {
    struct Row {
        Platform platform;
        bool autostart;
        std::string_view executable;
        std::string expected;
    };
    // XML changes the ampersand and leaves the percent sign alone.
    const std::string xml_awkward = "/opt/My Apps/50% &amp; more/quenlo-ostrel";
    // The unit and the desktop entry leave the ampersand alone but need quotes for the spaces and
    // a doubled percent sign. For this path both rules give the same text, so one string serves
    // both.
    const std::string quoted_awkward = R"("/opt/My Apps/50%% & more/quenlo-ostrel")";
    const Row rows[] = {
        {Platform::Windows, false, kOrdinary, with_binary(kWindowsSync, kOrdinary)},
        {Platform::Windows, false, kAwkward, with_binary(kWindowsSync, xml_awkward)},
        {Platform::Windows, true, kOrdinary, with_binary(kWindowsAutostart, kOrdinary)},
        {Platform::Windows, true, kAwkward, with_binary(kWindowsAutostart, xml_awkward)},
        {Platform::MacOs, false, kOrdinary, with_binary(kMacSync, kOrdinary)},
        {Platform::MacOs, false, kAwkward, with_binary(kMacSync, xml_awkward)},
        {Platform::MacOs, true, kOrdinary, with_binary(kMacAutostart, kOrdinary)},
        {Platform::MacOs, true, kAwkward, with_binary(kMacAutostart, xml_awkward)},
        {Platform::Linux, false, kOrdinary, linux_sync(kOrdinary)},
        {Platform::Linux, false, kAwkward, linux_sync(quoted_awkward)},
        {Platform::Linux, true, kOrdinary, with_binary(kLinuxAutostart, kOrdinary)},
        {Platform::Linux, true, kAwkward, with_binary(kLinuxAutostart, quoted_awkward)},
        // A path that looks like a placeholder is taken as it is, never filled in again.
        {Platform::Linux, false, "/srv/{label}/{app}/x", linux_sync("/srv/{label}/{app}/x")},
        {Platform::MacOs, true, "/srv/{label}/x", with_binary(kMacAutostart, "/srv/{label}/x")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(fmt::format("{} {} {}", platform_name(row.platform), row.autostart, row.executable));
        const auto text = row.autostart ? render_autostart_template(row.platform, row.executable, quenlo)
                                        : render_sync_template(row.platform, row.executable, quenlo);
        EXPECT_EQ(text, row.expected);
    }
}

TEST(ScheduleTemplates, LinuxUnitsAreTwentyFourLinesWithAFinalLineFeed) {
    const auto text = render_sync_template(Platform::Linux, kOrdinary, quenlo);
    // The heading, 11 service lines, a blank line, the second heading and 10 timer lines make 1 +
    // 11 + 1 + 1 + 10 = 24.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 24);
    EXPECT_TRUE(text.ends_with("WantedBy=timers.target\n"));
    // Hidden=true in a desktop entry means that the entry counts as deleted, so such a line would
    // switch the start at login off.
    EXPECT_EQ(render_autostart_template(Platform::Linux, kOrdinary, quenlo).find("Hidden="), std::string::npos);
}

// Runs the test in a fresh temporary folder as the current folder.
class InFolder {
public:
    // dir is declared before previous_, so the temporary folder already exists when the body
    // switches to it.
    InFolder() : previous_(fs::current_path()) { fs::current_path(dir.path()); }
    // The body runs before the members are destroyed, so the process has left the temporary folder
    // by the time dir removes it.
    ~InFolder() { fs::current_path(previous_); }
    testing::TempDir dir;

private:
    fs::path previous_;
};

TEST(EmitScheduleTemplate, WritesTheTemplateIntoTheCurrentFolder) {
    for (const auto platform : {Platform::Linux, Platform::Windows, Platform::MacOs}) {
        SCOPED_TRACE(platform_name(platform));
        // Created inside the loop, so each platform starts in an empty folder and a file from the
        // round before cannot satisfy the check.
        InFolder here;
        const auto emitted = emit_schedule_template(platform, kAwkward, quenlo);
        ASSERT_TRUE(emitted) << emitted.error().text();
        const auto path = here.dir.path() / schedule_file_name(platform, quenlo);
        // The result carries the full path, not just the file name, although the function is given
        // no folder.
        EXPECT_EQ(*emitted, (ScheduleTemplate{path, schedule_instructions(platform, quenlo), platform}));
        EXPECT_EQ(read_file(path), render_sync_template(platform, kAwkward, quenlo));
        // Emitting again replaces the file.
        write_file(path, "old");
        ASSERT_TRUE(emit_schedule_template(platform, kAwkward, quenlo));
        EXPECT_EQ(read_file(path), render_sync_template(platform, kAwkward, quenlo));
    }
}

// Root writing into a folder another account owns: a link that account planted under the name
// is replaced by the template, and the file it pointed at is left as it was.
TEST(EmitScheduleTemplate, ALinkPlantedUnderTheNameIsReplacedNeverWrittenThrough) {
    // Changing the owner of a folder and acting as a second account both need root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root and another account";
    InFolder here;
    const auto precious = here.dir / "precious";
    write_file(precious, "root's own");
    ::chmod(precious.c_str(), 0600);
    ::chmod(here.dir.path().c_str(), 0755);
    const auto theirs = here.dir / "theirs";
    fs::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), testing::kNobody, testing::kNobody), 0);
    const auto path = theirs / schedule_file_name(Platform::Linux, quenlo);
    // The link is created as the other account, so both the link and the folder around it belong
    // to that account, as they would in a real case.
    testing::run_as_nobody([&] { fs::create_symlink(precious, path); });
    // The destructor of here still returns to the folder that was current before the test, so this
    // second change needs no undoing.
    fs::current_path(theirs);

    const auto emitted = emit_schedule_template(Platform::Linux, kOrdinary, quenlo);
    ASSERT_TRUE(emitted) << emitted.error().text();
    EXPECT_EQ(read_file(precious), "root's own");
    // symlink_status looks at the entry itself. Plain status would follow a surviving link to the
    // precious file and report a regular file as well.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(read_file(path), render_sync_template(Platform::Linux, kOrdinary, quenlo));
    // The file behind the link was set to 0600, so 0644 also shows that a new file stands under
    // the name.
    EXPECT_EQ(testing::mode_of(path), 0644u);
}

TEST(EmitScheduleTemplate, AWriteFailureNamesThePath) {
    InFolder here;
    const auto path = here.dir.path() / "quenlo-ostrel-sync.service+timer";
    // A folder already standing under the file's name makes the write fail for any account, root
    // included.
    fs::create_directory(path);
    const auto emitted = emit_schedule_template(Platform::Linux, kOrdinary, quenlo);
    ASSERT_FALSE(emitted);
    ASSERT_TRUE(emitted.error().as<UninstallError::Schedule>());
    // The text after the path comes from the system, so the test fixes just the part before it.
    EXPECT_TRUE(emitted.error().text().starts_with("failed to write " + path.string() + ": ")) << emitted.error().text();
}

// A temporary home with its own XDG config folder and a PATH holding only the fake systemctl.
class ScheduleFixture : public ::testing::Test {
protected:
    // The fake is linked into bin under the name systemctl, and the files that steer it and record
    // its calls live in the same folder.
    ScheduleFixture() {
        fs::create_directories(home);
        fs::create_directories(bin);
        fs::create_symlink(ostrel::testing::build_path("tests/fake-systemctl"), bin / "systemctl");
    }

    // The environment is built from scratch, so PATH holds just the given folder and the machine's
    // real systemctl cannot be found by accident. Tests pass root / "empty", which is not created,
    // to act as a system without systemctl.
    platform::Environment env(const fs::path& path_dir) const {
        return platform::Environment(
            {{"HOME", home.string()}, {"XDG_CONFIG_HOME", config.string()}, {"PATH", path_dir.string()}});
    }
    platform::Environment env() const { return env(bin); }

    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::istringstream text(read_file(bin / "calls"));
        // The fake writes one line for each run with the arguments separated by spaces, so the
        // order of the lines is the order of the calls.
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }
    // The fake fails the verb with `code`, printing `message`.
    void fail(std::string_view verb, int code, std::string_view message) const {
        // The exit code belongs to one verb, but the message file is shared, so a later call of
        // fail replaces the message for the verbs set up earlier.
        write_file(bin / fmt::format("exit-{}", verb), std::to_string(code));
        write_file(bin / "stderr", message);
    }

    // Members are initialised in the order of declaration and the paths build on each other: root,
    // then config, then units, then link. Moving one above the path it uses would read an object
    // that is not yet built.
    testing::TempDir root;
    fs::path home = root / "home";
    // The space in the name makes the tests cover paths that need care when they are quoted or
    // split.
    fs::path config = root / "xdg config";
    fs::path bin = root / "bin";
    fs::path units = config / "systemd" / "user";
    fs::path service = units / "quenlo-ostrel-sync.service";
    fs::path timer = units / "quenlo-ostrel-sync.timer";
    // A link in timers.target.wants is how systemd marks a timer as enabled for that target.
    fs::path link = units / "timers.target.wants" / "quenlo-ostrel-sync.timer";
    fs::path entry = config / "autostart" / "example.quenlo.ostrel.gui.desktop";
    // GoogleTest builds a new fixture for each test, so the cells start empty and a first probe
    // has to look at the disk.
    ScheduledTaskCache cache;
};

// Only the timer is enabled, because the timer starts the service when it is due.
const std::string kEnable = "--user enable --now quenlo-ostrel-sync.timer";
const std::string kReload = "--user daemon-reload";
const std::string kDisable = "--user disable --now quenlo-ostrel-sync.timer";

// Follows one job through its life: registered twice, probed, removed, and removed again when
// nothing is left.
TEST_F(ScheduleFixture, RegisterTwiceThenRemove) {
    const ScheduleApplied applied{
        "quenlo-ostrel-sync",
        timer,
        {"systemd user units: quenlo-ostrel-sync.timer starts quenlo-ostrel-sync.service (logon + every 30m)"},
        Platform::Linux};
    // The second round finds the units and the link in place and has to succeed with the same
    // result, so registering is repeatable.
    for (int round = 0; round < 2; ++round) {
        const auto registered = register_sync_task(cache, Platform::Linux, kAwkward, env(), quenlo);
        ASSERT_TRUE(registered) << registered.error().text();
        EXPECT_EQ(*registered, applied);
    }
    EXPECT_EQ(read_file(service), with_binary(kLinuxService, R"("/opt/My Apps/50%% & more/quenlo-ostrel")"));
    EXPECT_EQ(read_file(timer), kLinuxTimer);
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), timer);
    // Each round reloads before it enables, because the manager has to read the new unit files
    // before it can enable the timer.
    EXPECT_EQ(calls(), (std::vector{kReload, kEnable, kReload, kEnable}));
    EXPECT_EQ(sync_task_registered(cache, env(), quenlo), TaskPresence::Present);
    // A foreign unit in the same folder lets the test show that a removal touches its own files
    // alone.
    const auto neighbour = units / "someone-else.service";
    write_file(neighbour, "[Service]\n");

    const auto removed = remove_sync_task(cache, env(), quenlo);
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_EQ(*removed, ScheduleRemoval{schedule_removal::Removed{"quenlo-ostrel-sync"}});
    EXPECT_EQ(calls().back(), kDisable);
    // symlink_status is used so that a dangling link would still count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    // The emptied enablement folder goes; the unit folder stays with another unit in it.
    EXPECT_FALSE(fs::exists(link.parent_path()));
    EXPECT_EQ(read_file(neighbour), "[Service]\n");
    EXPECT_FALSE(fs::exists(timer));
    EXPECT_FALSE(fs::exists(service));
    // The removal stores its outcome in the cell, so a later probe can answer without looking at
    // the disk.
    EXPECT_EQ(cache.sync.get(), TaskPresence::Absent);

    // Nothing left: no systemctl run, and the removal says so.
    const auto again = remove_sync_task(cache, env(), quenlo);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, ScheduleRemoval{schedule_removal::NotRegistered{"quenlo-ostrel-sync"}});
    // Two rounds of two calls and one disable make five. The second removal added none, and no
    // reload follows the disable.
    EXPECT_EQ(calls().size(), 5u);
}

TEST_F(ScheduleFixture, OnlyThisSystemsSchedulerIsRegistered) {
    for (const auto platform : {Platform::Windows, Platform::MacOs}) {
        const auto registered = register_sync_task(cache, platform, kOrdinary, env(), quenlo);
        ASSERT_FALSE(registered);
        EXPECT_EQ(registered.error().text(), "--apply-schedule can only register a job for the OS it runs on");
    }
    // The refusal comes before any work: no unit folder was made and no command was run.
    EXPECT_FALSE(fs::exists(units));
    EXPECT_TRUE(calls().empty());
}

TEST_F(ScheduleFixture, WithoutSystemctlTheUnitsAreWrittenButNotActivated) {
    const auto registered = register_sync_task(cache, Platform::Linux, kOrdinary, env(root / "empty"), quenlo);
    ASSERT_FALSE(registered);
    ASSERT_TRUE(registered.error().as<UninstallError::ScheduleActivation>());
    // The message says that the units were written, because the user can finish the activation by
    // hand and does not need to start over.
    EXPECT_EQ(registered.error().text(),
              "scheduler units written (quenlo-ostrel-sync.service, quenlo-ostrel-sync.timer) but not activated: "
              "systemctl not found on PATH; activate them by hand or re-run --apply-schedule where systemd --user is "
              "available");
    EXPECT_EQ(read_file(service), with_binary(kLinuxService, kOrdinary));
    // No systemctl has run, so the link was made by the registration itself and not by the enable
    // command.
    EXPECT_TRUE(fs::is_symlink(link));
    // A registration that did not activate leaves the cell empty rather than claiming that the job
    // is present.
    EXPECT_EQ(cache.sync.get(), std::nullopt);

    // Removal without systemctl deletes the files alone.
    const auto removed = remove_sync_task(cache, env(root / "empty"), quenlo);
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_EQ(*removed, ScheduleRemoval{schedule_removal::Removed{"quenlo-ostrel-sync"}});
    EXPECT_FALSE(fs::exists(units / "quenlo-ostrel-sync.service"));
}

TEST_F(ScheduleFixture, AFailingSystemctlIsReportedAndTheFilesStay) {
    fail("enable", 1, "Failed to connect to bus: No medium found\n");
    // The cell is filled with a stale answer first, to show that even a failing registration
    // clears it.
    set_task_cache(cache.sync, TaskPresence::Absent);
    const auto registered = register_sync_task(cache, Platform::Linux, kOrdinary, env(), quenlo);
    ASSERT_FALSE(registered);
    // The line feed at the end of the command's message is trimmed, so the advice follows on the
    // same line.
    EXPECT_EQ(registered.error().text(),
              "scheduler units written (quenlo-ostrel-sync.service, quenlo-ostrel-sync.timer) but not activated: "
              "systemctl --user enable --now quenlo-ostrel-sync.timer exited with 1: Failed to connect to bus: No "
              "medium found; activate them by hand or re-run --apply-schedule where systemd --user is available");
    EXPECT_EQ(calls(), (std::vector{kReload, kEnable}));
    EXPECT_TRUE(fs::exists(service));
    // The cell no longer claims absence: the next probe looks and finds the files.
    EXPECT_EQ(sync_task_registered(cache, env(), quenlo), TaskPresence::Present);

    // The enable failure set up above is still in force, but the reload runs first and its failure
    // is the one reported. The empty message clears the old one.
    fail("daemon-reload", 3, "");
    const auto reload_failed = register_sync_task(cache, Platform::Linux, kOrdinary, env(), quenlo);
    ASSERT_FALSE(reload_failed);
    // With nothing on the error output the text goes straight from the exit code to the semicolon,
    // with no empty part after a colon.
    EXPECT_NE(reload_failed.error().text().find("not activated: systemctl --user daemon-reload exited with 3; "),
              std::string::npos)
        << reload_failed.error().text();
    // After a failed reload the enable is not attempted, so the reload is the last call in the
    // log.
    EXPECT_EQ(calls().back(), kReload);
}

TEST_F(ScheduleFixture, AFailedDisableLeavesTheUnitsAndTheCache) {
    ASSERT_TRUE(register_sync_task(cache, Platform::Linux, kOrdinary, env(), quenlo));
    fail("disable", 1, "  Failed to disable unit: Access denied\n");
    const auto removed = remove_sync_task(cache, env(), quenlo);
    ASSERT_FALSE(removed);
    ASSERT_TRUE(removed.error().as<ScheduleRemoveError::Command>());
    // The spaces before the message and the line feed after it are both trimmed.
    EXPECT_EQ(removed.error().text(),
              "systemctl --user disable --now quenlo-ostrel-sync.timer exited with 1: Failed to disable unit: Access "
              "denied");
    // The disable runs before any file is deleted, so when it fails the job is still complete and
    // the removal can be tried again.
    EXPECT_TRUE(fs::exists(service));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(cache.sync.get(), TaskPresence::Present);
}

TEST_F(ScheduleFixture, AnUnstartableSystemctlIsASpawnError) {
    write_file(bin / "not-a-program", "plain text");
    fs::remove(bin / "systemctl");
    fs::create_symlink(bin / "not-a-program", bin / "systemctl");
    // The file has to be executable, otherwise the start would fail on permissions. Plain text
    // with no interpreter line then fails with the exec format error that the test expects.
    fs::permissions(bin / "not-a-program", fs::perms::owner_all);
    const auto registered = register_sync_task(cache, Platform::Linux, kOrdinary, env(), quenlo);
    ASSERT_FALSE(registered);
    EXPECT_NE(registered.error().text().find("not activated: systemctl --user daemon-reload: Exec format error"),
              std::string::npos)
        << registered.error().text();
}

TEST_F(ScheduleFixture, StartAtLoginEntry) {
    const auto registered = register_autostart_task(cache, kAwkward, env(), quenlo);
    ASSERT_TRUE(registered) << registered.error().text();
    EXPECT_EQ(*registered, entry);
    EXPECT_EQ(read_file(entry), with_binary(kLinuxAutostart, R"("/opt/My Apps/50%% & more/quenlo-ostrel")"));
    EXPECT_EQ(cache.autostart.get(), TaskPresence::Present);
    // Registering again with another path replaces the entry, so the entry follows the program
    // when it has moved.
    ASSERT_TRUE(register_autostart_task(cache, kOrdinary, env(), quenlo));
    EXPECT_EQ(read_file(entry), with_binary(kLinuxAutostart, kOrdinary));

    const auto removed = remove_autostart_task(cache, env(), quenlo);
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_EQ(*removed, ScheduleRemoval{schedule_removal::Removed{"example.quenlo.ostrel.gui"}});
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(autostart_registered(cache, env(), quenlo), TaskPresence::Absent);
    const auto again = remove_autostart_task(cache, env(), quenlo);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, ScheduleRemoval{schedule_removal::NotRegistered{"example.quenlo.ostrel.gui"}});
    // Start at login consists of the desktop entry alone, so systemctl has no part in any of these
    // steps.
    EXPECT_TRUE(calls().empty());
}

TEST_F(ScheduleFixture, TheFirstProbeLooksAndLaterOnesAnswerFromTheCache) {
    EXPECT_EQ(autostart_registered(cache, env(), quenlo), TaskPresence::Absent);
    fs::create_directories(entry.parent_path());
    write_file(entry, "[Desktop Entry]\n");
    // The entry exists by now, but the cell still holds the answer of the first probe. A change
    // made behind the cache's back is not noticed until the cell is reset.
    EXPECT_EQ(autostart_registered(cache, env(), quenlo), TaskPresence::Absent);
    ScheduledTaskCache fresh;
    EXPECT_EQ(autostart_registered(fresh, env(), quenlo), TaskPresence::Present);

    // The sync job counts only with both units and the timer's link.
    fs::create_directories(link.parent_path());
    write_file(service, "s");
    write_file(timer, "t");
    EXPECT_EQ(sync_task_registered(fresh, env(), quenlo), TaskPresence::Absent);
    fs::create_symlink(timer, link);
    // The link now completes the job, yet the probe before it stored Absent and that answer is
    // returned.
    EXPECT_EQ(sync_task_registered(fresh, env(), quenlo), TaskPresence::Absent);
    // Undetermined works like an empty cell: the next probe looks at the disk again and finds both
    // units and the link.
    set_task_cache(fresh.sync, TaskPresence::Undetermined);
    EXPECT_EQ(sync_task_registered(fresh, env(), quenlo), TaskPresence::Present);
}

TEST_F(ScheduleFixture, WithoutAHomeNothingIsDecided) {
    // Neither HOME nor XDG_CONFIG_HOME is set, so there is no folder in which to look for units or
    // entries.
    const platform::Environment bare({{"PATH", bin.string()}});
    EXPECT_EQ(sync_task_registered(cache, bare, quenlo), TaskPresence::Undetermined);
    EXPECT_EQ(autostart_registered(cache, bare, quenlo), TaskPresence::Undetermined);
    // An undetermined answer is not stored, so a later probe with a usable environment can still
    // find out.
    EXPECT_EQ(cache.sync.get(), std::nullopt);
    const auto removed = remove_sync_task(cache, bare, quenlo);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().text(), "cannot resolve the user's home directory");
    const auto registered = register_sync_task(cache, Platform::Linux, kOrdinary, bare, quenlo);
    ASSERT_FALSE(registered);
    // The cause is the same in each message, but the sync registration puts the name of the failed
    // step in front of it.
    EXPECT_EQ(registered.error().text(),
              "registering the scheduled sync job failed: cannot resolve the user's home directory");
    const auto autostart = register_autostart_task(cache, kOrdinary, bare, quenlo);
    ASSERT_FALSE(autostart);
    EXPECT_EQ(autostart.error().text(), "cannot resolve the user's home directory");
}

TEST_F(ScheduleFixture, UnreadableAndUnwritableFoldersAsAnUnprivilegedUser) {
    OSTREL_REQUIRE_ROOT();
    ASSERT_TRUE(register_sync_task(cache, Platform::Linux, kOrdinary, env(), quenlo));
    fs::create_directories(entry.parent_path());
    write_file(entry, "[Desktop Entry]\n");
    // Everything readable by all, nothing writable but by root.
    for (const auto& dir : {root.path(), config, units, link.parent_path(), entry.parent_path()})
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    // Without systemctl there is no disable step to fail, so the removal goes straight to deleting
    // files and meets the folder permissions.
    const auto no_systemctl = env(root / "empty");
    testing::run_as_nobody([&] {
        // The fixture's cache already holds Present from the registration by root. A new one makes
        // the probe look at the disk as the other account.
        ScheduledTaskCache mine;
        EXPECT_EQ(sync_task_registered(mine, no_systemctl, quenlo), TaskPresence::Present);
        const auto removed = remove_sync_task(mine, no_systemctl, quenlo);
        ASSERT_FALSE(removed);
        ASSERT_TRUE(removed.error().as<ScheduleRemoveError::Remove>());
        // The link is the first thing to be deleted, so it is the path that the error names.
        // Deleting needs write permission on the folder around it, which only root has here.
        EXPECT_EQ(removed.error().text(), fmt::format("remove {}: Permission denied (os error 13)", link.string()));
        // The failed removal does not touch the cell, which still holds what the probe found.
        EXPECT_EQ(mine.sync.get(), TaskPresence::Present);

        const auto written = register_autostart_task(mine, kOrdinary, no_systemctl, quenlo);
        ASSERT_FALSE(written);
        EXPECT_TRUE(written.error().text().starts_with(fmt::format("failed to write {}: ", entry.string())))
            << written.error().text();
    });

    // A folder that cannot be searched leaves the state undetermined, and uncached.
    fs::permissions(units, fs::perms::owner_all);
    // Now the owner, root, alone may enter the folder. The lookup is denied instead of finding
    // nothing, so it cannot be taken as proof that the entry is absent.
    fs::permissions(entry.parent_path(), fs::perms::owner_all);
    testing::run_as_nobody([&] {
        ScheduledTaskCache mine;
        EXPECT_EQ(sync_task_registered(mine, no_systemctl, quenlo), TaskPresence::Undetermined);
        EXPECT_EQ(autostart_registered(mine, no_systemctl, quenlo), TaskPresence::Undetermined);
        EXPECT_EQ(mine.sync.get(), std::nullopt);
        EXPECT_EQ(mine.autostart.get(), std::nullopt);
    });
}

// Only where a systemd user manager runs (never in CI): registration reaches it with the argv
// above. The units sit in a temporary folder the manager does not read, so the manager accepts
// the reload and may refuse to enable a unit it cannot find; that refusal must be reported.
TEST_F(ScheduleFixture, AgainstARealUserManager) {
    const auto systemctl = fs::path("/usr/bin/systemctl");
    if (!fs::exists(systemctl)) GTEST_SKIP() << "no systemctl on this machine";
    std::string state;
    {
        // The answer goes to a file because it is judged by its text. If the probe does not end
        // within 10 seconds, state stays empty and the test is skipped below.
        testing::ChildProcess probe({systemctl.string(), "--user", "is-system-running"}, "/dev/null",
                                    (root / "state").string());
        if (probe.wait(std::chrono::seconds(10))) state = read_file(root / "state");
    }
    // A manager that is degraded or still starting answers commands too, so those states are
    // accepted beside running.
    if (!state.starts_with("running") && !state.starts_with("degraded") && !state.starts_with("starting"))
        GTEST_SKIP() << "no systemd user manager answers here (is-system-running: \""
                     << state.substr(0, state.find('\n')) << "\")";

    brand::Brand probe_brand = quenlo;
    // The process ID keeps the unit name apart from a real unit of the user and from another run
    // of this test, since the manager is shared.
    const auto unit = fmt::format("ostrel-test-{}-sync", ::getpid());
    probe_brand.systemd_sync_unit = unit;
    const auto registered =
        register_sync_task(cache, Platform::Linux, kOrdinary, env(systemctl.parent_path()), probe_brand);
    // Both outcomes are valid. If the manager did enable the unit, it is removed at once so that
    // nothing stays behind in the user's session.
    if (registered) {
        ASSERT_TRUE(remove_sync_task(cache, env(systemctl.parent_path()), probe_brand));
    } else {
        // The refusal has to come from the enable command; a failure at the reload before it would
        // not match this text.
        EXPECT_NE(registered.error().text().find(
                      fmt::format("not activated: systemctl --user enable --now {}.timer exited with", unit)),
                  std::string::npos)
            << registered.error().text();
    }
}

}  // namespace
}  // namespace ostrel::install::apply
