// `install` over a temporary machine (install_machine.hpp): the folders, the install record, the
// report with the MDM texts, the refusals, and --apply as a user and as root, the latter with
// the policy writer installed into a temporary spool and registered through the fake systemctl.
#include "install/apply/run.hpp"

#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "basedirs.hpp"
#include "brand.hpp"
#include "config/store/store.hpp"
#include "config/trust.hpp"
#include "install/apply/install_record.hpp"
#include "install/apply/mdm_template.hpp"
#include "install/policy_writer/writer_task.hpp"
#include "install/mdm/policy.hpp"
#include "install/install_machine.hpp"
#include "platform/processes.hpp"
#include "support/gateway_manifest_routes.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace ostrel::install::apply {
namespace {

namespace fs = std::filesystem;
using config::store::PolicyHive;
using config::store::PolicyKey;
using testing::read_file;
using testing::write_file;
using testing::write_file_in;

// The piece after the last line feed is kept, so text that ends with a line feed yields a final
// empty string: "a\nb\n" gives "a", "b" and "". Callers that compare or count lines have to allow
// for that extra element.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (auto at = text.find('\n'); at != std::string::npos; at = text.find('\n', from)) {
        lines.push_back(text.substr(from, at - from));
        from = at + 1;
    }
    lines.push_back(text.substr(from));
    return lines;
}

std::string slug() { return std::string(brand::current().app_slug); }

// The JSON object of the Linux text: from its line "{" to its line "}".
json::Value template_values(const std::string& text) {
    // Both searches include the line feed before the brace, so a brace inside a longer line does
    // not match. For "a\n{\nx\n}\n" open is 1 and close is 5, and the substring takes 5 characters
    // from index 2, which is the block from the opening to the closing brace.
    const auto open = text.find("\n{\n");
    const auto close = text.find("\n}\n");
    if (open == std::string::npos || close == std::string::npos) return {};
    // Text that does not parse gives a default value, just as an absent block does. Callers
    // therefore check is_object() before they use the result.
    return json::parse(text.substr(open + 1, close - open + 1)).value_or(json::Value{});
}

// Runs the installer entry point on the fixture's temporary machine. The elevated flag picks
// between the run as a user and the run as root. The helpers compute expected paths with the same
// folder and layout functions that the product offers, so the tests hold no fixed folder names.
class Install : public testing_support::InstallMachine {
protected:
    std::expected<InstallReport, UninstallError> install(const InstallOptions& options, bool elevated = false) {
        return run(options, *context(), machine(elevated));
    }
    fs::path metadata() const { return *basedirs::metadata_dir(); }
    std::string exe() const { return platform::current_executable()->string(); }
    std::vector<std::string> names() const {
        return {mdm::policy::kOwnedValueNames.begin(), mdm::policy::kOwnedValueNames.end()};
    }
    // Where the Claude policy's values file lives in `hive`, as this process's environment has it.
    static fs::path claude_folder(PolicyHive hive) {
        // user_root is optional and is dereferenced without a test, so asking for the User hive
        // needs an environment from which a user root can be derived.
        const auto layout = config::store::default_layout(platform::Environment{});
        const auto root = hive == PolicyHive::Machine ? layout.machine_root : *layout.user_root;
        return root / "SOFTWARE" / "Policies" / "Claude";
    }
};

