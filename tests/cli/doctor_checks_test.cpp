// The doctor's local checks, each on its own, in a temporary HOME/XDG tree; the cases about
// refused access run their check as nobody.
#include "cli/doctor/local_checks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "basedirs.hpp"
#include "brand.hpp"
#include "cli/help.hpp"
#include "config/file.hpp"
#include "config/profile.hpp"
#include "config/store/store.hpp"
#include "install/apply/install_record.hpp"
#include "platform/credential_store.hpp"
#include "platform/processes.hpp"
#include "proxy/secret.hpp"
#include "support/gateway_manifest_routes.hpp"
#include "support/scoped_home.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace ostrel::cli::doctor {

// Failures show the line rather than its bytes.
void PrintTo(const DoctorCheck& check, std::ostream* os) {
    *os << "{" << static_cast<int>(check.status) << ", \"" << check.name << "\", \"" << check.detail << "\"}";
}

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSecret = "c2UyjoD5LYBtlvEauJ5gd8TiuVdrRGJtJ7Iawu13UXD";

// The checks run inside the test process, not in a child, so `home` has to redirect this process's
// own HOME and XDG folders into `dir`. Most states can be set up by any user; the parts after
// OSTREL_REQUIRE_ROOT change owners or switch to another user.
class DoctorChecks : public ::testing::Test {
protected:
    // Asks the same lookup as the checks do, so tests and checks agree on the path. A failed
    // lookup isn't handled here: the result is dereferenced at once.
    fs::path config_file() const { return *basedirs::config_file_path(); }
    fs::path folder() const { return config_file().parent_path(); }
    // Creates the folder first, so a test can call this before anything else exists.
    void write_config(std::string_view text) const {
        fs::create_directories(folder());
        testing::write_file(config_file(), text);
    }
    // Lets nobody reach the configuration folder; what is in it stays root's.
    void open_the_way() const {
        // Opening a file needs execute permission on each folder above it. Group and others get
        // that alone, without read or write, so nobody can open a known name but can neither list
        // nor change the folders.
        for (const auto& path : {dir.path(), dir / "config", folder()})
            fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }

    testing::TempDir dir;
    // Declared after `dir`, from which it is built.
    testing::ScopedHome home{dir};
};

// Takes one path through four states: absent, which only warns, then valid, of the wrong type, and
// unreadable.
TEST_F(DoctorChecks, TheConfigFileIsMissingParsesOrNot) {
    const auto path = config_file().string();
    const auto slug = brand::current().app_slug;
    EXPECT_EQ(check_config_file(),
              DoctorCheck::warn("config file", fmt::format("{} not present — defaults will be used; run `{} login` to "
                                                           "create it",
                                                           path, slug)));
    write_config("gateway_url = \"https://gw.example.test\"\n");
    EXPECT_EQ(check_config_file(), DoctorCheck::ok("config file", fmt::format("{} parses cleanly", path)));
    // This is valid TOML with a number where a string belongs. The expected message comes from
    // parsing the same text directly, so the test fixes how the check wraps the error and not its
    // wording.
    write_config("gateway_url = 5\n");
    const auto error = config::Config::parse("gateway_url = 5\n").error().text();
    EXPECT_EQ(check_config_file(), DoctorCheck::fail("config file", fmt::format("{}: parse error: {}", path, error)));
    fs::remove(config_file());
    // A folder in the file's place makes reading fail even for root, whom file modes would not
    // stop.
    fs::create_directories(config_file());
    const auto unreadable = check_config_file();
    EXPECT_EQ(unreadable.status, CheckStatus::Fail);
    // What follows the path is the system's error, so only the start is compared.
    EXPECT_TRUE(unreadable.detail.starts_with(path + ": ")) << unreadable.detail;
}

TEST_F(DoctorChecks, ACredentialSourceIsAPatOrAPatFile) {
    const auto none = DoctorCheck::fail(
        "credential source", fmt::format("no auth provider configured — run `{} login <{}>`", brand::current().app_slug,
                                         pat_hint()));
    const auto some = DoctorCheck::ok("credential source", "at least one auth provider is configured (PAT, session, or mTLS)");
    // Must run before the PAT variable is set below, which would count as a source by itself.
    EXPECT_EQ(check_credential_source({}), none);
    testing::write_file(dir / "pat.txt", "ostrel_pat_0123456789abcdef");
    // Names a file that exists and holds a PAT; the configuration has no other source.
    config::Config with_file;
    with_file.pat = config::PatConfig{(dir / "pat.txt").string()};
    EXPECT_EQ(check_credential_source(with_file), some);
    // The variable alone is enough: the configuration passed next is empty.
    home.set(brand::env_var("PAT"), "ostrel_pat_0123456789abcdef");
    EXPECT_EQ(check_credential_source({}), some);
}

