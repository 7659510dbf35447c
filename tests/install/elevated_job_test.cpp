/*
 * Tests the whole path of a privileged change. run() stages a job as JSON, a launcher starts the
 * elevated side with the job path and a result path, child::run() checks and carries out the
 * steps, and run() then judges the result and looks for the effect itself. Two fake launchers
 * stand at the process boundary: one calls child::run() in this process, the other returns a
 * scripted answer, so each half can be tested against an honest or a lying partner. Fixtures build
 * a temporary tree with chosen owners and modes, and the tests that change ownership need root.
 * The remaining tests pin the JSON form, the step order and the exact error texts.
 */
#include "install/elevated_job.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "brand.hpp"
#include "config/store/store.hpp"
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
    // The requester is fixed by the test and not taken from the job, so a job can disagree with it
    // and be refused.
    explicit InProcessLauncher(child::Requester requester) : requester_(std::move(requester)) {}
    std::expected<std::uint32_t, platform::ElevatedLaunchError> run_elevated(
        const std::vector<std::string>& args) override {
        // at(0) throws on an empty argument list, while a wrong command word is recorded as a
        // failure and the run goes on.
        EXPECT_EQ(args.at(0), kCommand);
        // Copied before the child runs, so that a test can still examine the paths after run() has
        // removed the files behind them.
        seen_args = args;
        // The command word is dropped, which leaves the job path and the result path as the
        // child's two words. Its exit status comes back as the launcher's value, so a child
        // failure is a normal return here and not a launch error.
        return static_cast<std::uint32_t>(child::run(std::span(args).subspan(1), requester_));
    }
    // Holds the command, job path and result path of the latest launch, in that order.
    std::vector<std::string> seen_args;

private:
    child::Requester requester_;
};

// Answers with whatever the test decides, doing nothing elevated.
class ScriptedLauncher final : public platform::ElevatedLauncher {
public:
    using Script =
        std::function<std::expected<std::uint32_t, platform::ElevatedLaunchError>(const std::vector<std::string>&)>;
    // A script may return an exit code or a launch error, and may write a result file itself,
    // which lets a test play a dishonest elevated side.
    explicit ScriptedLauncher(Script script) : script_(std::move(script)) {}
    std::expected<std::uint32_t, platform::ElevatedLaunchError> run_elevated(
        const std::vector<std::string>& args) override {
        return script_(args);
    }

private:
    Script script_;
};

// Claims that every step of the staged job completed, having done nothing.
ScriptedLauncher claims_completion() {
    // The return type is spelled out because a bare 0u would make the lambda return an unsigned
    // integer. The arguments are the command at 0, the job path at 1 and the result path at 2.
    return ScriptedLauncher([](const std::vector<std::string>& args) -> std::expected<std::uint32_t, platform::ElevatedLaunchError> {
        // The job is read back for its id, since a result with another id would be refused before
        // the effect is looked at. Either value() throws if the file can't be read or isn't there,
        // which ends the test.
        auto staged = json::read_text<StagedJob>(fsutil::read_to_string_if_exists(args[1]).value().value()).value();
        // Protocol, id and step list are just what the waiting side expects, so a refusal after
        // this must come from its own look at the system.
        fsutil::write_private_file(
            args[2], compact(ElevatedResult{kProtocol, staged.id, state::Completed{expected_steps(staged.job)}}));
        return 0u;
    });
}