TEST_F(Install, WithoutOptionsMakesTheFoldersTheRecordAndPrintsTheLinuxText) {
    const auto report = install({});
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_TRUE(fs::is_directory(org_plugins));
    EXPECT_TRUE(fs::is_directory(metadata()));

    const auto record_path = metadata() / "version.json";
    struct stat st{};
    ASSERT_EQ(::stat(record_path.c_str(), &st), 0);
    // The mask drops the file type bits that stat returns with the permissions. The record is
    // readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto text = read_file(record_path);
    EXPECT_NE(text.back(), '\n');
    EXPECT_TRUE(text.starts_with("{\n  \"binary\": ")) << text;
    const auto record = json::parse(text).value();
    EXPECT_EQ(record["binary"], exe());
    EXPECT_EQ(record["binary_version"], brand::current().version);
    EXPECT_TRUE(record["gateway_url"].is_null());
    // The time is in UTC with a closing Z. A fraction of a second may be left out, but when
    // present it has exactly three, six or nine digits.
    EXPECT_TRUE(std::regex_match(record["installed_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?Z)")))
        << record["installed_at"];

    const auto lines = split(print_report(*report));
    // The report is compared in three slices: this head, then the template text, then one closing
    // tip. Together they cover each line, so an extra or reordered line anywhere in the report
    // fails the test.
    const std::vector<std::string> head{
        fmt::format("Installed {} integration", slug()),
        fmt::format("  org-plugins: {} (system-wide)", org_plugins.string()),
        fmt::format("  metadata:    {}", metadata().string()),
        fmt::format("    user.json:    {}", (metadata() / "user.json").string()),
        fmt::format("  managed plugins: {}/<plugin-id>/", org_plugins.string()),
        fmt::format("  binary:      {}", exe()),
        fmt::format("  Run `{} sync` to populate user identity, skills, agents, and MCP servers.", slug()),
        "--- MDM configuration (Linux) ---",
    };
    // Has to stop the test here, because the iterator arithmetic below would run past the end of a
    // shorter report.
    ASSERT_GT(lines.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + head.size()), head);
    auto linux_text = split(mdm_template(Platform::Linux, std::nullopt));
    linux_text.pop_back();  // the text's final line end
    // The last line is left out of this slice because it is the tip checked next, which does not
    // belong to the template.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + head.size(), lines.end() - 1), linux_text);
    EXPECT_EQ(lines.back(), "Tip: rerun with --apply to write these keys directly.");
}

TEST_F(Install, GatewayIsStoredInTheConfigurationAndTheRecord) {
    InstallOptions options;
    options.gateway = identifiers::ValidatedUrl::parse("https://gw.example/api").value();
    ASSERT_TRUE(install(options));
    EXPECT_NE(read_file(*basedirs::config_file_path()).find("https://gw.example/api"), std::string::npos);
    const auto record = read_install_record();
    // Two layers are tested: the outer one fails when the record cannot be read, the inner one is
    // empty when there is no record.
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->gateway_url, "https://gw.example/api");
}

TEST_F(Install, RefusalsAfterTheFoldersAndTheRecord) {
    InstallOptions macos;
    macos.apply = true;
    // Asking to apply while naming another system's texts is what causes the refusal; the other
    // tests set apply alone and it works on the running system.
    macos.print_mdm = Platform::MacOs;
    const auto wrong_os = install(macos);
    ASSERT_FALSE(wrong_os);
    // The message is compared whole, so it also fixes which steps were completed and their order:
    // the plugin folder first, then the record file.
    EXPECT_EQ(wrong_os.error().text(),
              fmt::format("installation partially completed [Directory(\"{}\"), Sentinel(\"{}\")]; apply failed: "
                          "--apply on macOS must be run from a macOS binary",
                          org_plugins.string(), (metadata() / "version.json").string()));

    InstallOptions mobileconfig;
    mobileconfig.apply_mobileconfig = true;
    const auto refused = install(mobileconfig);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().ends_with("; --apply-mobileconfig is only supported on macOS"))
        << refused.error().text();
}

TEST_F(Install, ASystemFolderThatCannotBeCreatedAsksForRoot) {
    // A file on the way: the per-user folder is chosen and the system folder never exists.
    write_file_in(dir / "machine" / "blocked", "");
    // The folder is placed below a regular file, so no account, not even root, can create it.
    home.set(brand::env_var("ORG_PLUGINS_SYSTEM"), (dir / "machine" / "blocked" / "org-plugins").string());
    InstallOptions options;
    options.apply = true;
    const auto report = install(options);
    ASSERT_FALSE(report);
    const auto text = report.error().text();
    EXPECT_TRUE(text.starts_with("installation partially completed [Directory(")) << text;
    EXPECT_TRUE(text.ends_with(fmt::format("{} is not provisioned; run install --apply as root (sudo or pkexec) before "
                                           "using Cowork",
                                           (dir / "machine" / "blocked" / "org-plugins").string())))
        << text;
    // The steps finished before the failure are listed inside the error, so whoever reads it can
    // tell that the user policy was already written.
    EXPECT_NE(text.find(fmt::format("apply failed: policy partially completed MdmApplication {{ lines: [\"policy "
                                    "folder: {} (user policy)\"",
                                    claude_folder(PolicyHive::User).string())),
              std::string::npos)
        << text;
    // The values were written before the check and stay.
    const auto values = store->read_values(PolicyHive::User, PolicyKey::Claude, names());
    ASSERT_TRUE(values);
    // No gateway was passed, so this is the base URL that is written by default.
    EXPECT_EQ(values->at("inferenceGatewayBaseUrl"), "http://127.0.0.1:48217");
}