// Records as other installs left them, against this process with "https://gw.example.test"
// configured; the records `install` itself writes are read by the doctor's run tests.
TEST_F(DoctorChecks, AnInstallRecordFromAnotherBuildBinaryOrGatewayWarns) {
    write_config("gateway_url = \"https://gw.example.test\"\n");
    const auto config = config::profile::load_with_default_gateway();
    ASSERT_TRUE(config);
    // The path of the test program itself, since the check compares the record with the process it
    // runs in.
    const auto exe = platform::current_executable()->string();
    const std::string version(brand::current().version);
    const auto slug = brand::current().app_slug;
    // Gives a record that names no gateway. Each case then changes only what it is about.
    const auto record = [&](std::string_view binary, std::string_view binary_version) {
        return nlohmann::ordered_json{{"binary", binary},
                                      {"binary_version", binary_version},
                                      {"installed_at", "2026-01-02T03:04:05Z"},
                                      {"gateway_url", nullptr}};
    };
    // Takes the record by value, so the caller's copy stays as it was. The key is replaced when
    // present and added when not, as `channel` is below.
    const auto with = [](nlohmann::ordered_json json, std::string_view key, nlohmann::ordered_json value) {
        json[std::string(key)] = std::move(value);
        return json;
    };
    // A null gateway and an absent key must be treated alike: neither can disagree with the
    // configured one.
    auto without_gateway = record(exe, version);
    without_gateway.erase("gateway_url");
    // Used when the version differs and the path doesn't. The advice is to install again, which
    // brings the record up to date.
    const auto older = fmt::format("hosts were wired to {} 0.1.0 but this process is {} — re-run `{} install --apply` "
                                   "so they launch the current binary",
                                   exe, version, slug);
    const auto launched = fmt::format("hosts launch {} ({})", exe, version);
    // The version is compared before the path: in the second row both differ, and only the version
    // message is expected. Unknown keys are accepted, so a record with a `channel` still passes.
    const struct {
        std::string_view what;
        nlohmann::ordered_json record;
        DoctorCheck expected;
    } cases[] = {
        {"an older build at the same path", record(exe, "0.1.0"), DoctorCheck::warn("install record", older)},
        {"an older build elsewhere: the version speaks first", record("/opt/old/ostrel", "0.1.0"),
         DoctorCheck::warn("install record", fmt::format("hosts were wired to /opt/old/ostrel 0.1.0 but this process "
                                                         "is {} — re-run `{} install --apply` so they launch the "
                                                         "current binary",
                                                         version, slug))},
        {"another binary of this version", record("/opt/old/ostrel", version),
         DoctorCheck::warn("install record", fmt::format("hosts launch /opt/old/ostrel but this process is {}", exe))},
        {"another gateway", with(record(exe, version), "gateway_url", "https://old.example.test"),
         DoctorCheck::warn("install record", "hosts were wired for gateway https://old.example.test but the configured "
                                             "gateway is https://gw.example.test")},
        {"the configured gateway", with(record(exe, version), "gateway_url", "https://gw.example.test"),
         DoctorCheck::ok("install record", launched)},
        {"no gateway recorded", record(exe, version), DoctorCheck::ok("install record", launched)},
        {"no gateway key at all", without_gateway, DoctorCheck::ok("install record", launched)},
        {"a key this build does not know", with(record(exe, version), "channel", "beta"),
         DoctorCheck::ok("install record", launched)},
    };
    const auto path = *basedirs::metadata_dir() / std::string(install::apply::kInstallRecordName);
    fs::create_directories(path.parent_path());
    for (const auto& c : cases) {
        // The same file is rewritten for each case, so the check has to read it afresh at each
        // call.
        testing::write_file(path, c.record.dump(2));
        EXPECT_EQ(check_install_record(*config), c.expected) << c.what;
    }
}