// Uses lstat so that a symbolic link is reported as itself and not as its target. On failure the
// zeroed struct is returned and the test goes on, already marked as failed. A zeroed owner reads
// as root, so look at the first failure before the later ones.
struct stat stat_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Makes a one-byte file with a given owner and mode. An ASSERT in here returns from this helper
// alone, and the calling test carries on with its failure recorded.
void put(const fs::path& path, uid_t owner, mode_t mode = 0644) {
    std::ofstream(path) << "x";
    // A group of -1 leaves the group as it is.
    ASSERT_EQ(::lchown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
    // The explicit chmod gives the exact mode whatever the umask was when the file was created. It
    // still works after the owner has changed because the caller is root.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// The requester is root itself, so that the whole round trip runs in this process; the
// configuration folder starts out owned by another account, as after someone else's write.
class ElevatedRepair : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also skips the test body, so the tests may take root for granted.
        if (::geteuid() != 0) GTEST_SKIP() << "the elevated side needs root";
        // The last component must be the program's slug, because the elevated side refuses a
        // folder under another name.
        config_dir_ = dir_.path() / "home" / ".config" / slug();
        fs::create_directories(config_dir_ / "sub");
        put(config_dir_ / "config.toml", kNobody);
        put(config_dir_ / "sub" / "cache.json", kNobody);
        // Lies beyond the folder and is reached through the link made next. If the repair followed
        // links, this file would change owner.
        put(dir_.path() / "outside", kNobody);
        fs::create_symlink(dir_.path() / "outside", config_dir_ / "sub" / "link");
        // The folders are handed over after their contents exist, so the fixture starts with both
        // folders and both files owned by the other account.
        ASSERT_EQ(::lchown(config_dir_.c_str(), kNobody, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(::lchown((config_dir_ / "sub").c_str(), kNobody, static_cast<gid_t>(-1)), 0);
    }

    // Accounts are written as S-1-22-1- followed by the numeric user id, so this one is root and
    // S-1-22-1-65534 is nobody. The second field is the home in which the configuration folder has
    // to lie.
    child::Requester requester() const { return {"S-1-22-1-0", dir_.path() / "home"}; }
    static std::string slug() { return std::string(brand::current().short_slug); }
    // Not created by SetUp. A test that calls run() directly makes it first, while
    // repair_config_dir_elevated() is given a path that doesn't exist yet.
    fs::path staging() const { return dir_.path() / "state" / "staging"; }

    TempDir dir_;
    fs::path config_dir_;
};

TEST_F(ElevatedRepair, HandsTheConfigurationFolderBack) {
    InProcessLauncher launcher(requester());
    // The path of the configuration file is passed, and its parent folder is what gets repaired.
    auto r = windows_acl::repair_config_dir_elevated(config_dir_ / "config.toml", "S-1-22-1-0", staging(), launcher);
    ASSERT_TRUE(r) << r.error().message;
    // Folders end at 0700 and files at 0600. The mask 07777 strips the file type bits but keeps
    // setuid, setgid and sticky, so a stray special bit would fail the comparison too.
    for (const auto& p : {config_dir_, config_dir_ / "sub"}) {
        EXPECT_EQ(stat_of(p).st_uid, 0u);
        EXPECT_EQ(stat_of(p).st_mode & 07777, 0700u);
    }
    // put() made these files 0644, so 0600 shows that the mode was tightened and not just the
    // owner changed.
    for (const auto& p : {config_dir_ / "config.toml", config_dir_ / "sub" / "cache.json"}) {
        EXPECT_EQ(stat_of(p).st_uid, 0u);
        EXPECT_EQ(stat_of(p).st_mode & 07777, 0600u);
    }
    // The link inside the folder wasn't followed.
    EXPECT_EQ(stat_of(dir_.path() / "outside").st_uid, kNobody);
    // Staged in the user's private folder, and nothing left there afterwards.
    ASSERT_EQ(launcher.seen_args.size(), 3u);
    // Going up twice from the job file reaches the staging folder, so each run works in a
    // subfolder of its own there.
    EXPECT_EQ(fs::path(launcher.seen_args[1]).parent_path().parent_path(), staging());
    EXPECT_EQ(fs::path(launcher.seen_args[1]).filename(), "job.json");
    EXPECT_EQ(fs::path(launcher.seen_args[2]).filename(), "result.json");
    EXPECT_EQ(stat_of(staging()).st_mode & 07777, 0700u);
    // The subfolder of the run is gone as well, not just the two files in it.
    EXPECT_TRUE(fs::is_empty(staging()));
}

// A configuration folder moved by XDG_CONFIG_HOME is still the requester's own.
TEST_F(ElevatedRepair, HandsBackAConfigurationFolderElsewhereInTheHome) {
    // Still beneath the home and still ending in the slug, which are the two things that the
    // elevated side accepts a folder by. The .config component isn't one of them.
    const auto moved = dir_.path() / "home" / "dotfiles" / "xdg" / slug();
    fs::create_directories(moved);
    put(moved / "config.toml", kNobody);
    ASSERT_EQ(::lchown(moved.c_str(), kNobody, static_cast<gid_t>(-1)), 0);
    InProcessLauncher launcher(requester());
    // run() is called directly here, without the repair function in front of it, so the test
    // provides the staging folder.
    fsutil::create_private_dir_all(staging());
    auto r = run(staging(), ElevatedJob{.private_dirs = {{moved.string(), "S-1-22-1-0"}}}, "S-1-22-1-0", launcher);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(stat_of(moved).st_uid, 0u);
    EXPECT_EQ(stat_of(moved / "config.toml").st_uid, 0u);
}

TEST_F(ElevatedRepair, TheElevatedSideActsOnlyOnTheRequestersOwnFolder) {
    // Has the right name but lies outside the home.
    const auto other = dir_.path() / "etc" / slug();
    fs::create_directories(other);
    ::chown(other.c_str(), kNobody, static_cast<gid_t>(-1));
    // An alias for the home itself: the folder behind it is the right one, but the path doesn't
    // begin with the requester's home.
    fs::create_directory_symlink(dir_.path() / "home", dir_.path() / "alias");
    fs::create_directories(dir_.path() / "elsewhere" / slug());
    ::chown((dir_.path() / "elsewhere" / slug()).c_str(), kNobody, static_cast<gid_t>(-1));
    // The reverse case: home/linked/slug begins with the home as text, but the link leads out of
    // it. A plain prefix comparison would accept it.
    fs::create_directory_symlink(dir_.path() / "elsewhere", dir_.path() / "home" / "linked");
    const auto home = dir_.path() / "home";
    const auto not_config = [](const fs::path& path) {
        return path.string() + " is not the configuration folder of the invoking account";
    };
    struct Case {
        std::string path;
        std::string sid;
        std::string cause;
    };
    // Each row breaks one rule. The second one names the correct folder but another owner, which
    // shows that path and account are both checked.
    const Case cases[] = {
        {other.string(), "S-1-22-1-0", not_config(other)},
        {config_dir_.string(), "S-1-22-1-65534", "S-1-22-1-65534 is not the invoking account S-1-22-1-0"},
        // Reached through a link outside the home, or a link inside it.
        {(dir_.path() / "alias" / ".config" / slug()).string(), "S-1-22-1-0",
         not_config(dir_.path() / "alias" / ".config" / slug())},
        {(home / "linked" / slug()).string(), "S-1-22-1-0", not_config(home / "linked" / slug())},
        // Not named as the program's folder, not normalised, or the home itself.
        {(home / ".config").string(), "S-1-22-1-0", not_config(home / ".config")},
        {(home / ".config" / ".." / ".config" / slug()).string(), "S-1-22-1-0",
         not_config(home / ".config" / ".." / ".config" / slug())},
        {slug(), "S-1-22-1-0", not_config(slug())},
    };
    for (const auto& c : cases) {
        // A fresh launcher and an existing staging folder for each case keep one refusal from
        // affecting the next.
        InProcessLauncher launcher(requester());
        fsutil::create_private_dir_all(staging());
        auto r = run(staging(), ElevatedJob{.private_dirs = {{c.path, c.sid}}}, "S-1-22-1-0", launcher);
        ASSERT_FALSE(r) << c.path;
        // The step list in the text is empty because the refused folder was the first and only
        // step of the job.
        EXPECT_EQ(r.error().text(),
                  "elevated installation failed after verified steps []: reassign owner " + c.path + ": " + c.cause);
    }
    // An error text alone wouldn't prove that nothing was done, so the real folders behind the
    // cases are checked for their old owner.
    EXPECT_EQ(stat_of(other).st_uid, kNobody);
    EXPECT_EQ(stat_of(config_dir_).st_uid, kNobody);
    EXPECT_EQ(stat_of(dir_.path() / "elsewhere" / slug()).st_uid, kNobody);
}

// The job file lies where the requester can write; only the requester's own job is run, and
// no other file is read through it.
TEST_F(ElevatedRepair, OnlyTheRequestersOwnJobIsRun) {
    // The tests below hand their files straight to child::run(), because run() would write a
    // proper job file of its own.
    fsutil::create_private_dir_all(staging());
    // This job would be accepted if its file belonged to the requester, so the foreign case can
    // fail on the owner of the file and on nothing else.
    const auto valid =
        compact(StagedJob{kProtocol, "S-1-22-1-0", "id", ElevatedJob{.private_dirs = {{config_dir_.string(), "S-1-22-1-0"}}}});
    // Holds text that isn't valid JSON. If the link were followed, a parse error could quote the
    // contents, whereas the expected text is just the system's refusal to open a link.
    const auto secret = dir_.path() / "secret";
    put(secret, kNobody, 0600);
    { std::ofstream(secret) << "{\"not json: hunter2"; }
    const auto foreign = staging() / "foreign.json";
    std::ofstream(foreign) << valid;
    ::chown(foreign.c_str(), kNobody, static_cast<gid_t>(-1));
    const auto linked = staging() / "linked.json";
    fs::create_symlink(secret, linked);
    // Written by the requester's own account, so it passes the ownership test and gets as far as
    // the comparison of the account named inside.
    const auto other_requester = staging() / "other.json";
    ASSERT_TRUE(fsutil::write_private_file(
        other_requester, compact(StagedJob{kProtocol, "S-1-22-1-65534", "id",
                                           ElevatedJob{.private_dirs = {{config_dir_.string(), "S-1-22-1-65534"}}}})));
    const std::pair<fs::path, std::string> cases[] = {
        {foreign, foreign.string() + " is not a job file of the invoking account"},
        {linked, "Too many levels of symbolic links (os error 40)"},
        {other_requester, "elevated job requester S-1-22-1-65534 is not the invoking account S-1-22-1-0"},
    };
    for (const auto& [job, error] : cases) {
        // Made anew for each case, so the count of one record below belongs to this run alone.
        testing::LogCapture capture;
        // There is no command word here, since the launcher strips it before calling child::run().
        const std::vector<std::string> args{job.string(), (staging() / "result.json").string()};
        // Exit status 1 means a job that was refused or failed, as opposed to 2 for wrong usage.
        EXPECT_EQ(child::run(args, requester()), 1) << job;
        auto failures = capture.with_message("elevated installation failed");
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].field("error"), error);
        // A job that is refused as a whole leaves no result file, so the reason is found in the
        // log.
        EXPECT_FALSE(fs::exists(staging() / "result.json"));
    }
    // The valid and the other-account job both name this folder, so its unchanged owner shows that
    // neither was carried out.
    EXPECT_EQ(stat_of(config_dir_).st_uid, kNobody);
}

