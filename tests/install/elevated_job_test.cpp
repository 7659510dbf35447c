#include "install/elevated_job.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "fsutil/files.hpp"
#include "install/apply/path_access.hpp"
#include "install/elevated_job/child.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "windows_acl/config_dir.hpp"

namespace ostrel::install::elevated_job {
namespace {

using testing::kNobody;
using testing::TempDir;
namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string, std::less<>>;

// Stands in for pkexec: runs the elevated side in this process (the suite runs as root),
// after checking it was asked for the hidden command.
class InProcessLauncher final : public platform::ElevatedLauncher {
public:
    explicit InProcessLauncher(child::Requester requester) : requester_(std::move(requester)) {}
    std::expected<std::uint32_t, platform::ElevatedLaunchError> run_elevated(
        const std::vector<std::string>& args) override {
        EXPECT_EQ(args.at(0), kCommand);
        seen_args = args;
        return static_cast<std::uint32_t>(child::run(std::span(args).subspan(1), requester_));
    }
    std::vector<std::string> seen_args;

private:
    child::Requester requester_;
};

// Answers with whatever the test decides, doing nothing elevated.
class ScriptedLauncher final : public platform::ElevatedLauncher {
public:
    using Script =
        std::function<std::expected<std::uint32_t, platform::ElevatedLaunchError>(const std::vector<std::string>&)>;
    explicit ScriptedLauncher(Script script) : script_(std::move(script)) {}
    std::expected<std::uint32_t, platform::ElevatedLaunchError> run_elevated(
        const std::vector<std::string>& args) override {
        return script_(args);
    }

private:
    Script script_;
};

struct stat stat_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

void put(const fs::path& path, uid_t owner, mode_t mode = 0644) {
    std::ofstream(path) << "x";
    ASSERT_EQ(::lchown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// The requester is root itself, so that the whole round trip runs in this process; the
// configuration folder starts out owned by another account, as after someone else's write.
class ElevatedRepair : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the elevated side needs root";
        config_dir_ = dir_.path() / "home" / ".config" / "ostrel";
        fs::create_directories(config_dir_ / "sub");
        put(config_dir_ / "config.toml", kNobody);
        put(config_dir_ / "sub" / "cache.json", kNobody);
        put(dir_.path() / "outside", kNobody);
        fs::create_symlink(dir_.path() / "outside", config_dir_ / "sub" / "link");
        ASSERT_EQ(::lchown(config_dir_.c_str(), kNobody, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(::lchown((config_dir_ / "sub").c_str(), kNobody, static_cast<gid_t>(-1)), 0);
    }

    child::Requester requester() const { return {"S-1-22-1-0", config_dir_}; }
    fs::path staging() const { return dir_.path() / "state" / "staging"; }

    TempDir dir_;
    fs::path config_dir_;
};

TEST_F(ElevatedRepair, HandsTheConfigurationFolderBack) {
    InProcessLauncher launcher(requester());
    auto r = windows_acl::repair_config_dir_elevated(config_dir_ / "config.toml", "S-1-22-1-0", staging(), launcher);
    ASSERT_TRUE(r) << r.error().message;
    for (const auto& p : {config_dir_, config_dir_ / "sub"}) {
        EXPECT_EQ(stat_of(p).st_uid, 0u);
        EXPECT_EQ(stat_of(p).st_mode & 07777, 0700u);
    }
    for (const auto& p : {config_dir_ / "config.toml", config_dir_ / "sub" / "cache.json"}) {
        EXPECT_EQ(stat_of(p).st_uid, 0u);
        EXPECT_EQ(stat_of(p).st_mode & 07777, 0600u);
    }
    EXPECT_EQ(stat_of(dir_.path() / "outside").st_uid, kNobody);
    // Staged in the user's private folder, and nothing left there afterwards.
    ASSERT_EQ(launcher.seen_args.size(), 3u);
    EXPECT_EQ(fs::path(launcher.seen_args[1]).parent_path().parent_path(), staging());
    EXPECT_EQ(fs::path(launcher.seen_args[1]).filename(), "job.json");
    EXPECT_EQ(fs::path(launcher.seen_args[2]).filename(), "result.json");
    EXPECT_EQ(stat_of(staging()).st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::is_empty(staging()));
}

TEST_F(ElevatedRepair, TheElevatedSideActsOnlyOnTheRequestersOwnFolder) {
    const auto other = dir_.path() / "etc" / "ostrel";
    fs::create_directories(other);
    ::chown(other.c_str(), kNobody, static_cast<gid_t>(-1));
    fs::create_directory_symlink(dir_.path() / "home", dir_.path() / "alias");
    const auto through_link = dir_.path() / "alias" / ".config" / "ostrel";
    struct Case {
        ElevatedJob job;
        child::Requester requester;
        std::string cause;
    };
    const Case cases[] = {
        {ElevatedJob{{{other.string(), "S-1-22-1-0"}}}, requester(),
         other.string() + " is not the configuration folder of the invoking account"},
        {ElevatedJob{{{config_dir_.string(), "S-1-22-1-65534"}}}, requester(),
         "S-1-22-1-65534 is not the invoking account S-1-22-1-0"},
        {ElevatedJob{{{through_link.string(), "S-1-22-1-0"}}},
         {"S-1-22-1-0", through_link},
         "repair private file: reassign directory: private path " + through_link.string() + " is a link"},
    };
    for (const auto& c : cases) {
        InProcessLauncher launcher(c.requester);
        fsutil::create_private_dir_all(staging());
        auto r = run(staging(), c.job, "S-1-22-1-0", launcher);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "elevated installation failed after verified steps []: reassign owner " +
                                        c.job.private_dirs[0].path + ": " + c.cause);
    }
    EXPECT_EQ(stat_of(other).st_uid, kNobody);
    EXPECT_EQ(stat_of(config_dir_).st_uid, kNobody);
}

// The job file lies where the requester can write; only the requester's own job is run, and
// no other file is read through it.
TEST_F(ElevatedRepair, OnlyTheRequestersOwnJobIsRun) {
    fsutil::create_private_dir_all(staging());
    const auto valid =
        compact(StagedJob{kProtocol, "S-1-22-1-0", "id", ElevatedJob{{{config_dir_.string(), "S-1-22-1-0"}}}});
    const auto secret = dir_.path() / "secret";
    put(secret, kNobody, 0600);
    { std::ofstream(secret) << "{\"not json: hunter2"; }
    const auto foreign = staging() / "foreign.json";
    std::ofstream(foreign) << valid;
    ::chown(foreign.c_str(), kNobody, static_cast<gid_t>(-1));
    const auto linked = staging() / "linked.json";
    fs::create_symlink(secret, linked);
    const auto other_requester = staging() / "other.json";
    ASSERT_TRUE(fsutil::write_private_file(
        other_requester, compact(StagedJob{kProtocol, "S-1-22-1-65534", "id",
                                           ElevatedJob{{{config_dir_.string(), "S-1-22-1-65534"}}}})));
    const std::pair<fs::path, std::string> cases[] = {
        {foreign, foreign.string() + " is not a job file of the invoking account"},
        {linked, "Too many levels of symbolic links (os error 40)"},
        {other_requester, "elevated job requester S-1-22-1-65534 is not the invoking account S-1-22-1-0"},
    };
    for (const auto& [job, error] : cases) {
        testing::LogCapture capture;
        const std::vector<std::string> args{job.string(), (staging() / "result.json").string()};
        EXPECT_EQ(child::run(args, requester()), 1) << job;
        auto failures = capture.with_message("elevated installation failed");
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].field("error"), error);
        EXPECT_FALSE(fs::exists(staging() / "result.json"));
    }
    EXPECT_EQ(stat_of(config_dir_).st_uid, kNobody);
}

TEST(ElevatedChild, WithoutRootTheOwnStepRefuses) {
    OSTREL_REQUIRE_ROOT();
    testing::run_as_nobody([] {
        auto r = child::own_private_dir(PrivateDirJob{"/home/u/.config/ostrel", "S-1-22-1-65534"},
                                        child::Requester{"S-1-22-1-65534", "/home/u/.config/ostrel"});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, io::ErrorKind::PermissionDenied);
        EXPECT_EQ(
            r.error().message,
            "reassign owner /home/u/.config/ostrel: SeRestorePrivilege is not held; the repair must run elevated");
    });
}

