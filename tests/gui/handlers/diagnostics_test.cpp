// The support actions from the page in a scratch HOME: build information, the log folder
// (created, shown, each failure), the loopback secret reset (answer first, then the restart),
// and the diagnostics bundle read back with libarchive: members, order, redaction with canary
// secrets, the owner-only file that replaces a planted link, and a writer killed mid-way.
#include "gui/handlers/diagnostics.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <set>
#include <random>
#include <thread>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "basedirs.hpp"
#include "buildinfo.hpp"
#include "diagnostics_report.hpp"
#include "feedback/enrol.hpp"
#include "gui/support/page_harness.hpp"
#include "proxy/bind.hpp"
#include "proxy/identity.hpp"
#include "proxy/secret.hpp"
#include "platform/elevation.hpp"
#include "support/build_path.hpp"
#include "support/log_capture.hpp"
#include "support/unprivileged.hpp"
#include "support/temp_dir.hpp"
#include "sync/apply/libarchive.hpp"

namespace ostrel::gui {
namespace {

namespace e = ui_event;
using J = json::Value;
using ipc_runtime::OstrelError;
namespace diagnostics = handlers::diagnostics;

constexpr std::string_view kBundleRedacted = "***REDACTED***";

class GuiDiagnostics : public testing::PageHarness {
protected:
    // Sends `cmd` and delivers until it is answered: the reply's payload.
    J ask(std::uint64_t id, std::string_view cmd) {
        send(id, cmd, J::object());
        EXPECT_TRUE(deliver_until([&] { return reply(id).has_value(); })) << cmd;
        return reply(id).value_or(J());
    }
    static J answered_error(const OstrelError& error) { return emit::reply_payload(std::unexpected(error)); }
};

TEST_F(GuiDiagnostics, InfoAnswersTheBuildRecordInOrder) {
    const auto answer = ask(1, "diagnostics.info");
    ASSERT_TRUE(answer.at("ok").get<bool>()) << answer.dump();
    const auto& value = answer.at("value");
    std::vector<std::string> keys;
    for (const auto& [key, _] : value.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "git_sha", "git_sha_full", "build_date", "build_timestamp",
                                              "branch", "rendered"}));
    EXPECT_EQ(value.at("version"), std::string(brand::current().version));
    const auto sha = value.at("git_sha").get<std::string>();
    const auto full = value.at("git_sha_full").get<std::string>();
    if (full != "unknown") {
        EXPECT_EQ(full.size(), 40u);
        EXPECT_EQ(sha, full.substr(0, 7));
    }
    EXPECT_EQ(value.at("build_timestamp"), std::string(buildinfo::build_time()));
    EXPECT_EQ(value.at("rendered"), diagnostics_report::build_info());
}

TEST_F(GuiDiagnostics, OpenLogFolderCreatesAndShowsIt) {
    const auto dir = *basedirs::log_dir();
    // Gone with its parent: both are created again.
    std::filesystem::remove_all(dir.parent_path());
    EXPECT_EQ(ask(1, "openLogFolder"), emit::reply_payload(J{{"path", dir.string()}}));
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_EQ(toolkit.revealed, std::vector<std::string>{dir.string()});
    EXPECT_EQ(activity_lines().back(), "opened log folder " + dir.string());
}

TEST_F(GuiDiagnostics, OpenLogFolderFailuresAnswerAndRecordTheirText) {
    const auto dir = *basedirs::log_dir();
    toolkit.reveal_failure = "no file manager";
    const auto hidden = OstrelError::internal("reveal log dir failed: no file manager");
    EXPECT_EQ(ask(1, "openLogFolder"), answered_error(hidden));
    EXPECT_EQ(activity_lines().back(), hidden.message);
    EXPECT_EQ(page_events("error").back().payload, J(hidden));

    // A file where a parent folder belongs.
    std::filesystem::remove_all(dir.parent_path());
    testing::write_file(dir.parent_path(), "not a folder");
    const auto answer = ask(2, "openLogFolder");
    ASSERT_FALSE(answer.at("ok").get<bool>());
    const auto message = answer.at("error").at("message").get<std::string>();
    EXPECT_TRUE(message.starts_with("create log dir failed: ")) << message;
    EXPECT_EQ(answer.at("error"), J(OstrelError::internal(message)));
    EXPECT_EQ(activity_lines().back(), message);
}