TEST(ElevatedChild, WithoutRootTheOwnStepRefuses) {
    // Root is needed to start with, because the test has to switch to the unprivileged account.
    OSTREL_REQUIRE_ROOT();
    testing::run_as_nobody([] {
        // Job and requester agree on account and folder, which leaves the lack of privilege as the
        // reason for refusal.
        auto r = child::own_private_dir(PrivateDirJob{"/home/u/.config/ostrel", "S-1-22-1-65534"},
                                        child::Requester{"S-1-22-1-65534", "/home/u"});
        ASSERT_FALSE(r);
        // as() gives a pointer that is null for another kind of error, hence the ASSERT before it
        // is used.
        const auto* io = r.error().as<ApplyError::Io>();
        ASSERT_NE(io, nullptr);
        EXPECT_EQ(io->action, "reassign owner");
        EXPECT_EQ(io->path, "/home/u/.config/ostrel");
        EXPECT_EQ(io->source.kind, io::ErrorKind::PermissionDenied);
        EXPECT_EQ(
            r.error().text(),
            "reassign owner /home/u/.config/ostrel: SeRestorePrivilege is not held; the repair must run elevated");
    });
}

TEST(ElevatedChild, MissingWordsAreAUsageError) {
    // One word where a job path and a result path are both needed. The status 2 sets this apart
    // from a job that was read and failed.
    const std::vector<std::string> one{"job.json"};
    EXPECT_EQ(child::run(one, child::Requester{"S-1-22-1-0", "/x"}), 2);
}

TEST(ElevatedJobRun, RefusalsAndFailuresOfTheLaunch) {
    TempDir dir;
    const ElevatedJob job{.private_dirs = {{(dir.path() / "config").string(), "S-1-22-1-0"}}};
    // The user declining is kept apart from a helper that couldn't start, and each has its own
    // message.
    ScriptedLauncher refused(
        [](const auto&) { return std::unexpected(platform::ElevatedLaunchError{platform::ElevationRefused{}}); });
    ScriptedLauncher failed([](const auto&) {
        return std::unexpected(platform::ElevatedLaunchError{platform::ElevatedLaunchFailed{0, 127}});
    });
    // Exits with 0 but writes no result. Success is therefore not taken from the exit status:
    // run() goes on to read the result file and reports that it isn't there.
    ScriptedLauncher silent([](const auto&) { return 0u; });
    EXPECT_EQ(run(dir.path(), job, "S-1-22-1-0", refused).error().text(),
              "administrator approval was declined; the change was not made");
    EXPECT_EQ(run(dir.path(), job, "S-1-22-1-0", failed).error().text(), "the elevated helper could not run");
    auto missing = run(dir.path(), job, "S-1-22-1-0", silent);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
    // The staged files are cleared away after each of the three failures, not just after a
    // success.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A result that claims success is accepted only when the effect shows from this side.
TEST(ElevatedJobRun, ACompletedResultWithoutTheEffectDidNotLand) {
    OSTREL_REQUIRE_ROOT();
    TempDir dir;
    // This folder stays with nobody throughout, as the forger touches nothing but the result file.
    fs::create_directory(dir.path() / "config");
    ::chown((dir.path() / "config").c_str(), kNobody, static_cast<gid_t>(-1));
    const ElevatedJob job{.private_dirs = {{(dir.path() / "config").string(), "S-1-22-1-0"}}};
    // Its answer passes every check on the result itself: exit status, protocol, id and steps.
    // What is left to catch it is the look at the folder's owner.
    auto forger = claims_completion();
    auto r = run(dir.path(), job, "S-1-22-1-0", forger);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "the elevated change did not land: " + (dir.path() / "config").string() +
                                    " is owned by S-1-22-1-65534 after elevated repair, expected S-1-22-1-0");
}