TEST(ElevatedChild, MissingWordsAreAUsageError) {
    const std::vector<std::string> one{"job.json"};
    EXPECT_EQ(child::run(one, child::Requester{"S-1-22-1-0", "/x"}), 2);
}

TEST(ElevatedJobRun, RefusalsAndFailuresOfTheLaunch) {
    TempDir dir;
    const ElevatedJob job{{{(dir.path() / "config").string(), "S-1-22-1-0"}}};
    ScriptedLauncher refused(
        [](const auto&) { return std::unexpected(platform::ElevatedLaunchError{platform::ElevationRefused{}}); });
    ScriptedLauncher failed([](const auto&) {
        return std::unexpected(platform::ElevatedLaunchError{platform::ElevatedLaunchFailed{0, 127}});
    });
    ScriptedLauncher silent([](const auto&) { return 0u; });
    EXPECT_EQ(run(dir.path(), job, "S-1-22-1-0", refused).error().text(),
              "administrator approval was declined; the change was not made");
    EXPECT_EQ(run(dir.path(), job, "S-1-22-1-0", failed).error().text(), "the elevated helper could not run");
    auto missing = run(dir.path(), job, "S-1-22-1-0", silent);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A result that claims success is accepted only when the effect shows from this side.
TEST(ElevatedJobRun, ACompletedResultWithoutTheEffectDidNotLand) {
    OSTREL_REQUIRE_ROOT();
    TempDir dir;
    fs::create_directory(dir.path() / "config");
    ::chown((dir.path() / "config").c_str(), kNobody, static_cast<gid_t>(-1));
    const ElevatedJob job{{{(dir.path() / "config").string(), "S-1-22-1-0"}}};
    ScriptedLauncher forger(
        [&](const std::vector<std::string>& args) -> std::expected<std::uint32_t, platform::ElevatedLaunchError> {
            auto staged = json::read_text<StagedJob>(fsutil::read_to_string_if_exists(args[1]).value().value()).value();
            fsutil::write_private_file(
                args[2], compact(ElevatedResult{kProtocol, staged.id, state::Completed{expected_steps(job)}}));
            return 0u;
        });
    auto r = run(dir.path(), job, "S-1-22-1-0", forger);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "the elevated change did not land: " + (dir.path() / "config").string() +
                                    " is owned by S-1-22-1-65534 after elevated repair, expected S-1-22-1-0");
}