TEST_F(Install, ApplyAsAUserWritesTheUserHiveAndPublishesThePinnedKey) {
    // Root is needed to hand the folder to another account, although the install itself runs with
    // the elevated flag off.
    OSTREL_REQUIRE_ROOT();
    // The invoking user already owns a provisioned system folder.
    fs::create_directories(org_plugins);
    // 65534 is the user ID that stands for the invoking user in these tests; the root runs report
    // it as S-1-22-1-65534.
    ASSERT_EQ(::chown(org_plugins.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod((dir / "machine").c_str(), 0755), 0);
    const testing::ManifestRoutes keys;
    InstallOptions options;
    options.apply = true;
    options.pubkey = keys.public_key();
    const auto report = install(options);
    ASSERT_TRUE(report) << report.error().text();
    const auto lines = split(print_report(*report));
    // The heading marks where the apply section starts, so the line after it can be checked
    // without counting the lines before it. The assertion below guards the dereference.
    const auto applied = std::ranges::find(lines, "--- policy applied (Linux) ---");
    ASSERT_NE(applied, lines.end());
    const auto folder = claude_folder(PolicyHive::User).string();
    EXPECT_EQ(*(applied + 1), fmt::format("policy folder: {} (user policy)", folder));
    // The line is matched up to the opening bracket because the list of written names that follows
    // is not fixed here.
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& line) {
        return line.starts_with(fmt::format("Written(User): {} [", folder));
    })) << print_report(*report);
    // After an apply the report closes with the relaunch advice instead of the tip to rerun with
    // --apply.
    EXPECT_EQ(lines.back(), "Fully quit Ostrel (tray icon → Quit) and relaunch to pick up new policy.");

    const auto own = store->read_values(PolicyHive::User, PolicyKey::Own, std::vector<std::string>{"manifestTrust"});
    ASSERT_TRUE(own);
    // The trust record is stored as JSON text inside a single policy value, so it has to be parsed
    // a second time after the value is read.
    const auto record = json::parse(own->at("manifestTrust")).value();
    EXPECT_EQ(record.dump(), own->at("manifestTrust"));  // compact
    EXPECT_EQ(record["key"], keys.public_key());
    EXPECT_EQ(record["source"], "policy");
    // The key is recorded for the gateway on port 8080, which differs from the base URL on port
    // 48217 that the Claude policy holds.
    EXPECT_EQ(record["gateway"], "http://127.0.0.1:8080");
}