TEST_F(GuiDiagnostics, SecretResetReplacesTheKeyAnswersThenAsksForTheRestart) {
    const auto before = proxy::secret::load_or_mint();
    ASSERT_TRUE(before);
    const auto path = *proxy::secret::loopback_key_path();
    (void)posted();
    dispatch::gui_dispatch(app(), UiEvent{e::ProxySecretResetRequested{ReplyTo{ReplyTarget{kPageMount, 1}}}});
    EXPECT_EQ(reply(1), emit::reply_payload(J{{"path", path.string()}}));
    // The restart is only posted: the answer has already gone to the page.
    EXPECT_EQ(posted(), std::vector<std::string>{"UpdateRestartRequested"});
    const auto after = proxy::secret::load_existing();
    ASSERT_TRUE(after);
    EXPECT_NE(*after, *before);
    EXPECT_EQ(activity_lines().back(),
              fmt::format("local proxy secret reset at {}; restarting the ostrel, then repair each agent so it learns "
                          "the new secret",
                          path.string()));
    for (const auto& line : activity_lines()) EXPECT_EQ(line.find(*after), std::string::npos);
}

TEST_F(GuiDiagnostics, AFailedSecretResetAnswersAndDoesNotRestart) {
    const auto path = *proxy::secret::loopback_key_path();
    // A folder with content at the key's name cannot be removed as a file.
    std::filesystem::create_directories(path / "held");
    (void)posted();
    dispatch::gui_dispatch(app(), UiEvent{e::ProxySecretResetRequested{ReplyTo{ReplyTarget{kPageMount, 1}}}});
    const auto answer = reply(1);
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->at("ok").get<bool>());
    const auto message = answer->at("error").at("message").get<std::string>();
    EXPECT_TRUE(message.starts_with("reset local proxy secret failed: ")) << message;
    EXPECT_EQ(answer->at("error"), J(OstrelError::internal(message)));
    EXPECT_EQ(activity_lines().back(), message);
    EXPECT_TRUE(posted().empty());
}

// ---- the bundle ----

// The members of a ZIP file, name and bytes, in archive order; none when it does not open.
std::optional<std::vector<std::pair<std::string, std::string>>> bundle_members(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!sync::apply::libarchive::load()) return std::nullopt;
    struct archive* zip = archive_read_new();
    archive_read_support_format_zip(zip);
    std::vector<std::pair<std::string, std::string>> members;
    bool complete = archive_read_open_memory(zip, bytes.data(), bytes.size()) == ARCHIVE_OK;
    struct archive_entry* entry = nullptr;
    while (complete) {
        const int status = archive_read_next_header(zip, &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK) {
            complete = false;
            break;
        }
        std::string content;
        char buffer[8192];
        la_ssize_t got = 0;
        while ((got = archive_read_data(zip, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<std::size_t>(got));
        if (got < 0) complete = false;
        members.emplace_back(archive_entry_pathname(entry), std::move(content));
    }
    archive_read_free(zip);
    if (!complete) return std::nullopt;
    return members;
}

// One canary per secret-like place of the configuration.
constexpr std::array<std::string_view, 8> kBundleCanaries = {
    "canary-url-password", "canary-auth-scheme", "canary-pat-value", "canary-session-id",
    "canary-trust-key",    "canary-token",       "canary-inline-secret", "canary-path-value",
};

constexpr std::string_view kBundleCanaryConfig = R"(gateway_url = "https://someone:canary-url-password@gateway.example/v1"
auth_scheme = "canary-auth-scheme"
path = "canary-path-value"

[pat]
value = "canary-pat-value"

[session]
id = "canary-session-id"

[sync.trust]
key = "canary-trust-key"
note = "kept-note"

[[servers]]
name = "kept-server"
token = "canary-token"
options = { client_secret = "canary-inline-secret", retries = 3 }
)";