TEST(ElevatedJobRun, ConfigurationPathsWithoutAFolder) {
    // Both bad inputs must be refused before any approval is asked for, so a call to this launcher
    // is itself a failure.
    ScriptedLauncher never([](const auto&) -> std::expected<std::uint32_t, platform::ElevatedLaunchError> {
        ADD_FAILURE() << "nothing should be launched";
        return 1u;
    });
    // No path at all gets a different message from a path without a usable parent.
    EXPECT_EQ(windows_acl::repair_config_dir_elevated(std::nullopt, "S-1-22-1-0", "/unused", never).error().message,
              "config path unresolvable on this platform");
    // The two fail in different ways: the parent of "/" is "/" again, while the parent of a bare
    // file name is an empty path.
    for (const char* path : {"/", "config.toml"})
        EXPECT_EQ(
            windows_acl::repair_config_dir_elevated(fs::path(path), "S-1-22-1-0", "/unused", never).error().message,
            "config path has no parent directory")
            << path;
}

TEST(CheckResult, AcceptsOnlyAFinishedResultOfThisJob) {
    // The steps that the job asked for. A completed result has to report these.
    const std::vector<CompletedStep> want{{"own", "/c", {}}};
    // The defaults give a result that would be accepted, so each row below states just what it
    // gets wrong.
    auto result = [](ElevatedState outcome, std::uint32_t version = kProtocol, std::string id = "job") {
        return ElevatedResult{version, std::move(id), std::move(outcome)};
    };
    // The rows cover protocol, job id, state and steps. In the fifth the operation matches but the
    // target is /elsewhere, so comparing operation names or counts wouldn't be enough; the sixth
    // reports no steps at all.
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
    // A complete and matching result is still refused when the helper exited with something other
    // than 0.
    EXPECT_EQ(check_result(result(state::Completed{want}), "job", 1, want).error().text(),
              "elevated installation exited 1; completion cannot be accepted");
    // On success the verified steps are handed back to the caller.
    EXPECT_EQ(check_result(result(state::Completed{want}), "job", 0, want).value(), want);
}

TEST(Records, ResultJsonIsStrict) {
    // The failed state is used because it carries both extra parts, the finished steps and the
    // error.
    const ElevatedResult r{kProtocol, "id", state::Failed{{{"own", "/c", {}}}, "e"}};
    json::Value v = r;
    // Compares the exact text, so key names and key order are part of what is pinned.
    EXPECT_EQ(
        compact(v),
        R"({"version":2,"job_id":"id","outcome":{"state":"failed","steps":[{"operation":"own","target":"/c","policies":[]}],"error":"e"}})");
    EXPECT_TRUE(json::read<ElevatedResult>(v));
    // An extra key is refused in a result, whereas a job ignores unknown keys, as a later test
    // shows.
    EXPECT_EQ(json::read_text<ElevatedResult>(R"({"version":2,"job_id":"i","outcome":{"state":"started"},"extra":1})")
                  .error()
                  .text(),
              "unknown field `extra`, expected one of `version`, `job_id`, `outcome`");
    // Inside the outcome the allowed keys depend on the state: completed knows state and steps, so
    // the error text doesn't offer the error key that failed has.
    EXPECT_EQ(json::read_text<ElevatedResult>(
                  R"({"version":2,"job_id":"i","outcome":{"state":"completed","steps":[],"x":1}})")
                  .error()
                  .text(),
              "unknown field `x`, expected `state` or `steps`");
    EXPECT_EQ(
        json::read_text<ElevatedResult>(R"({"version":2,"job_id":"i","outcome":{"state":"paused"}})").error().text(),
        "unknown variant `paused`, expected one of `started`, `completed`, `failed`");
    // Empty parts are written out in full: an optional value as null and a list as []. Reading is
    // more lenient, as the empty object below shows.
    EXPECT_EQ(
        compact(json::Value(StagedJob{kProtocol, "S-1-22-1-5", "id", ElevatedJob{.private_dirs = {{"/c", "S-1-22-1-5"}}}})),
        R"({"version":2,"requester_sid":"S-1-22-1-5","id":"id","job":{"reg_path":null,"org_plugins":null,"clear_values":[],"ostrel_values":[],"managed_files":[],"remove_files":[],"private_dirs":[{"path":"/c","owner_sid":"S-1-22-1-5"}]}})");
    // A job reads with every list missing.
    EXPECT_EQ(json::read_text<ElevatedJob>("{}").value(), ElevatedJob{});
}

// The org-plugins folder of a machine, handed to nobody: the tree is made world-reachable so
// that only the grant decides what nobody may change.
class OrgPluginsGrant : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "granting another account needs root";
        // Others may enter and read but not write. Without this, nobody would be stopped at the
        // temporary folder itself and the grant further down would have no visible effect.
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        // Only the path is set here. Some tests create the folder first and others leave that to
        // the provision step.
        folder_ = dir_.path() / "opt" / "Claude" / "org-plugins";
    }
    // The third field is the one folder that this requester may have provisioned; the home plays
    // no part in these tests.
    child::Requester nobody() const { return {"S-1-22-1-65534", "/unused", folder_}; }
    // The access check takes the account to test from PKEXEC_UID, so the root process can ask what
    // nobody may do without switching accounts.
    static platform::Environment as_nobody() { return platform::Environment(Vars{{"PKEXEC_UID", "65534"}}); }

    TempDir dir_;
    fs::path folder_;
};

