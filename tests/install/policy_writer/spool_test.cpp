/*
 * Checks the ground the policy writer stands on: the spool's folders, the systemd units that start
 * the writer, the probe that tells a requester whether it can be served, and the trust anchor read
 * from the machine policy. secure_layout either creates and repairs the folders or, with false,
 * just verifies them. Registration builds on that layout, and probe reports available once
 * folders, files, stamp and units all agree. Cases that touch the disk share the WriterMachine
 * fixture and need root, while the plain name and step rules run without it.
 */
#include "install/policy_writer/spool.hpp"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "install/policy_writer/writer_machine.hpp"
#include "install/policy_writer/writer_task.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace ostrel::install::policy_writer::spool {
namespace {

namespace fs = std::filesystem;
using testing::WriterMachine;

// The checks of folders and of installed files share these two texts. Some errors put the path in
// front, so the cases compare either the whole text or just its end.
constexpr std::string_view kMismatch = "DACL did not match the expected protected descriptor";
constexpr std::string_view kOwnerText =
    "machine path owner must be root; remove untrusted pre-existing directories before installing";

// Flattens the three possible probe answers into one string, so that a table of cases can compare
// them directly.
std::string reason(const WriterAvailability& availability) {
    if (const auto* unavailable = std::get_if<availability::Unavailable>(&availability)) return unavailable->reason;
    return std::holds_alternative<availability::Available>(availability) ? "available" : "not registered";
}

// Grants one extra user full access through an ACL. A named entry is valid only together with a
// mask, hence the m:: part. That mask also shows up as the group bits of the mode, so r-x for the
// group reads as rwx.
void give_acl_entry(const fs::path& path) {
    acl_t acl = ::acl_from_text("u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x");
    ASSERT_NE(acl, nullptr);
    // An EXPECT rather than an ASSERT, so that the ACL is freed even when setting it fails.
    EXPECT_EQ(::acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl), 0);
    ::acl_free(acl);
}

TEST(WriterLayout, NamesComeFromTheBrand) {
    const auto& brand = brand::current();
    const auto layout = WriterLayout::under("/var/lib");
    const fs::path root = fs::path("/var/lib") / std::string(brand.brand_dir) / "policy-writer";
    EXPECT_EQ(layout.root, root);
    EXPECT_EQ(layout.exe, root / "bin" / std::string(brand.app_slug));
    EXPECT_EQ(layout.stamp(), root / "bin" / "writer.json");
    EXPECT_EQ(layout.inbox, root / "inbox");
    EXPECT_EQ(layout.outbox, root / "outbox");
    // With no machine given, the layout falls back to /var/lib as its data root.
    EXPECT_EQ(spool::layout().value(), layout);
    EXPECT_EQ(request_file_name("a-b"), "request-a-b.json");
    EXPECT_EQ(result_file_name("a-b"), "result-a-b.json");

    // A relative data root is refused, since the spool would otherwise depend on the caller's
    // working directory.
    const auto relative = spool::layout(Machine{.data_root = "var/lib"});
    ASSERT_FALSE(relative.has_value());
    EXPECT_EQ(relative.error().text(), "resolve machine ProgramData: ProgramData is not an absolute path");
}

// The suffix is stripped until none is left and PolicyWriter is then appended. A Sync at the front
// is part of the name and stays.
TEST(WriterLayout, TaskNameDropsEveryTrailingSync) {
    const struct {
        std::string_view sync_task;
        std::string_view writer;
    } cases[] = {{"QuenloOstrelSync", "QuenloOstrelPolicyWriter"},
                 {"QuenloOstrelSyncSync", "QuenloOstrelPolicyWriter"},
                 {"QuenloOstrel", "QuenloOstrelPolicyWriter"},
                 {"SyncQuenlo", "SyncQuenloPolicyWriter"}};
    for (const auto& c : cases) {
        // This is a copy, so changing the task name leaves the brand used by other tests alone.
        auto brand = brand::current();
        brand.sync_task_name = c.sync_task;
        EXPECT_EQ(writer_task_name(brand), c.writer) << c.sync_task;
    }
}

// Unlike a full installation, the machine starts with no spool and no units. Each case builds just
// as much as it needs.
class Spool : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the spool is root's";
    }
    WriterMachine host;
};