// An absent record only warns, as before a first install. One that exists but can't be understood
// fails.
TEST_F(DoctorChecks, AMissingOrUnreadableInstallRecord) {
    // An empty configuration is enough here, because there is no usable record to compare a
    // gateway with.
    const config::Config config;
    EXPECT_EQ(check_install_record(config),
              DoctorCheck::warn("install record",
                                fmt::format("no install record — run `{} install --apply` so host launchers can be "
                                            "checked against a known binary",
                                            brand::current().app_slug)));
    const auto path = *basedirs::metadata_dir() / std::string(install::apply::kInstallRecordName);
    fs::create_directories(path.parent_path());
    const struct {
        std::string_view what;
        std::string text;
        // Only a fragment is compared, as the rest of the message is the parser's own wording. It
        // must still name the missing key or the wrong type.
        std::string_view in_detail;
    } cases[] = {
        {"not JSON", "{\"binary\": ", "parse error"},
        {"a required key missing", R"({"binary": "/usr/bin/ostrel", "installed_at": "2026-01-02T03:04:05Z"})",
         "binary_version"},
        {"a key of the wrong type", R"({"binary": 7, "binary_version": "1", "installed_at": "x"})", "expected a string"},
    };
    for (const auto& c : cases) {
        testing::write_file(path, c.text);
        const auto check = check_install_record(config);
        EXPECT_EQ(check.status, CheckStatus::Fail) << c.what;
        EXPECT_NE(check.detail.find(c.in_detail), std::string::npos) << c.what << ": " << check.detail;
    }
    fs::remove(path);
    // A folder under the record's name gives a read error instead of a parse error, for root as
    // well.
    fs::create_directories(path);
    const auto folder = check_install_record(config);
    EXPECT_EQ(folder.status, CheckStatus::Fail);
    EXPECT_NE(folder.detail.find("(os error"), std::string::npos) << folder.detail;
}

// Absent warns, because the proxy mints the secret when it first starts. Present but unreadable
// fails.
TEST_F(DoctorChecks, TheLoopbackSecretIsPresentAbsentOrUnreadable) {
    const auto key = *ostrel::proxy::secret::loopback_key_path();
    const auto absent = check_loopback_secret();
    EXPECT_EQ(absent, DoctorCheck::warn("loopback secret",
                                        fmt::format("{} not present — proxy will mint it on first start; {}",
                                                    key.string(), ostrel::proxy::secret::reapply_hint())));
    fs::create_directories(key.parent_path());
    testing::write_file(key, std::string(kSecret) + "\n");
    ::chmod(key.c_str(), 0600);
    EXPECT_EQ(check_loopback_secret(), DoctorCheck::ok("loopback secret", fmt::format("{} present", key.string())));

    // From here on the key must belong to root and be read by another user, which takes root to
    // arrange.
    OSTREL_REQUIRE_ROOT();
    // Without this, nobody would be stopped at a folder, and the mode of the key itself would not
    // be tested.
    open_the_way();
    testing::run_as_nobody([&] {
        const auto check = check_loopback_secret();
        EXPECT_EQ(check.status, CheckStatus::Fail);
        EXPECT_TRUE(check.detail.starts_with(key.string() + ": ")) << check.detail;
        // The file's owner and mode follow the read error.
        EXPECT_TRUE(check.detail.ends_with(" (sddl O:S-1-22-1-0 mode 0600 (this process: S-1-22-1-65534))"))
            << check.detail;
        // The detail describes the file and must never quote what is in it.
        EXPECT_EQ(check.detail.find(kSecret), std::string::npos) << check.detail;
    });
    // Read again as root: a failed check must neither replace nor empty the key.
    EXPECT_EQ(testing::read_file(key), std::string(kSecret) + "\n");
}

TEST_F(DoctorChecks, PrivateFilesThatDoNotOpenAreListedWithTheirAccess) {
    write_config("");
    // replace_extension drops the old extension and adds the dot itself, so `name.toml` becomes
    // `name.toml.lock`.
    const auto lock = fs::path(config_file()).replace_extension("toml.lock");
    testing::write_file(lock, "");
    // With nothing refused, one line speaks for the whole folder and names no single file.
    EXPECT_EQ(check_private_files(),
              DoctorCheck::ok("private files",
                              fmt::format("every private file under {} opens for this user", folder().string())));

    OSTREL_REQUIRE_ROOT();
    // The folders must let nobody through, so that a refusal can only come from a file's own mode.
    open_the_way();
    ::chmod(lock.c_str(), 0600);
    ::chmod(config_file().c_str(), 0644);
    // The editor's lock file comes first and the PAT file last, whatever lies between.
    const auto pat = folder() / std::string(brand::current().pat_file_name);
    testing::write_file(pat, "");
    ::chmod(pat.c_str(), 0600);
    // The owner is written as a SID made from the Unix user id: root, uid 0, is S-1-22-1-0 and
    // nobody, uid 65534, is S-1-22-1-65534. Showing both tells whose file it is and who was
    // refused.
    const auto denied = [](const fs::path& path) {
        return fmt::format("{} (Permission denied (os error 13); sddl O:S-1-22-1-0 mode 0600 (this process: "
                           "S-1-22-1-65534))",
                           path.string());
    };
    testing::run_as_nobody([&] {
        // The configuration file lies in the same folder but is readable at 0644, so it must not
        // be listed. The two refused files are joined with a semicolon and share one piece of
        // advice at the end.
        EXPECT_EQ(check_private_files(),
                  DoctorCheck::fail("private files",
                                    fmt::format("{}; {} — start the ostrel once to repair a file this user owns, or "
                                                "delete the file as an administrator and start the ostrel again",
                                                denied(lock), denied(pat))));
    });
}