TEST(ElevatedJobRun, ConfigurationPathsWithoutAFolder) {
    ScriptedLauncher never([](const auto&) -> std::expected<std::uint32_t, platform::ElevatedLaunchError> {
        ADD_FAILURE() << "nothing should be launched";
        return 1u;
    });
    EXPECT_EQ(windows_acl::repair_config_dir_elevated(std::nullopt, "S-1-22-1-0", "/unused", never).error().message,
              "config path unresolvable on this platform");
    for (const char* path : {"/", "config.toml"})
        EXPECT_EQ(
            windows_acl::repair_config_dir_elevated(fs::path(path), "S-1-22-1-0", "/unused", never).error().message,
            "config path has no parent directory")
            << path;
}

TEST(CheckResult, AcceptsOnlyAFinishedResultOfThisJob) {
    const std::vector<CompletedStep> want{{"own", "/c", {}}};
    auto result = [](ElevatedState outcome, std::uint32_t version = kProtocol, std::string id = "job") {
        return ElevatedResult{version, std::move(id), std::move(outcome)};
    };
    const std::pair<ElevatedResult, std::string> refused[] = {
        {result(state::Completed{want}, 3), "elevated result protocol 3 is unsupported; expected 2"},
        {result(state::Completed{want}, kProtocol, "other"), "elevated result belongs to another installation job"},
        {result(state::Started{}), "elevated installation started but did not finish"},
        {result(state::Failed{want, "boom"}),
         "elevated installation failed after verified steps [CompletedStep { operation: \"own\", target: \"/c\", "
         "policies: [] }]: boom"},
        {result(state::Completed{{{"own", "/elsewhere", {}}}}),
         "elevated installation reported completion without all requested steps"},
        {result(state::Completed{{}}), "elevated installation reported completion without all requested steps"},
    };
    for (const auto& [r, text] : refused) {
        auto checked = check_result(r, "job", 0, want);
        ASSERT_FALSE(checked) << text;
        EXPECT_EQ(checked.error().text(), text);
    }
    EXPECT_EQ(check_result(result(state::Completed{want}), "job", 1, want).error().text(),
              "elevated installation exited 1; completion cannot be accepted");
    EXPECT_EQ(check_result(result(state::Completed{want}), "job", 0, want).value(), want);
}