TEST_F(OrgPluginsGrant, CreatesTheFolderAndGrantsTheRequesterTheWholeTree) {
    // A plugin already there, and a link inside that must not carry the grant elsewhere.
    fs::create_directories(folder_ / "p1" / "skills");
    put(folder_ / "p1" / "plugin.json", 0, 0644);
    // An executable file, to show that the grant adds write access without losing the execute bit.
    put(folder_ / "p1" / "run.sh", 0, 0755);
    put(dir_.path() / "outside", 0, 0644);
    fs::create_symlink(dir_.path() / "outside", folder_ / "p1" / "link");
    // Leaves others without write access, so the check below has to fail until the grant is made.
    fs::permissions(folder_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const auto plugins = folder_;
    // Proves the starting point. If nobody had access already, the later success would say nothing
    // about the grant.
    ASSERT_FALSE(install::apply::check_path_access(plugins, as_nobody()));

    const auto step = child::provision_org_plugins({plugins.string(), "S-1-22-1-65534"}, nobody());
    ASSERT_TRUE(step) << step.error().text();
    // The receipt names the operation and the folder; the policy list is empty because this step
    // writes no policy.
    EXPECT_EQ(*step, (CompletedStep{"provision", plugins.string(), {}}));
    const auto access = install::apply::check_path_access(plugins, as_nobody());
    EXPECT_FALSE(access);  // the link inside is refused by the check, but everything else is granted
    // With the link gone nothing is left for the check to object to, so the same call now has to
    // pass.
    fs::remove(plugins / "p1" / "link");
    const auto granted = install::apply::check_path_access(plugins, as_nobody());
    EXPECT_TRUE(granted) << granted.error().message;

    // Real writes under the other account back up what the check said. A stream that couldn't be
    // opened makes the whole expression false, so each line tests whether the file may be opened
    // for writing.
    testing::run_as_nobody([&] {
        // Existing files are writable, new ones can be made at every level, and a new folder
        // inherits the grant for what goes into it later.
        EXPECT_TRUE(std::ofstream(plugins / "p1" / "plugin.json", std::ios::app) << "x");
        EXPECT_TRUE(std::ofstream(plugins / "p2.json") << "x");
        EXPECT_TRUE(std::ofstream(plugins / "p1" / "skills" / "SKILL.md") << "x");
        EXPECT_TRUE(std::ofstream(plugins / "p1" / "run.sh", std::ios::app) << "x");
        // Opened by its own path, since the link has been removed by now. The grant must not have
        // reached this file while the link was there.
        EXPECT_FALSE(std::ofstream(dir_.path() / "outside", std::ios::app) << "x");
    });
    // The executable stays executable for the requester; the file behind the link got nothing.
    EXPECT_EQ(::access((plugins / "p1" / "run.sh").c_str(), X_OK), 0);
    // Still the single byte from put(), so the attempt to append left no trace.
    EXPECT_EQ(testing::read_file(dir_.path() / "outside"), "x");
}

TEST_F(OrgPluginsGrant, OnlyTheRequestersGrantOnItsOwnSystemFolderIsRun) {
    fs::create_directories(dir_.path() / "real");
    // Puts a link in the middle of the otherwise correct path opt/Claude/org-plugins.
    fs::create_directory_symlink(dir_.path() / "real", dir_.path() / "opt");
    struct Case {
        OrgPluginsJob job;
        child::Requester requester;
        std::string error;
    };
    const auto path = folder_.string();
    // In turn: the wrong folder, the right folder for the wrong account, and a job that is right
    // in both but whose path runs through the link. The last one gets past the comparisons and
    // fails on the file system.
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
        EXPECT_EQ(step.error().text(), c.error);
        const auto* io = step.error().as<ApplyError::Io>();
        ASSERT_NE(io, nullptr) << c.error;
        EXPECT_EQ(io->action, "create org-plugins dir");
        // The error names the path from the job, even when the trouble lies in a parent folder
        // such as opt.
        EXPECT_EQ(io->path, c.job.path);
    }
    // Nothing was made through the link.
    EXPECT_TRUE(fs::is_empty(dir_.path() / "real"));
}

TEST_F(OrgPluginsGrant, TheRoundTripReportsTheProvisionStepAndChecksTheGrantFromTheUsersSide) {
    // The org-plugins folder itself isn't made here, so its existence after the run is the work of
    // the provision step.
    fs::create_directories(dir_.path() / "staging");
    InProcessLauncher launcher({"S-1-22-1-0", "/unused", folder_});
    ElevatedJob job;
    job.org_plugins = OrgPluginsJob{folder_.string(), "S-1-22-1-0"};
    // The environment names user 0, so the access check made after the elevated side returns is
    // for root, the same account as the grant.
    const auto steps = run(dir_.path() / "staging", job, "S-1-22-1-0", launcher, platform::Environment(Vars{{"PKEXEC_UID", "0"}}));
    ASSERT_TRUE(steps) << steps.error().text();
    EXPECT_EQ(*steps, (std::vector<CompletedStep>{{"provision", folder_.string(), {}}}));
    EXPECT_TRUE(fs::is_directory(folder_));
    EXPECT_TRUE(fs::is_empty(dir_.path() / "staging"));

    // A result that claims the folder when the user cannot modify it is refused.
    const auto unreachable = dir_.path() / "root-only" / "org-plugins";
    // Created by root without any grant to nobody, so the forged receipt describes a folder that
    // the user can't modify.
    fs::create_directories(unreachable);
    auto forger = claims_completion();
    job.org_plugins = OrgPluginsJob{unreachable.string(), "S-1-22-1-65534"};
    // The account, the grant and the environment all say nobody, so nothing but the access check
    // can refuse this result.
    const auto refused = run(dir_.path() / "staging", job, "S-1-22-1-65534", forger, as_nobody());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), unreachable.string() + ": intended unelevated user lacks Modify access");
}