TEST_F(Spool, CreatingSetsOwnerModesAndNoAclThenVerifyingPasses) {
    // The true asks for creation and repair. The result holds open descriptors, one more than the
    // five folders listed below.
    const auto created = secure_layout(host.layout, true, host.machine);
    ASSERT_TRUE(created.has_value()) << created.error().text();
    EXPECT_EQ(created->fds.size(), 6u);
    // In 01733 the owner has full access and everyone else may add files but not list them. The
    // sticky bit keeps users from deleting or renaming each other's files.
    const std::pair<fs::path, mode_t> expected[] = {{host.layout.root.parent_path(), 0755},
                                                    {host.layout.root, 0755},
                                                    {host.layout.bin, 0755},
                                                    {host.layout.inbox, 01733},
                                                    {host.layout.outbox, 01733}};
    for (const auto& [path, mode] : expected) {
        struct stat st {};
        // lstat looks at the path itself, so a link in place of a folder would not pass with its
        // target's mode. The mask 07777 drops the file type but keeps the sticky bit.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, mode) << path;
        EXPECT_EQ(st.st_uid, 0u) << path;
        // Zero means no ACL beyond the mode bits. An entry gives 1 and a failed call -1, so both
        // fail the check.
        EXPECT_EQ(::acl_extended_file_nofollow(path.c_str()), 0) << path;
    }
    const auto verified = secure_layout(host.layout, false, host.machine);
    EXPECT_TRUE(verified.has_value()) << verified.error().text();
}

TEST_F(Spool, VerifyingRefusesWhatCreatingRepairs) {
    ASSERT_TRUE(secure_layout(host.layout, true, host.machine).has_value());
    const std::function<void()> damages[] = {
        [&] { fs::permissions(host.layout.inbox, fs::perms(0777)); },
        [&] { fs::permissions(host.layout.bin, fs::perms(0775)); },
        [&] { give_acl_entry(host.layout.outbox); },
        [&] { give_acl_entry(host.layout.root); },
    };
    // Every round ends repaired and verified, so each damage is judged alone. The first one, 0777,
    // both opens the inbox for reading and loses the sticky bit.
    for (const auto& damage : damages) {
        damage();
        const auto verified = secure_layout(host.layout, false, host.machine);
        ASSERT_FALSE(verified.has_value());
        EXPECT_TRUE(verified.error().text().ends_with(fmt::format(": {}", kMismatch))) << verified.error().text();
        EXPECT_TRUE(secure_layout(host.layout, true, host.machine).has_value());
        EXPECT_TRUE(secure_layout(host.layout, false, host.machine).has_value());
    }
}

TEST_F(Spool, ForeignOwnersLinksMissingFoldersAndOtherRootsFail) {
    ASSERT_TRUE(secure_layout(host.layout, true, host.machine).has_value());

    ASSERT_EQ(::chown(host.layout.inbox.c_str(), testing::kNobody, testing::kNobody), 0);
    // Wrong modes and ACLs are repaired, but a foreign owner is refused even when creating:
    // whoever owns a folder could have prepared its contents.
    for (const bool create : {false, true}) {
        const auto refused = secure_layout(host.layout, create, host.machine);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().text(), kOwnerText);
    }
    // Root may remove the folder whoever owns it. Verifying then has to name the missing folder
    // and not quietly create it.
    fs::remove(host.layout.inbox);
    const auto missing = secure_layout(host.layout, false, host.machine);
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().text().find(host.layout.inbox.string()), std::string::npos) << missing.error().text();

    ASSERT_TRUE(secure_layout(host.layout, true, host.machine).has_value());
    fs::remove(host.layout.outbox);
    fs::create_directory(host.dir() / "elsewhere");
    // The link leads to a real directory, so following it would succeed. Creation must refuse the
    // link itself and not put the outbox elsewhere.
    fs::create_directory_symlink(host.dir() / "elsewhere", host.layout.outbox);
    const auto linked = secure_layout(host.layout, true, host.machine);
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error().text(), fmt::format("{} is not a regular machine path", host.layout.outbox.string()));

    // The layout is well formed but does not lie under this machine's data root. The refusal comes
    // before any folder is made, as the last check shows.
    const auto other = secure_layout(WriterLayout::under(host.dir() / "other"), true, host.machine);
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().text(), "writer layout does not use machine ProgramData");
    EXPECT_FALSE(fs::exists(host.dir() / "other"));
}