TEST_F(DoctorChecks, WorkingFoldersAreCreatedAndProbedWithoutFollowingALink) {
    const auto state = *basedirs::state_dir();
    // Nothing has been created under the state folder yet, so the check must make the folders
    // before it can probe them.
    EXPECT_EQ(check_working_dirs(),
              DoctorCheck::ok("ostrel working dir", fmt::format("staging+metadata writable under {}", state.string())));
    for (const auto& sub : {"staging", "updates", "metadata"}) {
        EXPECT_TRUE(fs::is_directory(state / sub)) << sub;
        // symlink_status looks at the name itself. A plain exists() follows links and would report
        // a dangling one as absent.
        EXPECT_FALSE(fs::exists(fs::symlink_status(state / sub / kWriteProbeName))) << sub;
    }

    // A link planted under the probe's name fails the probe and leaves its target alone.
    const auto victim = dir / "victim";
    testing::write_file(victim, "keep me");
    // Only `updates` gets the link, so the failure has to name that folder and not its neighbours.
    fs::create_symlink(victim, state / "updates" / kWriteProbeName);
    const auto check = check_working_dirs();
    // Error 40 is ELOOP on Linux, which open gives for a link in the last place when it is told
    // not to follow one.
    EXPECT_EQ(check, DoctorCheck::fail("ostrel working dir",
                                       fmt::format("cannot write updates at {} — sync will fail with `Access is denied`: "
                                                   "Too many levels of symbolic links (os error 40)",
                                                   (state / "updates").string())));
    // A probe that followed the link would have changed or removed this file.
    EXPECT_EQ(testing::read_file(victim), "keep me");
    // The probe gives true for a folder it could write to. The link spoils `updates` alone, and
    // `staging` still passes.
    EXPECT_FALSE(write_probe(state / "updates"));
    EXPECT_TRUE(write_probe(state / "staging"));
}

TEST_F(DoctorChecks, TheOrgPluginsFolderIsProbedWithoutFollowingALink) {
    const auto folder = dir / "machine" / "org-plugins";
    // The variables are handed over in a map, so the check reads these and the process's own
    // environment stays untouched. HOME is included because the per-user folder is found from it.
    const platform::Environment env(std::map<std::string, std::string, std::less<>>{
        {"HOME", dir.path().string()}, {brand::env_var("ORG_PLUGINS_SYSTEM"), folder.string()}});
    const auto slug = brand::current().app_slug;
    // The folder and its parent don't exist yet. That is a warning with advice to install, not a
    // failure.
    EXPECT_EQ(check_org_plugins_writable(env),
              DoctorCheck::warn("org-plugins writable",
                                fmt::format("{} not present — run `{} install --apply`", folder.string(), slug)));
    fs::create_directories(folder);
    EXPECT_EQ(check_org_plugins_writable(env),
              DoctorCheck::ok("org-plugins writable", folder.string() + " is writable by the current user"));
    // A successful probe must leave nothing behind, not even a link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / kWriteProbeName)));

    const auto victim = dir / "victim";
    testing::write_file(victim, "keep me");
    fs::create_symlink(victim, folder / kWriteProbeName);
    // The message is the same as for a plain refusal, with the system's reason in brackets, here
    // the link that was not followed.
    EXPECT_EQ(check_org_plugins_writable(env),
              DoctorCheck::fail("org-plugins writable",
                                fmt::format("{} is NOT writable by the current user (Too many levels of symbolic links "
                                            "(os error 40)) — re-run `{} install --apply` to restore the user-Modify "
                                            "ACL grant (will ask for administrator authentication)",
                                            folder.string(), slug)));
    EXPECT_EQ(testing::read_file(victim), "keep me");

    // A user who cannot write the machine-wide folder is given the per-user one; here that one is
    // root's too.
    OSTREL_REQUIRE_ROOT();
    // Lies under the HOME given in `env`. It has to exist, so that the check finds a folder it
    // can't write instead of an absent one.
    const auto user_folder = dir / ".local" / "share" / "Claude" / "org-plugins";
    fs::create_directories(user_folder);
    // Walks from each leaf up to and including `dir`: for the first that is org-plugins, machine,
    // then `dir`, where the loop stops. Each step lets nobody pass but not write.
    for (const auto& leaf : {folder, user_folder})
        for (auto path = leaf; path != dir.path().parent_path(); path = path.parent_path())
            fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    testing::run_as_nobody([&] {
        // The path in the message is what shows the choice: it is the per-user folder, although
        // the machine-wide one exists too.
        EXPECT_EQ(check_org_plugins_writable(env),
                  DoctorCheck::fail("org-plugins writable",
                                    fmt::format("{} is NOT writable by the current user (Permission denied (os error "
                                                "13)) — re-run `{} install --apply` to restore the user-Modify ACL "
                                                "grant (will ask for administrator authentication)",
                                                user_folder.string(), slug)));
    });
    // Checked as root after the other user has finished: the refused probe must have left no file.
    EXPECT_TRUE(fs::is_empty(user_folder));
}