// The Linux text promises what --apply writes: each of its values is in the policy afterwards.
TEST_F(Install, TheLinuxTextShowsTheValuesApplyWrites) {
    OSTREL_REQUIRE_ROOT();
    fs::create_directories(org_plugins);
    ASSERT_EQ(::chown(org_plugins.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod((dir / "machine").c_str(), 0755), 0);
    InstallOptions options;
    options.apply = true;
    const auto report = install(options);
    ASSERT_TRUE(report) << report.error().text();
    // The text is rendered without a gateway because the install above had none either; otherwise
    // the two sides would show different addresses.
    const auto promised = template_values(mdm_template(Platform::Linux, std::nullopt));
    ASSERT_TRUE(promised.is_object());
    // The names come from the text itself, so a value added to the text is looked up in the policy
    // without a change to this test.
    std::vector<std::string> promised_names;
    for (const auto& [name, value] : promised.items()) promised_names.push_back(name);
    const auto written = store->read_values(PolicyHive::User, PolicyKey::Claude, promised_names);
    ASSERT_TRUE(written);
    for (const auto& [name, value] : promised.items()) {
        ASSERT_TRUE(written->contains(name)) << name;
        // The text wraps each value in an object with a type and a data field, while the store
        // returns the plain string, so data is what has to match.
        EXPECT_EQ(written->at(name), value.at("data").get<std::string>()) << name;
    }
}

// An elevated run writes the machine hive instead of the user hive and grants the invoking user
// access to the plugin folder. Without a public key the policy writer is skipped with a notice in
// the report, and the install still succeeds.
TEST_F(Install, ApplyAsRootProvisionsForTheInvokingUserAndSkipsTheWriterWithoutAnAnchor) {
    OSTREL_REQUIRE_ROOT();
    InstallOptions options;
    options.apply = true;
    const auto report = install(options, true);
    ASSERT_TRUE(report) << report.error().text();
    const auto lines = split(print_report(*report));
    const auto has = [&](const std::string& line) { return std::ranges::find(lines, line) != lines.end(); };
    EXPECT_TRUE(has(fmt::format("policy folder: {} (machine policy)", claude_folder(PolicyHive::Machine).string())));
    // S-1-22-1- followed by a number is the form Samba uses for Unix user IDs, so this names user
    // 65534.
    EXPECT_TRUE(has(fmt::format("provisioned {} with a Modify grant for S-1-22-1-65534", org_plugins.string())));
    EXPECT_TRUE(has("policy writer not registered: no signing trust anchor in the machine policy (pass --pubkey, or "
                    "pin the gateway key first); later connector changes will ask for administrator approval"));
    EXPECT_EQ(lines.back(), "Fully quit Ostrel (tray icon → Quit) and relaunch to pick up new policy.");
    const auto machine_values = store->read_values(PolicyHive::Machine, PolicyKey::Claude, names());
    ASSERT_TRUE(machine_values);
    EXPECT_TRUE(machine_values->contains("inferenceGatewayBaseUrl"));
    // Skipping has to happen before the spool is laid out, so not even its root folder may exist.
    EXPECT_FALSE(fs::exists(policy_writer::spool::layout(writer()).value().root));
}

// With a key the elevated run copies the executable into the spool, writes a stamp beside it and
// registers the systemd units. The second half runs the same install again over a copy whose owner
// has changed.
TEST_F(Install, ApplyAsRootWithAKeyInstallsThePolicyWriterAndRefusesAForeignCopy) {
    OSTREL_REQUIRE_ROOT();
    const testing::ManifestRoutes keys;
    InstallOptions options;
    options.apply = true;
    options.pubkey = keys.public_key();
    const auto report = install(options, true);
    ASSERT_TRUE(report) << report.error().text();
    const auto layout = policy_writer::spool::layout(writer()).value();
    const auto lines = split(print_report(*report));
    const auto has = [&](const std::string& line) { return std::ranges::find(lines, line) != lines.end(); };
    EXPECT_TRUE(has(fmt::format("policy writer: {}", layout.exe.string()))) << print_report(*report);
    EXPECT_TRUE(has(fmt::format("systemd units: {0}.path starts {0}.service (root, on request; users may run it)",
                                policy_writer::spool::writer_task_name())));
    // Compares the sizes alone, not the bytes, to show that the installed writer is a copy of the
    // running executable.
    EXPECT_EQ(fs::file_size(layout.exe), fs::file_size(exe()));
    const auto stamp = json::parse(read_file(layout.stamp())).value();
    EXPECT_EQ(stamp["request_version"], 1);
    // The writer serves the invoking user alone.
    EXPECT_EQ(stamp["user_sid"], "S-1-22-1-65534");
    EXPECT_TRUE(policy_writer::spool::verify_writer_task(layout.exe, writer()));
    // The two files differ in mode: the program is executable by everyone, the stamp is merely
    // readable, and neither is writable by anyone but the owner.
    EXPECT_TRUE(policy_writer::spool::check_spool_file(layout.exe, 0755));
    EXPECT_TRUE(policy_writer::spool::check_spool_file(layout.stamp(), 0644));

    // A copy someone else came to own is not papered over.
    ASSERT_EQ(::chown(layout.exe.c_str(), 65534, 65534), 0);
    const auto refused = install(options, true);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().ends_with(
        "policy writer: verify machine file owner: machine path owner must be root; remove "
        "untrusted pre-existing directories before installing"))
        << refused.error().text();
}