TEST_F(Spool, ProbeAnswersAvailableOnlyForACompleteInstallation) {
    EXPECT_EQ(reason(probe(host.machine)), "not registered");
    host.install();
    EXPECT_EQ(reason(probe(host.machine)), "available");
    // The writer is on its way there as soon as any user may ask.
    const auto name = writer_task_name();
    EXPECT_NE(host.systemctl_log().find(fmt::format("enable --now {}.path", name)), std::string::npos);

    const auto service = host.machine.unit_dir / (name + ".service");
    // The service text ends inside its [Service] section, so the User= line appended below takes
    // effect there.
    const auto original = testing::read_file(service);
    // Each case spoils one thing in an otherwise complete installation. Errors about the
    // executable or the stamp start with the file's path, while the one about a folder's owner has
    // no path.
    const struct {
        std::function<void()> damage;
        std::string reason;
    } cases[] = {
        {[&] { fs::permissions(host.layout.exe, fs::perms(0777)); },
         fmt::format("{}: {}", host.layout.exe.string(), kMismatch)},
        {[&] { ASSERT_EQ(::chown(host.layout.stamp().c_str(), testing::kNobody, 0), 0); },
         fmt::format("{}: {}", host.layout.stamp().string(), kOwnerText)},
        {[&] { ASSERT_EQ(::chown(host.layout.root.c_str(), testing::kNobody, 0), 0); }, std::string(kOwnerText)},
        {[&] { testing::write_file(host.layout.stamp(), R"({"ostrel_version":"0.74.0","request_version":2})"); },
         "the installed writer (0.74.0) speaks request protocol 2; this ostrel speaks 1 — re-run install --apply as "
         "root (sudo or pkexec)"},
        {[&] { testing::write_file(host.layout.stamp(), R"({"ostrel_version":"0.74.0"})"); },
         "writer stamp: missing field `request_version`"},
        {[&] { testing::write_file(service, original + "User=nobody\n"); },
         fmt::format("task {} does not run as root", name)},
        {[&] {
             // The unit is well formed and still runs as root, but starts an executable outside
             // the spool, which the probe must not accept.
             testing::write_file(service, render_writer_task(host.dir() / "other exe", host.layout.root));
         },
         fmt::format("task {} does not run {}", name, host.layout.exe.string())},
    };
    for (const auto& c : cases) {
        // Installing again rewrites modes, stamp and units, and the check that follows proves the
        // earlier damage is gone before the next is done.
        host.install();
        ASSERT_EQ(reason(probe(host.machine)), "available");
        c.damage();
        EXPECT_EQ(reason(probe(host.machine)), c.reason);
        // Installing does not restore owners: secure_layout refuses a foreign root folder, and the
        // stamp gets just new text and a new mode. Both are given back by hand for the next round.
        ASSERT_EQ(::chown(host.layout.root.c_str(), 0, 0), 0);
        ASSERT_EQ(::chown(host.layout.stamp().c_str(), 0, 0), 0);
    }
    host.install();
    // Both unit files are still there. Without the enablement link nothing would start the writer
    // after a boot, so that counts as not registered.
    fs::remove(host.machine.unit_dir / "paths.target.wants" / (name + ".path"));
    EXPECT_EQ(reason(probe(host.machine)), "not registered");
}

TEST_F(Spool, UnitsRunTheSpoolsExecutableQuotedAndWatchTheInbox) {
    // The space in the folder name makes the quotes in ExecStart matter: unquoted, systemd would
    // split the path into two arguments.
    const fs::path exe = "/var/lib/quenlo ostrel/policy-writer/bin/quenlo-ostrel";
    // There is no User= line, so the system service runs as root. A oneshot service counts as
    // starting until its process ends, so TimeoutStartSec limits the whole run.
    EXPECT_EQ(render_writer_task(exe, "/var/lib/quenlo ostrel/policy-writer"),
              fmt::format("[Unit]\n"
                          "Description={} policy writer: applies a gateway-signed Claude Desktop policy to the machine "
                          "hive on request\n"
                          "\n"
                          "[Service]\n"
                          "Type=oneshot\n"
                          "ExecStart=\"/var/lib/quenlo ostrel/policy-writer/bin/quenlo-ostrel\" __apply-policy-task "
                          "\"/var/lib/quenlo ostrel/policy-writer\"\n"
                          "TimeoutStartSec=2min\n",
                          brand::current().display_name));
    // systemd expands % sequences in ExecStart, so a literal percent sign has to be doubled:
    // /srv/100% becomes /srv/100%%.
    EXPECT_NE(render_writer_task("/opt/w", "/srv/100%").find("ExecStart=\"/opt/w\" __apply-policy-task \"/srv/100%%\""),
              std::string::npos);
    const auto path_unit = render_writer_path_unit("/var/lib/q/policy-writer/inbox");
    // DirectoryNotEmpty also fires for files that were there before the unit became active, so a
    // request dropped earlier is still served.
    EXPECT_NE(path_unit.find("\n[Path]\nDirectoryNotEmpty=/var/lib/q/policy-writer/inbox\n"), std::string::npos);
    EXPECT_NE(path_unit.find("\n[Install]\nWantedBy=paths.target\n"), std::string::npos);
    EXPECT_EQ(path_unit.find("User="), std::string::npos);
}