TEST_F(DoctorChecks, AWorkingFolderThatCannotBeWrittenNamesItsRole) {
    OSTREL_REQUIRE_ROOT();
    const auto state = *basedirs::state_dir();
    // `metadata` is left out on purpose. Nobody could not create it either, yet the expected
    // answer names `updates` alone.
    fs::create_directories(state / "staging");
    fs::create_directories(state / "updates");
    // Climbs from the state folder to `dir` and opens each for passage only. `staging` and
    // `updates` lie below the start and keep their modes.
    for (auto path = state; path != dir.path().parent_path(); path = path.parent_path())
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // With `staging` in nobody's hands its probe succeeds, so the check gets as far as `updates`.
    // An ASSERT, because a failed chown would make the result below name the wrong folder.
    ASSERT_EQ(::chown((state / "staging").c_str(), testing::kNobody, testing::kNobody), 0);
    testing::run_as_nobody([&] {
        EXPECT_EQ(check_working_dirs(),
                  DoctorCheck::fail("ostrel working dir",
                                    fmt::format("cannot write updates at {} — sync will fail with `Access is denied`: "
                                                "Permission denied (os error 13)",
                                                (state / "updates").string())));
    });
}

// A folder that doesn't exist yet is fine, since there is no owner to disagree with.
TEST_F(DoctorChecks, TheConfigFolderBelongsToThisAccount) {
    EXPECT_EQ(check_config_dir_owner(),
              DoctorCheck::ok("config dir owner", fmt::format("{} not created yet", folder().string())));
    fs::create_directories(folder());
    EXPECT_EQ(check_config_dir_owner(),
              DoctorCheck::ok("config dir owner", fmt::format("{} is owned by this account", folder().string())));
    OSTREL_REQUIRE_ROOT();
    // The process stays root and could still open everything in the folder, so the failure must
    // come from comparing owners and not from trying to read.
    ASSERT_EQ(::chown(folder().c_str(), testing::kNobody, testing::kNobody), 0);
    EXPECT_EQ(check_config_dir_owner(),
              DoctorCheck::fail("config dir owner",
                                fmt::format("{} is owned by S-1-22-1-65534, not this account — sign-in and sync fail "
                                            "with `Access is denied`; repair as administrator from the app, or delete "
                                            "the folder as an administrator and sign in again",
                                            folder().string())));
}