// From a root shell nobody can tell whose machine user to install for: refused before any write.
TEST_F(Install, ApplyAsRootWithoutTheInvokingUserChangesNothing) {
    home.set("SUDO_UID", std::nullopt);
    InstallOptions options;
    options.apply = true;
    // Building the context first means that anything it creates on disk is already in the listing
    // below and is not taken for a change made by the install.
    context();
    const auto before = testing::tree_listing(dir.path());
    const auto refused = install(options, true);
    ASSERT_FALSE(refused);
    // The message has no list of completed steps in front, unlike the other failures, because the
    // refusal comes before the folders and the record are made.
    EXPECT_EQ(refused.error().text(),
              fmt::format("apply failed: cannot resolve the account to install for (cannot tell the invoking user: "
                          "neither PKEXEC_UID nor SUDO_UID is set); run `sudo {} install --apply` or pkexec from the "
                          "user's own account, not from a root shell",
                          slug()));
    EXPECT_EQ(testing::tree_listing(dir.path()), before);
    // Without --apply, or as the user, there is nobody else to install for.
    EXPECT_TRUE(check_invoker(InstallOptions{}, true, context()->environment()));
    EXPECT_TRUE(check_invoker(options, false, context()->environment()));
}

TEST_F(Install, ALinkInTheSystemFolderFailsTheAccessCheck) {
    OSTREL_REQUIRE_ROOT();
    fs::create_directories(org_plugins);
    // The link points back to a folder above itself, so a walk that followed it would go round in
    // a circle. The install has to stop and name the link.
    fs::create_directory_symlink(dir.path(), org_plugins / "loop");
    InstallOptions options;
    options.apply = true;
    const auto report = install(options, true);
    ASSERT_FALSE(report);
    EXPECT_TRUE(report.error().text().ends_with(
        fmt::format("org-plugins access check: refusing org-plugins link {}", (org_plugins / "loop").string())))
        << report.error().text();
}

// Root provisions the system folder without following links: one on the way fails the
// provisioning, naming the operation and the folder, and nothing is made through it.
TEST_F(Install, ALinkOnTheWayToTheSystemFolderFailsTheProvisioning) {
    OSTREL_REQUIRE_ROOT();
    // The target of the link is a real and empty folder, so anything created through the link
    // would show up in it at the end of the test.
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "linked");
    const auto linked = dir / "linked" / "org-plugins";
    home.set(brand::env_var("ORG_PLUGINS_SYSTEM"), linked.string());
    InstallOptions options;
    options.apply = true;
    const auto report = install(options, true);
    ASSERT_FALSE(report);
    // Error 20 is ENOTDIR, which Linux returns when a link is opened as a directory without
    // following it.
    EXPECT_TRUE(report.error().text().ends_with(
        fmt::format("org-plugins provisioning failed: create org-plugins dir {}: Not a directory (os error 20)",
                    linked.string())))
        << report.error().text();
    EXPECT_TRUE(fs::is_empty(dir / "real"));
}

TEST_F(Install, ScheduleTemplateAndRegistration) {
    InstallOptions emit;
    emit.emit_schedule_template = Platform::Linux;
    // The current folder belongs to the whole process. It is put back right after the install and
    // before the first assertion, which could leave the test early and strand later tests in a
    // deleted folder.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    const auto written = install(emit);
    fs::current_path(cwd);
    ASSERT_TRUE(written) << written.error().text();
    const auto lines = split(print_report(*written));
    const auto heading = std::ranges::find(lines, "--- Schedule template (Linux) ---");
    ASSERT_NE(heading, lines.end());
    // The path is expected under the temporary folder because the template is written to the
    // folder that was current during the install.
    EXPECT_EQ(*(heading + 1), fmt::format("wrote: {}", (dir / schedule_file_name(Platform::Linux)).string()));
    EXPECT_EQ(*(heading + 2), schedule_instructions(Platform::Linux));
    EXPECT_EQ(lines.back(), "Tip: rerun with --apply-schedule to register it directly.");

    InstallOptions registered;
    registered.apply_schedule = true;
    const auto applied = install(registered);
    ASSERT_TRUE(applied) << applied.error().text();
    // The line feeds on both sides make sure that the heading stands on a line of its own.
    EXPECT_NE(print_report(*applied).find("\n--- sync schedule registered (Linux) ---\n"), std::string::npos);
}

