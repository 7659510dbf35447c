/*
 * Pins the exact wording of the install, uninstall, policy-writer, schedule, command and
 * desktop-policy errors, together with the underlying cause that most of them report through
 * source(). The larger unions go through a shared table check that compares text and cause row by
 * row and then counts the variant alternatives seen, so an alternative without a row fails the
 * test. Errors wrap one another, so a row often expects a prefix followed by the inner error's own
 * text, with that inner text as the cause. The remaining tests cover the diagnostic form of
 * install steps, which partial-failure messages embed, and platform display names.
 */
#include "install/error.hpp"

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::install {
namespace {

using config::store::PolicyHive;
using config::store::Written;

// The rows embed the rendered text of this error, so the errno and the string below must stay in
// step: the message carries the number as well as the system's wording.
const io::Error kNotFound = io::os_error(ENOENT);
const std::string kNotFoundText = "No such file or directory (os error 2)";

// One sample for each wrapped error type, shared by the tables. Where a row uses their text()
// instead of a literal, it checks only that the outer error passes the inner wording on, so
// rewording the inner error does not break that row.
const config::ConfigFileError kConfigFile{config::ConfigFileError::PathUnresolvable{}};
const config::trust::TrustError kTrust{config::trust::TrustError::GatewayShape{}};
// The text of this one already begins with "config store: ". InstallError::Store passes it on
// unchanged, while PolicyWriterError::Store puts "policy store: " in front, so both prefixes
// appear there.
const config::store::StoreError kStore{config::store::StoreError::NoUserPolicyPath{}};
const json::Error kJson{"expected value at line 1 column 1"};
const sync::manifest::ManifestVerifyError kManifest{sync::manifest::ManifestVerifyError::PubkeyLengthMismatch{}};

// Builds the InstallError that the other tables use as a nested cause. The name is printed twice:
// "macOS" gives "--apply on macOS must be run from a macOS binary".
InstallError wrong_host_os(std::string os) { return {InstallError::WrongHostOs{std::move(os)}}; }

// One row: an error, its full message and the message of its cause. A source of nullopt is an
// expectation too, namely that the error reports no cause at all, which differs from a cause with
// empty text.
template <class Error>
struct Case {
    Error error;
    std::string text;
    std::optional<std::string> source;
};

// Compares both strings of each row, then requires the rows to touch as many different
// alternatives as the caller passes in. It needs an error type with a public variant named value
// and a source() comparable with an optional string; CommandError is tested by hand because its
// source() is compared with a null pointer.
template <class Error>
void check_table(const std::vector<Case<Error>>& cases, std::size_t variants) {
    // A set of alternative indexes, so several rows for one alternative count once. Extra rows for
    // edge cases are therefore free, but they cannot stand in for a missing alternative.
    std::set<std::size_t> covered;
    for (const auto& c : cases) {
        // Adds the expected message to any failure inside the loop, which tells the rows apart
        // since they share the same two EXPECT lines.
        SCOPED_TRACE(c.text);
        covered.insert(c.error.value.index());
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(c.error.source(), c.source);
    }
    // The indexes lie between 0 and variants - 1, so equal counts mean that no alternative was
    // left out. Adding an alternative to the union makes this fail until a row is added for it.
    EXPECT_EQ(covered.size(), variants) << "every variant has a row";
}

TEST(InstallErrorText, EveryVariant) {
    using I = InstallError;
    // Has to be built before the table because its row takes the cause from desktop.text(), while
    // the full message is spelled out as a literal.
    const mdm::desktop_policy::DesktopPolicyError desktop{mdm::desktop_policy::DesktopPolicyError::SchemaVersion{}};
    const policy_writer::PolicyWriterError writer{policy_writer::PolicyWriterError::Timeout{}};
    // Used twice in the partial row: as the tail of the message after "; " and as the cause. A
    // partial error thus reports the error that stopped the run, without the list of finished
    // work.
    const std::string inner_host = "--apply on Linux must be run from a Linux binary";
    // Rows with double braces build the error in place from one alternative; partial() and
    // wrong_host_os() already return a finished InstallError, so they stand without the inner
    // braces. The two Egress rows check quoting: an empty list still shows as "", and a"b\c is
    // shown as "a\"b\\c". For Io, the message joins action, path and cause ("create workspace
    // /home/u/ws: No such file..."), while source() holds only the part after the colon.
    const std::vector<Case<I>> cases = {
        {{I::DesktopPolicy{desktop}}, "desktop_policy requires schema_version: 1", desktop.text()},
        {{I::Manifest{kManifest}}, "pubkey length mismatch", "pubkey length mismatch"},
        {{I::ProfileFacts{"stored manifest: nope"}}, "stored manifest: nope", "stored manifest: nope"},
        {partial(MdmApplication{{"registry key: HKLM"}, {}, {}}, wrong_host_os("Linux")),
         "policy partially completed MdmApplication { lines: [\"registry key: HKLM\"], policies: [], files: [] }; " +
             inner_host,
         inner_host},
        {{I::InvalidConfig{"egress", "empty"}}, "invalid policy configuration: egress: empty", std::nullopt},
        {{I::ConfigJson{"headers", kJson}}, "invalid policy configuration: headers: expected value at line 1 column 1",
         kJson.text()},
        {{I::Egress{""}}, "egress allow-list \"\" names no host", std::nullopt},
        {{I::Egress{"a\"b\\c"}}, "egress allow-list \"a\\\"b\\\\c\" names no host", std::nullopt},
        {{I::GatewayUrl{"invalid URL syntax"}}, "gateway url: invalid URL syntax", "invalid URL syntax"},
        {{I::HelperMode{"/h/helper"}}, "/h/helper: expected mode 0700", std::nullopt},
        {{I::ForcedLoginConflict{"console"}}, "forced login method conflicts with the managed settings: console",
         std::nullopt},
        {{I::RemovalIncomplete{"apiKeyHelper", "still set"}}, "apiKeyHelper remains after policy removal: still set",
         std::nullopt},
        {{I::ManagedPrefsUser{"root"}}, "USER cannot identify a managed-preferences directory: root", std::nullopt},
        {{I::ManagedPrefsUserUnset{"environment variable not found"}},
         "USER cannot identify a managed-preferences directory: environment variable not found",
         "environment variable not found"},
        {{I::Config{kConfigFile}}, kConfigFile.text(), kConfigFile.text()},
        {{I::Trust{kTrust}}, kTrust.text(), kTrust.text()},
        {{I::Store{kStore}}, "config store: no per-user policy path for the current user", kStore.text()},
        {{I::Io{"create workspace", "/home/u/ws", kNotFound}}, "create workspace /home/u/ws: " + kNotFoundText,
         kNotFoundText},
        {{I::Resolve{"USERPROFILE"}}, "cannot resolve USERPROFILE", std::nullopt},
        {{I::Json{"/c/settings.json", kJson}}, "/c/settings.json is not valid JSON: expected value at line 1 column 1",
         kJson.text()},
        {{I::EnvNotObject{"/c/settings.json"}}, "/c/settings.json: \"env\" is present but is not an object",
         std::nullopt},
        {{I::InsecureGateway{"http://gw.example"}},
         "gateway url http://gw.example uses http:// for a non-loopback host; Ostrel rejects this. Use https:// or "
         "http://127.0.0.1:<port>.",
         std::nullopt},
        {wrong_host_os("macOS"), "--apply on macOS must be run from a macOS binary", std::nullopt},
        {{I::OrgPlugins{"access check", kNotFound}}, "org-plugins access check: " + kNotFoundText, kNotFoundText},
        {{I::OrgPluginsMissing{"/opt/Claude/org-plugins"}},
         "/opt/Claude/org-plugins is not provisioned; run install --apply as root (sudo or pkexec) before using Cowork",
         std::nullopt},
        {{I::PolicyWriter{writer}}, "policy writer: the policy writer did not answer within 60s", writer.text()},
    };
    // The count comes from the type itself, so it follows the union without being edited here.
    check_table(cases, std::variant_size_v<decltype(I::value)>);
}

TEST(UninstallErrorText, EveryVariant) {
    using U = UninstallError;
    const config::ConfigEditError edit{config::ConfigEditError::PathUnresolvable{}};
    const sync::summary::ReplayStateError last_sync{sync::summary::ReplayStateError::MetadataPathUnresolvable{}};
    const auth::setup::SignInSetupError sign_out{auth::setup::SignInSetupError::Cancelled{}};
    // The captured output has leading spaces and a final newline on purpose. The ScheduleCommand
    // row expects "exited with 1: unit not found", so the output must be trimmed before it is
    // joined to the message.
    const CommandError exited{CommandError::Exited{"systemctl --user", 1, "  unit not found\n"}};
    // Wrapped by the ScheduleRemove row, which puts "removing the scheduled sync job failed: " in
    // front and keeps the unprefixed sentence as the cause.
    const ScheduleRemoveError no_home{ScheduleRemoveError::NoHome{}};
    // The first row has no completed steps and still prints the list, as "[]".
    // ManagedProfileRemove has two rows because it accepts either an I/O error or an InstallError
    // as its cause; both share one index and count once. MobileconfigUnsupported appears alone,
    // without a cause, and inside the partial row, where its text becomes the cause.
    const std::vector<Case<U>> cases = {
        {partial({}, U{U::MobileconfigUnsupported{}}),
         "installation partially completed []; --apply-mobileconfig is only supported on macOS",
         "--apply-mobileconfig is only supported on macOS"},
        {{U::Config{edit}}, edit.text(), edit.text()},
        {{U::ConfigRead{kConfigFile}}, kConfigFile.text(), kConfigFile.text()},
        {{U::Trust{kTrust}}, kTrust.text(), kTrust.text()},
        {{U::BinaryPath{kNotFound}}, "cannot determine current executable path: " + kNotFoundText, kNotFoundText},
        {{U::OrgPluginsUnresolvable{}}, "cannot resolve org-plugins directory for this OS", std::nullopt},
        {{U::Bootstrap{kNotFound}}, "directory bootstrap failed: " + kNotFoundText, kNotFoundText},
        {{U::SystemOrgPluginsDenied{"/opt/Claude/org-plugins", "/usr/bin/ostrel", io::os_error(EACCES)}},
         "permission denied creating /opt/Claude/org-plugins — Claude Desktop only reads org plugins from the system "
         "path. Re-run as root: `sudo /usr/bin/ostrel install --apply` (or use the install script). Underlying "
         "error: Permission denied (os error 13)",
         "Permission denied (os error 13)"},
        {{U::CleanLocalState{"remove /s: busy"}}, "clean local state: remove /s: busy", "remove /s: busy"},
        {{U::MetadataUnresolvable{}}, "ostrel metadata directory unresolvable", std::nullopt},
        {{U::Enumerate{"/o", kNotFound}}, "enumerate /o: " + kNotFoundText, kNotFoundText},
        {{U::Remove{"/o/alpha", kNotFound}}, "remove /o/alpha: " + kNotFoundText, kNotFoundText},
        {{U::LastSync{last_sync}}, "last-sync sentinel: ostrel metadata path unresolvable",
         "ostrel metadata path unresolvable"},
        {{U::MdmRemove{wrong_host_os("Linux")}},
         "managed settings removal failed: --apply on Linux must be run from a Linux binary",
         "--apply on Linux must be run from a Linux binary"},
        {{U::ManagedProfileRemove{kNotFound}}, "managed profile removal failed: " + kNotFoundText, kNotFoundText},
        {{U::ManagedProfileRemove{InstallError{InstallError::Store{kStore}}}},
         "managed profile removal failed: " + kStore.text(), kStore.text()},
        {{U::CredentialPurge{sign_out}}, "credential purge failed: cancelled", "cancelled"},
        {{U::Sentinel{kNotFound}}, "version sentinel write failed: " + kNotFoundText, kNotFoundText},
        {{U::MdmApply{wrong_host_os("macOS")}}, "apply failed: --apply on macOS must be run from a macOS binary",
         "--apply on macOS must be run from a macOS binary"},
        {{U::MobileconfigApply{"profiles failed"}}, "apply --mobileconfig failed: profiles failed", "profiles failed"},
        {{U::MobileconfigUnsupported{}}, "--apply-mobileconfig is only supported on macOS", std::nullopt},
        {{U::ScheduleApply{"no systemd"}}, "registering the scheduled sync job failed: no systemd", "no systemd"},
        {{U::ScheduleRemove{no_home}}, "removing the scheduled sync job failed: cannot resolve the user's home directory",
         "cannot resolve the user's home directory"},
        {{U::ScheduleCommand{exited}},
         "registering the scheduled sync job failed: systemctl --user exited with 1: unit not found",
         "systemctl --user exited with 1: unit not found"},
        {{U::ScheduleActivation{{"a.service", "a.timer"}, "no bus"}},
         "scheduler units written (a.service, a.timer) but not activated: no bus; activate them by hand or re-run "
         "--apply-schedule where systemd --user is available",
         "no bus"},
        {{U::ScheduleOsMismatch{}}, "--apply-schedule can only register a job for the OS it runs on", std::nullopt},
        {{U::Schedule{"/w/ostrel.service+timer", kNotFound}}, "failed to write /w/ostrel.service+timer: " + kNotFoundText,
         kNotFoundText},
    };
    check_table(cases, std::variant_size_v<decltype(U::value)>);
}

// Checks a partial error from both sides: the message shown to the user, and the typed data that
// calling code can still take out of it.
TEST(UninstallErrorText, PartialListsTheCompletedStepsInDiagnosticForm) {
    // Two different step types, so the expected text proves both the order of the list and the ",
    // " between its entries.
    const std::vector<InstallStep> steps = {
        install_step::Directory{"/o/org-plugins"},
        install_step::Sentinel{"/m/version.json"},
    };
    const auto error = partial(steps, UninstallError{UninstallError::MdmApply{wrong_host_os("macOS")}});
    EXPECT_EQ(error.text(),
              "installation partially completed [Directory(\"/o/org-plugins\"), Sentinel(\"/m/version.json\")]; apply "
              "failed: --apply on macOS must be run from a macOS binary");
    // as() yields a pointer that is null when another alternative is held, hence the ASSERT before
    // it is dereferenced.
    const auto* p = error.as<UninstallError::Partial>();
    ASSERT_TRUE(p);
    // The steps are kept as values and not only as rendered text, so a caller can compare them or
    // act on them after the failure.
    EXPECT_EQ(p->completed, steps);
    // The inner error keeps its type as well: it can still be asked for MdmApply instead of being
    // flattened into a string.
    ASSERT_TRUE(p->source->as<UninstallError::MdmApply>());
}

// The form of every step and outcome record, nested as a partial install shows them.
TEST(InstallStepDebug, EveryStepAndOutcome) {
    // Nested inside the Applied row below, which shows a record within a list within a record,
    // each level in its own diagnostic form.
    const PolicyReceipt receipt{Written{PolicyHive::User}, {"a"}, "SOFTWARE/Policies/Claude"};
    // Strings are expected in quotes with escapes: a backslash doubles, an inner quote gains a
    // backslash and a newline becomes the two characters \n. Steps without data print only their
    // name, and platforms print the enumerator (MacOs), not the display name (macOS). The last two
    // rows also fix the field names, which differ: platform in ScheduleTemplate, os in
    // ScheduleApplied.
    const struct {
        InstallStep step;
        std::string form;
    } cases[] = {
        {install_step::Directory{"C:\\o\\org \"plugins\""}, R"(Directory("C:\\o\\org \"plugins\""))"},
        {install_step::GatewayConfigured{}, "GatewayConfigured"},
        {install_step::TrustConfigured{}, "TrustConfigured"},
        {install_step::Policy{mdm_outcome::Template{Platform::Linux, "a\nb"}},
         R"(Policy { outcome: Template(Linux, "a\nb") })"},
        {install_step::Policy{mdm_outcome::Applied{Platform::Windows, MdmApplication{{"x", "y"}, {receipt}, {"/f"}}}},
         "Policy { outcome: Applied(Windows, MdmApplication { lines: [\"x\", \"y\"], policies: [PolicyReceipt { "
         "outcome: Written(User), names: [\"a\"], location: \"SOFTWARE/Policies/Claude\" }], files: [\"/f\"] }) }"},
        {install_step::Schedule{ScheduleTemplate{"/w/t.plist", "Save it", Platform::MacOs}},
         R"(Schedule { outcome: Template(ScheduleTemplate { path: "/w/t.plist", instructions: "Save it", platform: MacOs }) })"},
        {install_step::Schedule{ScheduleApplied{"OstrelSync", "/t/task.xml", {}, Platform::Windows}},
         R"(Schedule { outcome: Applied(ScheduleApplied { label: "OstrelSync", path: "/t/task.xml", lines: [], os: Windows }) })"},
    };
    for (const auto& c : cases) EXPECT_EQ(debug(c.step), c.form);
    // An empty list still prints its brackets, which is where the "[]" in a partial uninstall
    // message with no completed steps comes from.
    EXPECT_EQ(debug(std::vector<InstallStep>{}), "[]");
}

// These spellings are for users and differ from the diagnostic form, where the first one appears
// as MacOs.
TEST(PlatformName, ShowsTheDisplayNames) {
    EXPECT_EQ(platform_name(Platform::MacOs), "macOS");
    EXPECT_EQ(platform_name(Platform::Windows), "Windows");
    EXPECT_EQ(platform_name(Platform::Linux), "Linux");
}

// Exited adds ": " and the output only if something is left after trimming. Output of "" and of "
// \n\t " both end at "exited with 5", while "\n Failed to connect to bus \n" becomes "exited with
// -1: Failed to connect to bus". A negative code is printed as it is.
TEST(CommandErrorText, SpawnExitAndRead) {
    const struct {
        CommandError error;
        std::string text;
        // Spawn and Read wrap an I/O error and must expose it; Exited has only a code and output,
        // so its source() is null.
        bool has_source;
    } cases[] = {
        {{CommandError::Spawn{"systemctl --user", kNotFound}}, "systemctl --user: " + kNotFoundText, true},
        {{CommandError::Exited{"systemctl --user", 5, ""}}, "systemctl --user exited with 5", false},
        {{CommandError::Exited{"systemctl --user", 5, " \n\t "}}, "systemctl --user exited with 5", false},
        {{CommandError::Exited{"systemctl --user", -1, "\n Failed to connect to bus \n"}},
         "systemctl --user exited with -1: Failed to connect to bus", false},
        {{CommandError::Read{"/u/ostrel.timer", kNotFound}}, "read /u/ostrel.timer: " + kNotFoundText, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(c.error.source() != nullptr, c.has_source) << c.text;
    }
}

// The Command case adds no words of its own: its text equals the wrapped command error's text,
// unlike Remove, which builds "remove <path>: <cause>".
TEST(ScheduleRemoveErrorText, EveryCase) {
    const CommandError spawn{CommandError::Spawn{"systemctl --user", kNotFound}};
    const struct {
        ScheduleRemoveError error;
        std::string text;
    } cases[] = {
        {{ScheduleRemoveError::NoHome{}}, "cannot resolve the user's home directory"},
        {{ScheduleRemoveError::Command{spawn}}, spawn.text()},
        {{ScheduleRemoveError::Remove{"/u/ostrel.timer", kNotFound}}, "remove /u/ostrel.timer: " + kNotFoundText},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
    // For Command the cause repeats the message, because the wrapper passes the text through and
    // still names the inner error as its source. NoHome wraps nothing and reports no cause.
    EXPECT_EQ(ScheduleRemoveError{ScheduleRemoveError::Command{spawn}}.source(), spawn.text());
    EXPECT_EQ(ScheduleRemoveError{ScheduleRemoveError::NoHome{}}.source(), std::nullopt);
}

// Covers the policy writer's refusals and failures, including those that carry a whole
// InstallError.
TEST(PolicyWriterErrorText, EveryCase) {
    using W = policy_writer::PolicyWriterError;
    // InstallError can hold a PolicyWriterError and the reverse, so neither type could contain the
    // other by value in both directions. The writer's side holds a shared pointer to a const
    // InstallError, which breaks the cycle.
    const auto boxed = std::make_shared<const InstallError>(wrong_host_os("Linux"));
    const auto missing = std::make_shared<const InstallError>(InstallError{InstallError::OrgPluginsMissing{"/o"}});
    const elevated_job::ElevatedResultError foreign{elevated_job::ElevatedResultError::ForeignJob{}};
    // NotEnrolled has two rows because its second field is optional. With an enrolled account the
    // message names that account first and the refused requester second, the reverse of the field
    // order; without one it says how to enroll and names neither.
    const std::vector<Case<W>> cases = {
        {{W::Version{2}}, "policy write request protocol 2 is unsupported; expected 1", std::nullopt},
        {{W::NoAnchor{}}, "no signing trust anchor in the machine policy; the writer refuses an unverifiable manifest",
         std::nullopt},
        {{W::GatewayMismatch{"https://a", "https://b"}},
         "the request names gateway https://a but the machine anchor is pinned for https://b", std::nullopt},
        {{W::Signature{kManifest}}, "manifest signature: pubkey length mismatch", "pubkey length mismatch"},
        {{W::Anchor{kTrust}}, "trust anchor: " + kTrust.text(), kTrust.text()},
        {{W::Policy{boxed}}, "policy: --apply on Linux must be run from a Linux binary",
         "--apply on Linux must be run from a Linux binary"},
        {{W::Store{kStore}}, "policy store: " + kStore.text(), kStore.text()},
        {{W::Io{"remove writer task", kNotFound}}, "remove writer task: " + kNotFoundText, kNotFoundText},
        {{W::NotRegistered{}}, "the policy writer task is not registered on this computer", std::nullopt},
        {{W::Unavailable{"disabled"}}, "the policy writer task is registered but disabled", std::nullopt},
        {{W::OrgPluginsUnusable{missing}},
         "policy written through the elevated writer, but org-plugins is not usable: /o is not provisioned; run "
         "install --apply as root (sudo or pkexec) before using Cowork",
         missing->text()},
        {{W::Timeout{}}, "the policy writer did not answer within 60s", std::nullopt},
        {{W::Protocol{foreign}}, "policy writer result: elevated result belongs to another installation job",
         foreign.text()},
        {{W::NotEnrolled{"S-1-22-1-1001", "S-1-22-1-1000"}},
         "the policy writer serves only the account install --apply enrolled (S-1-22-1-1000); the request of "
         "S-1-22-1-1001 is refused",
         std::nullopt},
        {{W::NotEnrolled{"S-1-22-1-1001", std::nullopt}},
         "the policy writer has no enrolled account; re-run install --apply through sudo or pkexec from the user's "
         "own account",
         std::nullopt},
    };
    check_table(cases, std::variant_size_v<decltype(W::value)>);
}

// The policy layer's error can hold the writer's, which can hold the policy layer's again.
TEST(PolicyWriterErrorText, NestsInBothDirections) {
    using W = policy_writer::PolicyWriterError;
    // Three layers: an InstallError holding a writer error, which holds a shared InstallError for
    // the egress list.
    const InstallError inner{InstallError::PolicyWriter{
        W{W::Policy{std::make_shared<const InstallError>(InstallError{InstallError::Egress{"x"}})}}}};
    // Each layer adds its own prefix once: "policy writer: ", then "policy: ", then the innermost
    // message.
    EXPECT_EQ(inner.text(), "policy writer: policy: egress allow-list \"x\" names no host");
    // The cause is the text of the next layer down, so only the outermost prefix disappears and
    // the rest of the chain stays readable.
    EXPECT_EQ(inner.source(), "policy: egress allow-list \"x\" names no host");
}

// Checks text only, so it has its own rows without a cause column and repeats the coverage count
// by hand instead of using check_table.
TEST(DesktopPolicyErrorText, EveryCase) {
    using D = mdm::desktop_policy::DesktopPolicyError;
    const struct {
        D error;
        std::string text;
    } cases[] = {
        {{D::SchemaVersion{}}, "desktop_policy requires schema_version: 1"},
        {{D::Catalog{kJson}}, "Desktop settings catalog: expected value at line 1 column 1"},
        {{D::UnknownSetting{"bannr"}}, "unsupported Desktop setting bannr; use the documented current spelling"},
        {{D::Controlled{"inferenceModels"}}, "inferenceModels is controlled by the Ostrel or inapplicable to gateway mode"},
        {{D::WrongType{"banner", "object"}}, "banner requires object"},
        {{D::OutOfRange{"idleTimeout"}}, "idleTimeout is outside its documented range"},
        {{D::BadEnumValue{"updateChannel"}}, "updateChannel has an unsupported enum value"},
        {{D::ToolPolicyDecision{}},
         "builtinToolPolicy decisions must be allow or ask; use disabledBuiltinTools to deny tools"},
        {{D::InstructionsTooLong{}}, "organizationInstructions must not exceed 3000 characters"},
        {{D::ContentCapture{}}, "Desktop telemetry is metadata-only; otlpContentCapture must be empty"},
        {{D::BadField{"banner", "blink"}}, "unsupported or invalid field banner.blink"},
        {{D::PricingRow{}}, "inferenceModelPricing rows require a name and all four prices"},
        {{D::MissingServerUrl{"allowedPluginMcpServers"}}, "allowedPluginMcpServers rows require serverUrl"},
    };
    std::set<std::size_t> covered;
    for (const auto& c : cases) {
        covered.insert(c.error.value.index());
        EXPECT_EQ(c.error.text(), c.text);
    }
    // Same rule as in check_table: a new alternative of the desktop policy error needs a row here
    // before this passes.
    EXPECT_EQ(covered.size(), std::variant_size_v<decltype(D::value)>);
}

}  // namespace
}  // namespace ostrel::install