class GuiDiagnosticBundle : public GuiDiagnostics {
protected:
    void SetUp() override {
        log_dir = *basedirs::log_dir();
        std::filesystem::create_directories(log_dir);
        for (const auto* name : {"ostrel.2026-12-18", "ostrel-crash-20261218.txt", "activity.jsonl",
                                 "activity.jsonl.1", "activity.jsonl.2", "notes.txt"})
            testing::write_file(log_dir / name, fmt::format("log {}\n", name));
        std::filesystem::create_symlink(log_dir / "notes.txt", log_dir / "ostrel.link");
        const auto feedback = *feedback::feedback_dir();
        std::filesystem::create_directories(feedback);
        for (const auto* name : {"b-outbox.json", "a-outbox.json", "device.json", "a-outbox.json.lock", "outbox.lock"})
            testing::write_file(feedback / name, fmt::format("{{\"file\": \"{}\"}}", name));
        const auto port = *proxy::bind::proxy_port_path();
        std::filesystem::create_directories(port.parent_path());
        testing::write_file(port, R"({"port": 48217})");
        const auto id = *proxy::identity::install_id_path();
        std::filesystem::create_directories(id.parent_path());
        testing::write_file(id, "install-id-value");
        const auto metadata = *basedirs::metadata_dir();
        std::filesystem::create_directories(metadata);
        testing::write_file(metadata / "last-sync.json", R"({"ok": true})");
    }

    void write_config(std::string_view text) const {
        const auto file = *basedirs::config_file_path();
        std::filesystem::create_directories(file.parent_path());
        testing::write_file(file, std::string(text));
    }

    // Exports from the page: the answer's path, with the answer checked to be a success.
    std::filesystem::path export_bundle(std::uint64_t id) {
        const auto answer = ask(id, "diagnostics.exportBundle");
        EXPECT_TRUE(answer.at("ok").get<bool>()) << answer.dump();
        if (!answer.at("ok").get<bool>()) return {};
        return answer.at("value").at("path").get<std::string>();
    }

    std::filesystem::path log_dir;
};

std::vector<std::string> member_names(const std::vector<std::pair<std::string, std::string>>& members) {
    std::vector<std::string> names;
    for (const auto& [name, _] : members) names.push_back(name);
    return names;
}

TEST_F(GuiDiagnosticBundle, TheBundleHoldsTheMembersInOrderWithEverySecretRedacted) {
    write_config(kBundleCanaryConfig);
    const testing::LogCapture capture;
    const auto path = export_bundle(1);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.parent_path(), *basedirs::home_dir() / "Desktop");
    const auto name = path.filename().string();
    EXPECT_TRUE(name.starts_with(std::string(brand::current().app_slug) + "-diagnostics-")) << name;
    EXPECT_TRUE(name.ends_with("Z.zip")) << name;
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    const auto members = bundle_members(path);
    ASSERT_TRUE(members);
    auto names = member_names(*members);
    ASSERT_EQ(names.size(), 13u) << ::testing::PrintToString(names);
    // Log files come in listing order: compare them as a set, the rest in order.
    const std::vector<std::string> logs(names.begin(), names.begin() + 4);
    EXPECT_EQ(std::set<std::string>(logs.begin(), logs.end()),
              (std::set<std::string>{"ostrel.2026-12-18", "ostrel-crash-20261218.txt", "activity.jsonl",
                                     "activity.jsonl.1"}));
    EXPECT_EQ(std::vector<std::string>(names.begin() + 4, names.end()),
              (std::vector<std::string>{"diagnostics.txt", "state.txt", "registry.txt", "ostrel-proxy.json",
                                        "ostrel-install.id", "last-sync.json", "feedback-outbox-0.json",
                                        "feedback-outbox-1.json", "config.redacted.toml"}));
    std::map<std::string, std::string> content(members->begin(), members->end());
    EXPECT_EQ(content["activity.jsonl.1"], "log activity.jsonl.1\n");
    EXPECT_EQ(content["feedback-outbox-0.json"], R"({"file": "a-outbox.json"})");
    EXPECT_EQ(content["feedback-outbox-1.json"], R"({"file": "b-outbox.json"})");
    EXPECT_EQ(content["ostrel-install.id"], "install-id-value");
    EXPECT_EQ(content["diagnostics.txt"], diagnostics_report::build_info());

    const auto& config = content["config.redacted.toml"];
    for (const auto* kept : {"kept-note", "kept-server", "retries = 3", "gateway.example/v1", "someone"})
        EXPECT_EQ(config.find(kept) == std::string::npos, std::string_view(kept) == "someone") << kept << "\n" << config;
    EXPECT_NE(config.find("https://***REDACTED***@gateway.example/v1"), std::string::npos) << config;
    for (const auto& canary : kBundleCanaries) {
        for (const auto& [member, bytes] : *members) EXPECT_EQ(bytes.find(canary), std::string::npos) << member << ": " << canary;
        for (const auto& script : scripts) EXPECT_EQ(script.find(canary), std::string::npos) << canary;
        for (const auto& line : activity_lines()) EXPECT_EQ(line.find(canary), std::string::npos) << canary;
        for (const auto& event : capture.events()) {
            EXPECT_EQ(event.message.find(canary), std::string::npos) << canary;
            for (const auto& [field, value] : event.fields) EXPECT_EQ(value.find(canary), std::string::npos) << field;
        }
    }
    EXPECT_EQ(activity_lines().back(), "diagnostic bundle written to " + path.string());
    EXPECT_EQ(toolkit.revealed, std::vector<std::string>{path.string()});
}