TEST(Records, TheOrgPluginsJobReadsBackAndComesBeforeTheOwnSteps) {
    ElevatedJob job{.org_plugins = OrgPluginsJob{"/opt/Claude/org-plugins", "S-1-22-1-5"}, .private_dirs = {{"/c", "S-1-22-1-5"}}};
    EXPECT_EQ(compact(json::Value(job)),
              R"({"reg_path":null,"org_plugins":{"path":"/opt/Claude/org-plugins","grant_user":"S-1-22-1-5"},"clear_values":[],"ostrel_values":[],"managed_files":[],"remove_files":[],"private_dirs":[{"path":"/c","owner_sid":"S-1-22-1-5"}]})");
    // Writing and reading back must lose nothing, including the optional org_plugins part.
    EXPECT_EQ(json::read<ElevatedJob>(json::Value(job)).value(), job);
    EXPECT_EQ(expected_steps(job),
              (std::vector<CompletedStep>{{"provision", "/opt/Claude/org-plugins", {}}, {"own", "/c", {}}}));
    // A list may be left out of a job, but an org_plugins object without grant_user is refused and
    // isn't filled with a default.
    EXPECT_FALSE(json::read_text<ElevatedJob>(R"({"org_plugins":{"path":"/x"}})"));
}

// A root requester whose policy store, staging folder and Claude Code folder all live in a
// temporary tree, so that every step runs for real in this process.
class ElevatedSteps : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the elevated side needs root";
        // Input files for the jobs go here, while work() is the folder passed to run(), so
        // clearing up after a run doesn't touch the inputs.
        fs::create_directories(staging());
        fs::create_directories(work());
        fs::permissions(work(), fs::perms::owner_all);
        // The policy root is inside the temporary tree, so these tests leave the real machine
        // policy alone.
        store_ = std::make_shared<config::store::RegistryPolicyStore>(
            config::store::StoreLayout{dir_.path() / "policy", std::nullopt, brand::policy_key()});
    }

    child::Requester requester() const {
        // Field by field: account, home, an empty org-plugins folder, the Claude Code folder and
        // the store.
        return {"S-1-22-1-0", dir_.path() / "home", {}, claude_dir(), store_};
    }
    fs::path staging() const { return dir_.path() / "staging"; }
    fs::path work() const { return dir_.path() / "work"; }
    fs::path claude_dir() const { return dir_.path() / "etc" / "claude-code"; }
    // The file belongs to the account running the test, here the requester, as the elevated side
    // demands of staged files. A second call with the same name overwrites the first file.
    std::string stage(const std::string& name, std::string_view text) const {
        std::ofstream(staging() / name) << text;
        return (staging() / name).string();
    }
    std::string profile(std::string_view entries) const {
        return stage("claude.reg", fmt::format("Windows Registry Editor Version 5.00\r\n\r\n"
                                               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Claude]\r\n{}",
                                               entries));
    }
    // Reads straight from the store, past the job code. A value that isn't set comes back as a
    // marker text, which makes a failed comparison readable.
    std::string value(config::store::PolicyKey key, const std::string& name) const {
        const std::vector<std::string> names{name};
        auto values = store_->read_values(config::store::PolicyHive::Machine, key, names).value();
        return values.contains(name) ? values.at(name) : "<absent>";
    }
    // Keeps the operation names alone, for tests that care about the order and not about targets
    // or receipts.
    static std::vector<std::string> operations(std::span<const CompletedStep> steps) {
        std::vector<std::string> ops;
        for (const auto& step : steps) ops.push_back(step.operation);
        return ops;
    }

    TempDir dir_;
    // Shared with the elevated side through requester(), so the test sees the same store that the
    // steps write to.
    std::shared_ptr<config::store::RegistryPolicyStore> store_;
};

TEST_F(ElevatedSteps, OneApprovalRunsEveryStepInOrder) {
    // Set beforehand so that the clear step has something to remove.
    const std::vector<config::store::PolicyEntry> before{{"isLocalDevMcpEnabled", std::string("true")}};
    ASSERT_TRUE(store_->write_values(config::store::PolicyHive::Machine, config::store::PolicyKey::Claude, before));
    const auto settings = stage("managed-settings.json", R"({"env":{}})");
    // This file doesn't exist. Removing it still counts as a completed step, since the wanted
    // state is reached.
    const auto mcp = (claude_dir() / "managed-mcp.json").string();
    // One entry for each kind of step except provision and own, which the other fixtures cover.
    const ElevatedJob job{
        .reg_path = profile("\"inferenceProvider\"=\"gateway\"\r\n\"inferenceGatewayBaseUrl\"=\"http://127.0.0.1:4000\"\r\n"),
        .clear_values = {"isLocalDevMcpEnabled"},
        .ostrel_values = {{"manifestTrust", "anchor"}},
        .managed_files = {{settings, (claude_dir() / "managed-settings.json").string()}},
        .remove_files = {mcp},
    };
    InProcessLauncher launcher(requester());
    auto steps = run(work(), job, "S-1-22-1-0", launcher);
    ASSERT_TRUE(steps) << steps.error().text();
    // The order is fixed by operation: the profile is imported before values are cleared, and
    // files are installed before others are removed.
    EXPECT_EQ(operations(*steps), (std::vector<std::string>{"policy", "clear_policy", "ostrel_policy", "install", "remove"}));
    EXPECT_EQ((*steps)[1].target, "SOFTWARE\\Policies\\Claude in the machine policy folder");
    EXPECT_EQ((*steps)[2].target, brand::policy_key());
    ASSERT_EQ((*steps)[0].policies.size(), 1u);
    // Receipts name the key's folder in the machine policy folder.
    EXPECT_EQ((*steps)[0].policies[0].location, (dir_.path() / "policy/SOFTWARE/Policies/Claude").string());
    // The receipt lists the value names in the order of the profile, without their values.
    EXPECT_EQ((*steps)[0].policies[0].names,
              (std::vector<std::string>{"inferenceProvider", "inferenceGatewayBaseUrl"}));
    ASSERT_EQ((*steps)[2].policies.size(), 1u);
    EXPECT_EQ((*steps)[2].policies[0].location,
              (dir_.path() / "policy/SOFTWARE/Policies" / std::string(brand::current().short_slug)).string());

    // The receipts are only claims, so the effects are now read back from the store and the disk.
    EXPECT_EQ(value(config::store::PolicyKey::Claude, "inferenceGatewayBaseUrl"), "http://127.0.0.1:4000");
    EXPECT_EQ(value(config::store::PolicyKey::Claude, "isLocalDevMcpEnabled"), "<absent>");
    EXPECT_EQ(value(config::store::PolicyKey::Own, "manifestTrust"), "anchor");
    EXPECT_EQ(fsutil::read_to_string_if_exists(claude_dir() / "managed-settings.json").value(), R"({"env":{}})");
}