TEST(Records, ResultJsonIsStrict) {
    const ElevatedResult r{kProtocol, "id", state::Failed{{{"own", "/c", {}}}, "e"}};
    json::Value v = r;
    EXPECT_EQ(
        compact(v),
        R"({"version":2,"job_id":"id","outcome":{"state":"failed","steps":[{"operation":"own","target":"/c","policies":[]}],"error":"e"}})");
    EXPECT_TRUE(json::read<ElevatedResult>(v));
    EXPECT_EQ(json::read_text<ElevatedResult>(R"({"version":2,"job_id":"i","outcome":{"state":"started"},"extra":1})")
                  .error()
                  .text(),
              "unknown field `extra`, expected one of `version`, `job_id`, `outcome`");
    EXPECT_EQ(json::read_text<ElevatedResult>(
                  R"({"version":2,"job_id":"i","outcome":{"state":"completed","steps":[],"x":1}})")
                  .error()
                  .text(),
              "unknown field `x`, expected `state` or `steps`");
    EXPECT_EQ(
        json::read_text<ElevatedResult>(R"({"version":2,"job_id":"i","outcome":{"state":"paused"}})").error().text(),
        "unknown variant `paused`, expected one of `started`, `completed`, `failed`");
    EXPECT_EQ(
        compact(json::Value(StagedJob{kProtocol, "S-1-22-1-5", "id", ElevatedJob{{{"/c", "S-1-22-1-5"}}}})),
        R"({"version":2,"requester_sid":"S-1-22-1-5","id":"id","job":{"org_plugins":null,"private_dirs":[{"path":"/c","owner_sid":"S-1-22-1-5"}]}})");
    // A job reads with every list missing.
    EXPECT_EQ(json::read_text<ElevatedJob>("{}").value(), ElevatedJob{});
}

// The org-plugins folder of a machine, handed to nobody: the tree is made world-reachable so
// that only the grant decides what nobody may change.
class OrgPluginsGrant : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "granting another account needs root";
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        folder_ = dir_.path() / "opt" / "Claude" / "org-plugins";
    }
    child::Requester nobody() const { return {"S-1-22-1-65534", "/unused", folder_}; }
    static platform::Environment as_nobody() { return platform::Environment(Vars{{"PKEXEC_UID", "65534"}}); }

    TempDir dir_;
    fs::path folder_;
};