TEST(InstallRecord, ReadsExtraKeysAndRefusesAMissingTime) {
    testing::TempDir dir;
    testing::ScopedHome home{dir};
    // No record file is a normal state: the read succeeds with an empty value, and an error is
    // kept for a file that exists but is malformed.
    EXPECT_EQ(read_install_record().value(), std::nullopt);
    const auto path = *basedirs::metadata_dir() / "version.json";
    write_file_in(path, R"({"binary":"/b","binary_version":"1","installed_at":"2026-01-01T00:00:00Z","extra":1})");
    // The extra key is ignored, and an absent gateway_url reads as no gateway.
    EXPECT_EQ(read_install_record().value(), (InstallRecord{"/b", "1", "2026-01-01T00:00:00Z", std::nullopt}));
    // A null gateway_url is accepted, so the missing installed_at is the one thing wrong with this
    // record.
    write_file(path, R"({"binary":"/b","binary_version":"1","gateway_url":null})");
    const auto missing = read_install_record();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, io::ErrorKind::InvalidData);
    // The error has to name the missing key, so the reader of the message knows what to repair.
    EXPECT_NE(missing.error().text().find("installed_at"), std::string::npos) << missing.error().text();
}

TEST(MdmTemplate, TheThreeTexts) {
    // Linux: the machine policy file and the values in it; what --apply writes is checked below.
    const auto linux_text = mdm_template(Platform::Linux, "http://127.0.0.1:48217");
    // The layout comes from an empty environment, so the text has to show the default machine
    // folder whatever the variables of the test process say.
    const auto machine = config::store::default_layout(platform::Environment{}).machine_root;
    EXPECT_TRUE(linux_text.starts_with(fmt::format("Policy file: {}/SOFTWARE/Policies/Claude/values.json (machine-wide",
                                                   machine.string())))
        << linux_text;
    const auto values = template_values(linux_text);
    ASSERT_TRUE(values.is_object()) << linux_text;
    EXPECT_EQ(values.size(), 7u);
    for (const auto& [name, value] : values.items()) EXPECT_EQ(value.at("type"), "REG_SZ") << name;
    // The Linux text must not send an administrator to shell profile files or to the Windows
    // registry.
    for (const auto* nothing_writes : {"env.sh", ".profile", "HKEY_", "Registry"})
        EXPECT_EQ(linux_text.find(nothing_writes), std::string::npos) << nothing_writes;

    const auto windows = split(mdm_template(Platform::Windows, "http://ignored"));
    // The count includes the empty piece after the final line feed, so the text has 30 lines and
    // the last index holds an empty string.
    ASSERT_EQ(windows.size(), 31u);
    EXPECT_EQ(windows[0], "Registry key: HKLM\\SOFTWARE\\Policies\\Claude (machine-wide; HKCU as per-user fallback)");
    // The value is JSON inside a quoted registry string, so each inner quote appears with a
    // backslash before it. The doubled braces are fmt's escape for single ones.
    EXPECT_EQ(windows[12], fmt::format("\"allowedWorkspaceFolders\"=\"[{{\\\"path\\\":\\\"~/{}\\\",\\\"isDefaultSelected"
                                       "\\\":true}},{{\\\"path\\\":\\\"~\\\",\\\"isDefaultSelected\\\":false}}]\"",
                                       brand::current().workspace_folder));
    EXPECT_EQ(windows[23], fmt::format("; [HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\{}]", brand::current().short_slug));
    EXPECT_EQ(windows[29], "; with no base URL makes Cowork refuse to start any task.");
    EXPECT_EQ(windows[30], "");

    const auto macos = split(mdm_template(Platform::MacOs, std::nullopt));
    ASSERT_EQ(macos.size(), 41u);
    // Without a gateway the macOS text falls back to the default gateway address of the brand.
    EXPECT_EQ(macos[7], fmt::format("  <string>{}</string>", brand::current().default_gateway_url));
    EXPECT_EQ(macos[35], fmt::format("Domain: {}.{}", kManagedDomainPrefix, brand::current().short_slug));
    EXPECT_EQ(macos[39], "</dict>");
}

}  // namespace
}  // namespace ostrel::install::apply