TEST_F(ElevatedSteps, AnEmptyJobCompletesWithNoSteps) {
    InProcessLauncher launcher(requester());
    auto steps = run(work(), ElevatedJob{}, "S-1-22-1-0", launcher);
    // A job with nothing to do succeeds with an empty list and isn't treated as an error.
    ASSERT_TRUE(steps) << steps.error().text();
    EXPECT_TRUE(steps->empty());
}

// Each step refuses what the requester may not ask for and fails on what goes wrong; the
// result names the steps completed before it.
TEST_F(ElevatedSteps, AFailingStepEndsTheRunAfterTheStepsBeforeIt) {
    // Has no header or key line, yet serves below as a policy step that succeeds, so the reader
    // accepts bare entries.
    const auto good = stage("good.reg", "\"inferenceProvider\"=\"gateway\"\r\n");
    // A folder where a file is expected, to make the removal itself fail after the path has been
    // accepted.
    fs::create_directories(claude_dir() / "managed-mcp.json");
    const auto folder_in_the_way = (claude_dir() / "managed-mcp.json").string();
    std::ofstream(dir_.path() / "secret") << "root only";
    fs::create_symlink(dir_.path() / "secret", staging() / "link.json");
    const auto link = (staging() / "link.json").string();
    const auto foreign = stage("foreign.json", "{}");
    ASSERT_EQ(::chown(foreign.c_str(), kNobody, static_cast<gid_t>(-1)), 0);
    // Nothing exists at this path, so removing it succeeds and gives the removal case below one
    // finished step.
    const auto settings = (claude_dir() / "managed-settings.json").string();
    const auto elsewhere = (dir_.path() / "etc" / "passwd").string();

    // The job is a function so that it is built when its case runs. profile() writes to the same
    // claude.reg each time, so building all jobs in advance would leave every profile case reading
    // the last text.
    struct Case {
        std::function<ElevatedJob()> job;
        std::vector<std::string> done;
        std::string error;
    };
    // The middle field lists the operations done before the failure. For example, a good profile
    // followed by clearing PATH gives "policy" alone, because the import had finished when the
    // clear was refused.
    const std::vector<Case> cases{
        {[&] { return ElevatedJob{.reg_path = profile("")}; }, {}, "staged registry profile contained no policy values"},
        {[&] { return ElevatedJob{.reg_path = profile("\"proxyAutoConfig\"=\"http://x\"\r\n")}; },
         {},
         "policy: proxyAutoConfig is not a Claude policy value this program manages"},
        {[&] { return ElevatedJob{.reg_path = profile("inferenceProvider=gateway\r\n")}; },
         {},
         "staged registry profile line 4 is not a \"name\"=\"value\" entry: inferenceProvider=gateway"},
        {[] { return ElevatedJob{.reg_path = "claude.reg"}; },
         {},
         "read staged profile claude.reg: claude.reg is not an absolute file path"},
        {[&] { return ElevatedJob{.reg_path = good, .clear_values = {"PATH"}}; },
         {"policy"},
         "policy: PATH is not a Claude policy value this program manages"},
        {[&] { return ElevatedJob{.ostrel_values = {{"gatewayUrl", "https://elsewhere"}}}; },
         {},
         "policy: gatewayUrl is not a value the elevated side writes under " + brand::policy_key()},
        {[&] { return ElevatedJob{.reg_path = good, .managed_files = {{link, settings}}}; },
         {"policy"},
         "read staged file " + link + ": Too many levels of symbolic links (os error 40)"},
        {[&] { return ElevatedJob{.managed_files = {{foreign, settings}}}; },
         {},
         "read staged file " + foreign + ": " + foreign + " is not a staged file of the invoking account"},
        {[&] { return ElevatedJob{.managed_files = {{stage("x.json", "{}"), elsewhere}}}; },
         {},
         "install and verify " + elsewhere + ": " + elsewhere + " is not a Claude Code managed file"},
        {[&] { return ElevatedJob{.remove_files = {settings, elsewhere}}; },
         {"remove"},
         "remove " + elsewhere + ": " + elsewhere + " is not a Claude Code managed file"},
        {[&] { return ElevatedJob{.remove_files = {folder_in_the_way}}; },
         {},
         "remove " + folder_in_the_way + ": Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        testing::LogCapture log;
        InProcessLauncher launcher(requester());
        auto r = run(work(), c.job(), "S-1-22-1-0", launcher);
        ASSERT_FALSE(r);
        // Takes the error apart layer by layer. std::get throws if any layer holds another kind,
        // so a launch error or a refused receipt can't pass for a failed step.
        const auto& elevated = std::get<ElevatedError>(r.error().value);
        const auto& failed = std::get<ElevatedResultError::Failed>(
            std::get<ElevatedError::Result>(elevated.value).error.value);
        // The inner error is the bare cause, without the prefix about verified steps that text()
        // puts in front.
        EXPECT_EQ(failed.error, c.error);
        EXPECT_EQ(operations(failed.steps), c.done);
        // The elevated side also logs the cause, exactly once and in the same words as the result.
        const auto logged = log.with_message("elevated installation failed");
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].field("error"), c.error);
    }
    // Checks that the refused requests left nothing behind: no value in the store and no file
    // outside the Claude Code folder.
    EXPECT_EQ(value(config::store::PolicyKey::Own, "gatewayUrl"), "<absent>");
    EXPECT_FALSE(fs::exists(elsewhere));
}