TEST_F(OrgPluginsGrant, CreatesTheFolderAndGrantsTheRequesterTheWholeTree) {
    // A plugin already there, and a link inside that must not carry the grant elsewhere.
    fs::create_directories(folder_ / "p1" / "skills");
    put(folder_ / "p1" / "plugin.json", 0, 0644);
    put(folder_ / "p1" / "run.sh", 0, 0755);
    put(dir_.path() / "outside", 0, 0644);
    fs::create_symlink(dir_.path() / "outside", folder_ / "p1" / "link");
    fs::permissions(folder_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const auto plugins = folder_;
    ASSERT_FALSE(install::apply::check_path_access(plugins, as_nobody()));

    const auto step = child::provision_org_plugins({plugins.string(), "S-1-22-1-65534"}, nobody());
    ASSERT_TRUE(step) << step.error().message;
    EXPECT_EQ(*step, (CompletedStep{"provision", plugins.string(), {}}));
    const auto access = install::apply::check_path_access(plugins, as_nobody());
    EXPECT_FALSE(access);  // the link inside is refused by the check, but everything else is granted
    fs::remove(plugins / "p1" / "link");
    const auto granted = install::apply::check_path_access(plugins, as_nobody());
    EXPECT_TRUE(granted) << granted.error().message;

    testing::run_as_nobody([&] {
        // Existing files are writable, new ones can be made at every level, and a new folder
        // inherits the grant for what goes into it later.
        EXPECT_TRUE(std::ofstream(plugins / "p1" / "plugin.json", std::ios::app) << "x");
        EXPECT_TRUE(std::ofstream(plugins / "p2.json") << "x");
        EXPECT_TRUE(std::ofstream(plugins / "p1" / "skills" / "SKILL.md") << "x");
        EXPECT_TRUE(std::ofstream(plugins / "p1" / "run.sh", std::ios::app) << "x");
        EXPECT_FALSE(std::ofstream(dir_.path() / "outside", std::ios::app) << "x");
    });
    // The executable stays executable for the requester; the file behind the link got nothing.
    EXPECT_EQ(::access((plugins / "p1" / "run.sh").c_str(), X_OK), 0);
    EXPECT_EQ(testing::read_file(dir_.path() / "outside"), "x");
}

TEST_F(OrgPluginsGrant, OnlyTheRequestersGrantOnItsOwnSystemFolderIsRun) {
    fs::create_directories(dir_.path() / "real");
    fs::create_directory_symlink(dir_.path() / "real", dir_.path() / "opt");
    struct Case {
        OrgPluginsJob job;
        child::Requester requester;
        std::string error;
    };
    const auto path = folder_.string();
    const Case cases[] = {
        {{(dir_.path() / "elsewhere").string(), "S-1-22-1-65534"}, nobody(),
         "create org-plugins dir " + (dir_.path() / "elsewhere").string() + ": " +
             (dir_.path() / "elsewhere").string() + " is not the system org-plugins folder"},
        {{path, "S-1-22-1-0"}, nobody(),
         "create org-plugins dir " + path + ": S-1-22-1-0 is not the invoking account S-1-22-1-65534"},
        {{path, "S-1-22-1-65534"}, nobody(), "create org-plugins dir " + path + ": Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        const auto step = child::provision_org_plugins(c.job, c.requester);
        ASSERT_FALSE(step) << c.error;
        EXPECT_EQ(step.error().message, c.error);
    }
    // Nothing was made through the link.
    EXPECT_TRUE(fs::is_empty(dir_.path() / "real"));
}

TEST_F(OrgPluginsGrant, TheRoundTripReportsTheProvisionStepAndChecksTheGrantFromTheUsersSide) {
    fs::create_directories(dir_.path() / "staging");
    InProcessLauncher launcher({"S-1-22-1-0", "/unused", folder_});
    ElevatedJob job;
    job.org_plugins = OrgPluginsJob{folder_.string(), "S-1-22-1-0"};
    const auto steps = run(dir_.path() / "staging", job, "S-1-22-1-0", launcher, platform::Environment(Vars{{"PKEXEC_UID", "0"}}));
    ASSERT_TRUE(steps) << steps.error().text();
    EXPECT_EQ(*steps, (std::vector<CompletedStep>{{"provision", folder_.string(), {}}}));
    EXPECT_TRUE(fs::is_directory(folder_));
    EXPECT_TRUE(fs::is_empty(dir_.path() / "staging"));

    // A result that claims the folder when the user cannot modify it is refused.
    const auto unreachable = dir_.path() / "root-only" / "org-plugins";
    fs::create_directories(unreachable);
    ScriptedLauncher forger(
        [&](const std::vector<std::string>& args) -> std::expected<std::uint32_t, platform::ElevatedLaunchError> {
            auto staged = json::read_text<StagedJob>(fsutil::read_to_string_if_exists(args[1]).value().value()).value();
            fsutil::write_private_file(
                args[2], compact(ElevatedResult{kProtocol, staged.id, state::Completed{expected_steps(staged.job)}}));
            return 0u;
        });
    job.org_plugins = OrgPluginsJob{unreachable.string(), "S-1-22-1-65534"};
    const auto refused = run(dir_.path() / "staging", job, "S-1-22-1-65534", forger, as_nobody());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), unreachable.string() + ": intended unelevated user lacks Modify access");
}

TEST(Records, TheOrgPluginsJobReadsBackAndComesBeforeTheOwnSteps) {
    ElevatedJob job{{{"/c", "S-1-22-1-5"}}, OrgPluginsJob{"/opt/Claude/org-plugins", "S-1-22-1-5"}};
    EXPECT_EQ(compact(json::Value(job)),
              R"({"org_plugins":{"path":"/opt/Claude/org-plugins","grant_user":"S-1-22-1-5"},"private_dirs":[{"path":"/c","owner_sid":"S-1-22-1-5"}]})");
    EXPECT_EQ(json::read<ElevatedJob>(json::Value(job)).value(), job);
    EXPECT_EQ(expected_steps(job),
              (std::vector<CompletedStep>{{"provision", "/opt/Claude/org-plugins", {}}, {"own", "/c", {}}}));
    EXPECT_FALSE(json::read_text<ElevatedJob>(R"({"org_plugins":{"path":"/x"}})"));
}

TEST(RequireReceiptEntry, NamesWhatIsMissing) {
    const std::vector<CompletedStep> steps{{"own", "/a", {}}};
    EXPECT_TRUE(require_receipt_entry(steps, "own", "/a"));
    EXPECT_EQ(require_receipt_entry(steps, "own", "/b").error().text(),
              "the elevated change did not land: elevated receipt lacks own /b");
}

}  // namespace
}  // namespace ostrel::install::elevated_job