TEST_F(Spool, RegistrationNeedsSystemctlAndRemovalTakesEverythingBack) {
    ASSERT_TRUE(secure_layout(host.layout, true, host.machine).has_value());
    const auto name = writer_task_name();
    // Same folders and units, but a PATH without systemctl. The failed attempt leaves no trace in
    // the log compared below.
    auto without = host.machine;
    without.env = platform::Environment({{"PATH", (host.dir() / "nowhere").string()}});
    const auto refused = register_writer_task(host.layout, without);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "systemctl not found on PATH");

    ASSERT_TRUE(register_writer_task(host.layout, host.machine).has_value());
    // The reload comes first so that systemd knows the new unit files before it is told to enable
    // one.
    EXPECT_EQ(host.systemctl_log(), fmt::format("daemon-reload\nenable --now {}.path\n", name));
    const auto link = host.machine.unit_dir / "paths.target.wants" / (name + ".path");
    // The systemctl of this machine just records its arguments, so this link was made by the
    // registration itself.
    EXPECT_EQ(fs::read_symlink(link), host.machine.unit_dir / (name + ".path"));
    EXPECT_TRUE(writer_task_registered(host.machine).value());
    EXPECT_TRUE(verify_writer_task(host.layout.exe, host.machine).has_value());

    // The result tells whether there was anything to remove: true here, false when repeated below.
    EXPECT_TRUE(remove_writer_task(host.machine).value());
    // The log keeps growing, so it still starts with the registration. The unit is disabled while
    // its file exists, and the reload follows so that systemd forgets it.
    EXPECT_EQ(host.systemctl_log(),
              fmt::format("daemon-reload\nenable --now {0}.path\ndisable --now {0}.path\ndaemon-reload\n", name));
    // The enablement's folder held nothing else and goes with it.
    EXPECT_FALSE(fs::exists(host.machine.unit_dir / "paths.target.wants"));
    EXPECT_FALSE(fs::exists(host.machine.unit_dir / (name + ".service")));
    EXPECT_FALSE(writer_task_registered(host.machine).value());
    EXPECT_FALSE(remove_writer_task(host.machine).value());
    // With nothing registered, the plain question above answers false, but verifying is an error.
    const auto verified = verify_writer_task(host.layout.exe, host.machine);
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error().text(), fmt::format("task {} is not registered", name));
}

TEST_F(Spool, TrustAnchorComesOnlyFromTheMachineHive) {
    // A machine without a pin gives an empty value and not an error, so callers can tell unpinned
    // from broken.
    EXPECT_EQ(read_trust_anchor(host.machine).value(), std::nullopt);
    testing::ManifestRoutes signer;
    // The gateway is pinned in mixed case with a trailing slash and read back in lower case
    // without it, so spelling cannot make one gateway look like two.
    host.pin(signer, "HTTPS://GW.Acme.Example/");
    const auto anchor = read_trust_anchor(host.machine).value();
    ASSERT_TRUE(anchor.has_value());
    EXPECT_EQ(anchor->gateway, "https://gw.acme.example");
    EXPECT_EQ(anchor->key, signer.public_key());
    EXPECT_EQ(anchor->source, config::trust::PinSource::Policy);

    // A record that is present but unusable must surface as an error. Read as no anchor, it would
    // hide the damage.
    host.set_machine_value(config::store::PolicyKey::Own, "manifestTrust",
                           R"({"gateway":"https://gw.acme.example","key":"AAAA","source":"policy"})");
    const auto bad = read_trust_anchor(host.machine);
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().text().starts_with("trust anchor: ")) << bad.error().text();
}

TEST(WriterSteps, ExpectedStepAndAbsentNames) {
    const auto steps = expected_writer_steps();
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].operation, "policy");
    EXPECT_EQ(steps[0].target, "SOFTWARE\\Policies\\Claude in the machine policy folder");
    // The expected step names the operation and target but carries no receipts, as nothing has
    // been written yet.
    EXPECT_TRUE(steps[0].policies.empty());
    // An empty list still counts as a value: "[]" is something to write, while leaving the name
    // out means it must be absent from the policy.
    const std::vector<std::pair<std::string, std::string>> with{{"a", "1"}, {"managedMcpServers", "[]"}};
    const std::vector<std::pair<std::string, std::string>> without{{"a", "1"}};
    EXPECT_TRUE(absent_policy_names(with).empty());
    EXPECT_EQ(absent_policy_names(without), std::vector<std::string>{"managedMcpServers"});
    EXPECT_EQ(desktop_host_token(testing::kCanarySecret).size(), 43u);
}

}  // namespace
}  // namespace ostrel::install::policy_writer::spool