// The destination's folder is made first; what stands in its way fails the step, naming the
// folder rather than the file.
TEST_F(ElevatedSteps, AManagedFolderThatCannotBeMadeFailsNamingTheFolder) {
    fs::create_directories(claude_dir().parent_path());
    // An ordinary file occupies the place where the destination folder would have to be created.
    std::ofstream(claude_dir()) << "not a folder";
    const auto dest = (claude_dir() / "managed-settings.json").string();
    InProcessLauncher launcher(requester());
    auto r = run(work(), ElevatedJob{.managed_files = {{stage("s.json", "{}"), dest}}}, "S-1-22-1-0", launcher);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "elevated installation failed after verified steps []: create " +
                                    claude_dir().string() + ": Not a directory (os error 20)");
    // The obstacle isn't replaced or emptied to make room.
    EXPECT_EQ(testing::read_file(claude_dir()), "not a folder");
}

// A result that claims the file steps without their effect is refused from this side.
TEST(ElevatedJobRun, FileStepsThatDidNotLand) {
    TempDir dir;
    const auto staged = dir.path() / "staged.json";
    const auto dest = dir.path() / "managed-settings.json";
    const auto kept = dir.path() / "managed-mcp.json";
    // The staged and the existing contents differ, so the mere presence of the destination file
    // isn't enough to pass.
    std::ofstream(staged) << "new";
    std::ofstream(dest) << "old";
    std::ofstream(kept) << "{}";
    struct Case {
        ElevatedJob job;
        std::string error;
    };
    // Both use a forged receipt. The first is caught by comparing contents, the second by finding
    // the file still there.
    const std::vector<Case> cases{
        {ElevatedJob{.managed_files = {{staged.string(), dest.string()}}},
         dest.string() + ": contents did not match the requested write"},
        {ElevatedJob{.remove_files = {kept.string()}},
         "the elevated change did not land: " + kept.string() + " still exists after elevated removal"},
    };
    for (const auto& c : cases) {
        auto forger = claims_completion();
        auto r = run(dir.path(), c.job, "S-1-22-1-0", forger);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.error);
    }
}

TEST(Records, EveryJobKeyIsWrittenAndStepsFollowTheTableOrder) {
    // Each field is filled, so a key that is dropped in writing or reading shows up in the
    // comparisons below.
    const ElevatedJob job{
        .reg_path = "/s/claude.reg",
        .org_plugins = OrgPluginsJob{"/o", "S-1-22-1-5"},
        .clear_values = {"inferenceModels"},
        .ostrel_values = {{"manifestTrust", "t"}},
        .managed_files = {{"/s/m.json", "/etc/claude-code/managed-mcp.json"}},
        .remove_files = {"/etc/claude-code/managed-settings.json"},
        .private_dirs = {{"/c", "S-1-22-1-5"}},
    };
    // An ostrel_values entry is written as an array of two strings, while a managed file is an
    // object with named keys.
    EXPECT_EQ(compact(json::Value(job)),
              R"({"reg_path":"/s/claude.reg","org_plugins":{"path":"/o","grant_user":"S-1-22-1-5"},)"
              R"("clear_values":["inferenceModels"],"ostrel_values":[["manifestTrust","t"]],)"
              R"("managed_files":[{"staged":"/s/m.json","dest":"/etc/claude-code/managed-mcp.json"}],)"
              R"("remove_files":["/etc/claude-code/managed-settings.json"],"private_dirs":[{"path":"/c","owner_sid":"S-1-22-1-5"}]})");
    EXPECT_EQ(json::read<ElevatedJob>(json::Value(job)).value(), job);
    // Reduced to operation and target, since the receipts aren't part of what is compared here.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& step : expected_steps(job)) pairs.emplace_back(step.operation, step.target);
    // The order of steps isn't the order of the JSON keys: org_plugins is the second key, but
    // provision comes fourth, after the three policy steps. The policy step is identified by its
    // staged file, and the other two by the key they change.
    EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{
                         {"policy", "/s/claude.reg"},
                         {"clear_policy", "SOFTWARE\\Policies\\Claude in the machine policy folder"},
                         {"ostrel_policy", brand::policy_key()},
                         {"provision", "/o"},
                         {"install", "/etc/claude-code/managed-mcp.json"},
                         {"remove", "/etc/claude-code/managed-settings.json"},
                         {"own", "/c"}}));
    // Unknown keys are ignored; a pair must be exactly two strings.
    EXPECT_EQ(json::read_text<ElevatedJob>(R"({"reg_path":null,"later":1})").value(), ElevatedJob{});
    // A list may be absent, but an entry that is present has to have the right shape: one string
    // is too few and three are too many.
    EXPECT_FALSE(json::read_text<ElevatedJob>(R"({"ostrel_values":[["manifestTrust"]]})"));
    EXPECT_FALSE(json::read_text<ElevatedJob>(R"({"ostrel_values":[["a","b","c"]]})"));
}

// A policy step must carry its receipt even when operation and target match.
TEST(CheckResult, APolicyStepWithoutItsReceiptIsMissing) {
    // The result repeats the expected list exactly and is still refused, because a policy step
    // also has to say which values it wrote and where. Plain equality of the two lists is
    // therefore not the test.
    const std::vector<CompletedStep> expected{{"policy", "/s/claude.reg", {}}};
    EXPECT_EQ(check_result(ElevatedResult{kProtocol, "id", state::Completed{expected}}, "id", 0, expected)
                  .error()
                  .text(),
              "elevated installation reported completion without all requested steps");
}

TEST(RequireReceiptEntry, NamesWhatIsMissing) {
    const std::vector<CompletedStep> steps{{"own", "/a", {}}};
    EXPECT_TRUE(require_receipt_entry(steps, "own", "/a"));
    // The operation matches but the target doesn't, and the message names both so that the step
    // can be found.
    EXPECT_EQ(require_receipt_entry(steps, "own", "/b").error().text(),
              "the elevated change did not land: elevated receipt lacks own /b");
}

}  // namespace
}  // namespace ostrel::install::elevated_job