TEST_F(DoctorChecks, TheManifestKeyPin) {
    // Moves the machine policy into the temporary tree, so that pins are written there and a
    // policy already on this machine can't decide the result.
    home.set(brand::env_var("MACHINE_POLICY_DIR"), (dir / "machine" / "policy").string());
    write_config("gateway_url = \"https://gw.example.test\"\n");
    // A gateway without a pin warns: the first sync must be told to accept a key or be given one.
    EXPECT_EQ(check_manifest_pubkey(),
              DoctorCheck::warn("manifest pubkey pinned",
                                "no pinned pubkey — first sync needs `--allow-tofu` or `install --apply --pubkey <b64>`"));
    // Only its public key is used, to have a well-formed one to pin.
    const testing::ManifestRoutes signer;
    // The pin records the gateway it belongs to, here the same as the configured one, so it is
    // valid.
    write_config(fmt::format("gateway_url = \"https://gw.example.test\"\n[sync.trust]\ngateway = "
                             "\"https://gw.example.test\"\nkey = \"{}\"\nsource = \"operator\"\n",
                             signer.public_key()));
    EXPECT_EQ(check_manifest_pubkey(),
              DoctorCheck::ok("manifest pubkey pinned",
                              "from the config file; signed-manifest verification will reject pubkey rotation"));
    // A managed policy pin decides alone: for this gateway, then for the one used before.
    config::store::RegistryPolicyStore machine(config::store::default_layout());
    // Writes one pin for the given gateway as JSON text under a single policy value. A failed
    // ASSERT leaves only this lambda, not the whole test.
    const auto pin_for = [&](std::string_view gateway) {
        const nlohmann::json record{{"gateway", gateway}, {"key", signer.public_key()}, {"source", "policy"}};
        const std::vector<config::store::PolicyEntry> values{{"manifestTrust", record.dump()}};
        ASSERT_TRUE(machine.write_values(config::store::PolicyHive::Machine, config::store::PolicyKey::Own, values));
    };
    pin_for("https://gw.example.test");
    // The configuration file still holds its own pin, but the source named is now the policy.
    EXPECT_EQ(check_manifest_pubkey(),
              DoctorCheck::ok("manifest pubkey pinned",
                              "from the managed policy; signed-manifest verification will reject pubkey rotation"));
    // The pin in the configuration file still matches the gateway. The check fails all the same,
    // because the policy's pin outranks it and names another gateway.
    pin_for("https://old.example.test");
    EXPECT_EQ(check_manifest_pubkey(),
              DoctorCheck::fail("manifest pubkey pinned",
                                "config-file pin was learned for https://old.example.test but the gateway is "
                                "https://gw.example.test; it blocks sync until explicitly replaced with `install "
                                "--apply --pubkey <base64>`"));
    // The policy pin is still in place, but without a readable configuration there is no gateway
    // to compare it with. This failure goes by a shorter name, so the fields are checked one by
    // one.
    write_config("gateway_url = 5\n");
    const auto broken = check_manifest_pubkey();
    EXPECT_EQ(broken.name, "manifest pubkey");
    EXPECT_EQ(broken.status, CheckStatus::Fail);
}

// These two checks get all they need as arguments, so no temporary home is set up.
TEST(DoctorCheck, VersionAndCredentialStore) {
    EXPECT_EQ(check_version(OSTREL_VERSION), DoctorCheck::ok("ostrel version", OSTREL_VERSION));
    // The version shown to the user may be set by the brand package, while the gateway is told the
    // core's. A difference only warns, and both values are given.
    EXPECT_EQ(check_version("9.1.0"),
              DoctorCheck::warn("ostrel version", fmt::format("displayed 9.1.0 but reported to the gateway as {}; pin the "
                                                              "brand package to the core release it was built from",
                                                              OSTREL_VERSION)));

    // Static, so that the lambda below can return its address without capturing it and the pointer
    // outlives the store.
    static const platform::CredentialStore keyring;
    auth::plugin_oauth::SecretStore available([] { return &keyring; });
    EXPECT_EQ(check_credential_store(available),
              DoctorCheck::ok("credential store", "OS credential store available for the OAuth client secret"));
    // Stands for a system without a keyring. The reason, "no bus", does not appear in the expected
    // detail, which is a fixed text. It is a warning because the secret is then kept in memory and
    // hooks still work.
    auth::plugin_oauth::SecretStore memory(
        [] { return std::unexpected(platform::CredentialStoreError{"no bus"}); });
    EXPECT_EQ(check_credential_store(memory),
              DoctorCheck::warn("credential store",
                                "no OS credential store (no Secret Service provider, and the kernel keyutils keyring is "
                                "unavailable — Docker's default seccomp profile denies it). The OAuth client secret is "
                                "held in the proxy's memory and re-provisioned on restart, so hooks work but nothing "
                                "persists. Install gnome-keyring, or run with `--security-opt seccomp=unconfined`."));
}

}  // namespace
}  // namespace ostrel::cli::doctor