TEST_F(GuiDiagnosticBundle, RedactionReplacesWholeValuesOfSecretLikeKeysOnly) {
    write_config(kBundleCanaryConfig);
    const auto config = diagnostics::redacted_config();
    ASSERT_TRUE(config);
    const auto document = ::toml::parse(*config);
    const std::string redacted(kBundleRedacted);
    EXPECT_EQ(document["auth_scheme"].value<std::string>(), redacted);
    EXPECT_EQ(document["path"].value<std::string>(), redacted);
    EXPECT_EQ(document["pat"].value<std::string>(), redacted);
    EXPECT_EQ(document["session"].value<std::string>(), redacted);
    EXPECT_EQ(document["sync"]["trust"]["key"].value<std::string>(), redacted);
    EXPECT_EQ(document["sync"]["trust"]["note"].value<std::string>(), "kept-note");
    EXPECT_EQ(document["servers"][0]["token"].value<std::string>(), redacted);
    EXPECT_EQ(document["servers"][0]["options"]["client_secret"].value<std::string>(), redacted);
    EXPECT_EQ(document["servers"][0]["options"]["retries"].value<std::int64_t>(), 3);
    EXPECT_EQ(document["gateway_url"].value<std::string>(), "https://***REDACTED***@gateway.example/v1");
}

TEST_F(GuiDiagnosticBundle, AConfigurationThatDoesNotParseIsLeftOutAndTheBundleStillWritten) {
    write_config("gateway_url = \"canary-token\n[broken");
    EXPECT_FALSE(diagnostics::redacted_config());
    const auto path = export_bundle(1);
    ASSERT_FALSE(path.empty());
    const auto members = bundle_members(path);
    ASSERT_TRUE(members);
    const auto names = member_names(*members);
    EXPECT_EQ(std::count(names.begin(), names.end(), "config.redacted.toml"), 0);
    EXPECT_EQ(names.back(), "feedback-outbox-1.json");
}

TEST_F(GuiDiagnosticBundle, AWriteFailureFailsTheExport) {
    // A file where the Desktop folder belongs.
    const auto desktop = *basedirs::home_dir() / "Desktop";
    testing::write_file(desktop, "not a folder");
    const auto answer = ask(1, "diagnostics.exportBundle");
    ASSERT_FALSE(answer.at("ok").get<bool>()) << answer.dump();
    const auto message = answer.at("error").at("message").get<std::string>();
    EXPECT_TRUE(message.starts_with("export diagnostic bundle failed: " + desktop.string() + ": ")) << message;
    EXPECT_EQ(answer.at("error"), J(OstrelError::internal(message)));
    EXPECT_EQ(activity_lines().back(), message);
    EXPECT_EQ(testing::read_file(desktop), "not a folder");
}

TEST_F(GuiDiagnosticBundle, ARevealFailureIsRecordedButTheExportSucceeds) {
    toolkit.reveal_failure = "no file manager";
    const auto path = export_bundle(1);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(activity_lines().back(),
              fmt::format("bundle saved at {}, but reveal failed: no file manager", path.string()));
    EXPECT_TRUE(page_events("error").empty());
}

TEST_F(GuiDiagnosticBundle, TheDesktopComesFromUserDirs) {
    const auto config_home = *basedirs::config_home();
    std::filesystem::create_directories(config_home);
    testing::write_file(config_home / "user-dirs.dirs", "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    const auto path = export_bundle(1);
    EXPECT_EQ(path.parent_path(), *basedirs::home_dir() / "Schreibtisch");
}

TEST_F(GuiDiagnosticBundle, APlantedLinkIsReplacedNotFollowed) {
    const auto desktop = *basedirs::home_dir() / "Desktop";
    std::filesystem::create_directories(desktop);
    const auto target = dir.path() / "victim.txt";
    testing::write_file(target, "untouched");
    std::filesystem::create_symlink(target, desktop / "bundle.zip");
    const auto written = diagnostics::write_bundle({}, log_dir, desktop, "bundle.zip", "state");
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(testing::read_file(target), "untouched");
    EXPECT_FALSE(std::filesystem::is_symlink(desktop / "bundle.zip"));
    struct stat st {};
    ASSERT_EQ(::lstat((desktop / "bundle.zip").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(bundle_members(desktop / "bundle.zip"));
}

TEST_F(GuiDiagnosticBundle, AKilledWriterLeavesNoBundleOrACompleteOne) {
    // A large log folder, so a kill lands while members are being written.
    const std::string day(4 << 20, 'x');
    for (int i = 0; i < 8; ++i) testing::write_file(log_dir / fmt::format("ostrel.2026-12-{:02}", i), day);
    const auto desktop = *basedirs::home_dir() / "Desktop";
    std::mt19937 kill_delays(std::random_device{}());
    int complete = 0;
    for (int round = 0; round < 12; ++round) {
        std::filesystem::remove_all(desktop);
        const auto name = fmt::format("bundle-{}.zip", round);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const auto written = diagnostics::write_bundle({}, log_dir, desktop, name, "state");
            ::_exit(written ? 0 : 1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(kill_delays() % 200'000));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const auto bundle = desktop / name;
        if (!std::filesystem::exists(bundle)) continue;
        EXPECT_TRUE(bundle_members(bundle)) << "partial bundle in round " << round;
        ++complete;
    }
    // The rounds are only useful when some kills land mid-write; the ones that finished are checked above.
    RecordProperty("complete_rounds", complete);
}

// ---- the configuration folder repair ----

// The configuration folder starts out owned by another account; the repair runs through the
// fake pkexec, which runs the built executable's elevated side as this (root) user.
class GuiConfigDirRepair : public GuiDiagnostics {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the elevated side needs root";
        home.set("FAKE_PKEXEC_PROGRAM", testing::executable());
        home.set("FAKE_PKEXEC_EXIT", std::nullopt);
        home.set("SUDO_UID", std::to_string(::getuid()));
        config_dir = basedirs::config_file_path()->parent_path();
        std::filesystem::create_directories(config_dir);
        testing::write_file(config_dir / "config.toml", "gateway_url = \"https://gateway.example\"\n");
        for (const auto& path : {config_dir, config_dir / "config.toml"})
            ASSERT_EQ(::lchown(path.c_str(), testing::kNobody, static_cast<gid_t>(-1)), 0);
    }

    // Asks for the repair as the page does and delivers until it is answered.
    J repair(std::uint64_t id) {
        (void)posted();
        diagnostics::on_config_dir_repair_requested(app(), ReplyTo{ReplyTarget{kPageMount, id}}, [] {
            return std::make_unique<platform::PkexecLauncher>(testing::build_path("tests/fake-pkexec"));
        });
        EXPECT_TRUE(deliver_until([&] { return reply(id).has_value(); }));
        return reply(id).value_or(J());
    }

    uid_t owner() const {
        struct stat st {};
        EXPECT_EQ(::lstat(config_dir.c_str(), &st), 0);
        return st.st_uid;
    }

    std::filesystem::path config_dir;
};

TEST_F(GuiConfigDirRepair, ADismissedApprovalIsUnauthorizedAndAnyOtherFailureInternal) {
    const std::vector<std::pair<std::string, ipc_runtime::ErrorCode>> cases = {
        {"126", ipc_runtime::ErrorCode::Unauthorized},
        {"127", ipc_runtime::ErrorCode::Internal},
    };
    std::uint64_t id = 0;
    for (const auto& [exit_code, code] : cases) {
        home.set("FAKE_PKEXEC_EXIT", exit_code);
        const auto answer = repair(++id);
        ASSERT_FALSE(answer.at("ok").get<bool>()) << exit_code << answer.dump();
        const auto message = answer.at("error").at("message").get<std::string>();
        EXPECT_TRUE(message.starts_with("Could not repair the configuration folder: ")) << message;
        EXPECT_EQ(answer.at("error"), J(OstrelError::of(ipc_runtime::ErrorScope::Identity, code, message))) << exit_code;
        EXPECT_EQ(activity_lines().back(), message);
        EXPECT_EQ(owner(), testing::kNobody);
    }
}

}  // namespace
}  // namespace ostrel::gui
