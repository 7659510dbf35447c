/*
 * Pins the first step of the command line, where read_command_line either settles the call with an
 * Answer (warning, stream, text and exit code) or hands on a CommandLine for a dispatcher to run.
 * Help and version requests and usage errors are answered; checked commands, unknown words and a
 * bare call are handed on. unknown_command builds the Answer for a word that turns out to have no
 * command, and log_warning turns an Answer's warning into a log event. The full usage text is kept
 * here as a literal, so a change to the help output needs the same change in it.
 */
#include "cli/answer.hpp"

#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brand_record.hpp"
#include "buildinfo.hpp"
#include "cli/help.hpp"
#include "support/log_capture.hpp"

namespace ostrel::cli {
namespace {

// Passed explicitly to the functions under test; only the column test uses default_brand instead,
// to see the same text with names of other lengths.
const brand::Brand& customer = app::brand_record;

// The usage text for the customer brand; the braces stand for the token prefix.
constexpr std::string_view customer_help = R"HELP(quenlo-ostrel <command>

Commands (credential helper):
  run                        (default) Emit JWT envelope to stdout
  proxy                      Run the local inference proxy headlessly (Linux/server
                             equivalent of the desktop GUI). Listens on
                             127.0.0.1:48217, swaps a loopback secret for a fresh
                             gateway JWT, injects identity headers, and refreshes
                             in the background. Point ANTHROPIC_BASE_URL /
                             ANTHROPIC_AUTH_TOKEN at the printed values.
  login [<{}...>]      Store a PAT securely and wire up quenlo-ostrel.toml.
    [--stdin]                 Read the PAT from stdin instead of the command line
                              (preferred: argv is visible to other processes).
    [--code <exchange-code>]  Redeem an administrator-issued one-shot code.
                              With neither, signs in through the browser.
    [--gateway <url>]
  logout                     Remove the stored PAT and its config section
  clean                      Wipe all local quenlo-ostrel state (config + PAT + token cache).
                             Returns the GUI to a fresh splash. Does not touch
                             org-plugins or managed profiles — see `uninstall --purge`.
  status                     Show config paths and what is currently set up
  whoami                     Print authenticated identity from the gateway

Commands (plugin + MCP sync):
  install                    Bootstrap Ostrel integration on this machine
    [--gateway <url>]                     Persist gateway URL
    [--pubkey <base64>]                   Pin manifest signing pubkey out of band.
                                          With --apply, also written to
                                          HKLM\SOFTWARE\Policies\Claude
                                          (Windows) or the Managed Preferences plist
                                          (macOS) so MDM can roll it to a fleet.
    [--apply]                             Apply locally (Windows registry / macOS
                                          Managed Preferences direct-write). No MDM
                                          needed — works for a single-user dev setup.
    [--apply-mobileconfig]                (macOS) Build .mobileconfig and open System
                                          Settings → Profiles for user approval.
                                          Use when the fleet is MDM-managed or Apple's
                                          approval UI is required.
    [--egress-allowed-hosts <csv>]        Restrict which hosts Cowork may reach.
                                          Omitted by default, which leaves Cowork's
                                          own unrestricted egress in force. Pass
                                          `loopback` for the air-gapped posture
                                          (127.0.0.1 only), or a comma-separated
                                          host list. Also read from
                                          QUENLO_OSTREL_EGRESS_ALLOWED_HOSTS.
    [--host <id>]                         Enrol a host application: write its
                                          provider profile against this proxy's
                                          port and loopback secret, and its API
                                          key. Repeatable, and accepts a comma-
                                          separated list. Without it `install`
                                          enrols nothing and a client such as
                                          OpenCode gets MCP servers from `sync`
                                          but no credential, which the proxy
                                          rejects with 403.
                                          Ids: claude-code, claude-desktop,
                                          codex, codex-cli, opencode,
                                          opencode-cli, hermes.
    [--hosts all]                         Enrol every host this build offers.
                                          Undo one with
                                          `uninstall --host <id>`, which touches
                                          only that host and leaves the ostrel
                                          installed.
    [--print-mdm macos|windows|linux]     Print the MDM snippet for that OS
    [--emit-schedule-template macos|windows|linux]
                                          Write an OS scheduler template to CWD
    [--apply-schedule]                    Register the periodic sync job with this
                                          machine's scheduler (launchd / Task
                                          Scheduler / systemd --user). Idempotent;
                                          `uninstall` deregisters it.
                                          Config keys (quenlo-ostrel.toml): gateway_url,
                                          deployment_organization_uuid, [sync.trust]
                                          (gateway, key, source — the operator pin),
                                          and [cowork] session_org_dir — pins the Cowork
                                          session directory to sync into instead of
                                          resolving it. See README.
  sync                       Pull plugins + MCP allowlist from gateway into org-plugins
    [--watch] [--interval <secs>] [--fresh] [--allow-unsigned] [--force-replay] [--allow-tofu]
                                          --fresh asks the gateway to rebuild the
                                          catalogue instead of answering from its
                                          per-user memo (a connector linked just now).
                                          --allow-tofu opts back into trust-on-first-use
                                          pubkey fetch when no pinned key is available;
                                          required only if MDM rollout is unavailable.
  drive                      Two-way sync of the workspace Drive folder
    status                              Folder, pending uploads and open conflicts
    sync                                Run one pull-then-upload cycle now
    conflicts                           List local edits kept as conflict siblings
  oauth-client               Manage the per-tenant OAuth client used to mint
                             plugin-scoped hook tokens
    status                              Show locally-stashed creds (no secret echo)
    rotate                              Force re-provision; new client_secret minted
  update                     Install the newest build the gateway publishes, verifying
                             its checksum (and, on macOS, its signature) first
    [--check]                             Report only; exit 1 if an update is available
    [--yes]                               Skip the confirmation prompt
  validate                   End-to-end self-check (paths, gateway, creds, signatures)
  doctor                     Diagnose common ostrel failure modes (config, creds, gateway,
                             loopback secret, pinned pubkey) with one line per check
  uninstall                  Reverse install (metadata + staging)
    [--purge]                             Also remove stored PAT/credentials
  device-enroll --token-file PATH          Enroll an administrator-issued device credential
  feedback-status                         Show installation receipt acknowledgment status
  dev-web [--port N]         (dev builds only) Serve the GUI web tree over HTTP
    [--web-root DIR]         so a browser can render it on a machine with no
                             webview. See bin/ostrel/README.md.
  gui                        Launch the native settings UI (Windows + macOS)
  help                       Show this help

Env overrides:
  QUENLO_OSTREL_CONFIG           Path to quenlo-ostrel.toml
  QUENLO_OSTREL_PAT              Inline PAT (overrides file-based [pat])
  QUENLO_OSTREL_EGRESS_ALLOWED_HOSTS
                             Comma-separated Cowork egress allowlist; `loopback`
                             expands to 127.0.0.1. Unset means no restriction.
)HELP";

// The whole usage text is parsed as a format string, and the pair of braces in the login line is
// its one placeholder. A literal brace added anywhere in the text must be doubled, or formatting
// fails or takes it for a further argument. The placeholder is also why the login line looks
// misaligned in the literal: its description starts at offset 23 there and moves to 29 once two
// braces give way to an eight-character prefix.
std::string expected_help() { return fmt::format(fmt::runtime(customer_help), buildinfo::pat_prefix()); }

// Puts a program path in front, because read_command_line takes the full argument vector and looks
// for the command word after it. Tests list only the words a user would type.
std::vector<std::string> customer_argv(std::initializer_list<std::string> words) {
    std::vector<std::string> args{"/usr/bin/quenlo-ostrel"};
    args.insert(args.end(), words);
    return args;
}

// For command lines that must be settled at once. gtest's ASSERT macros need a function returning
// void, so a handed-on command line is recorded as a non-fatal failure and an empty Answer is
// returned; the caller's own comparison then usually fails as well.
Answer answer_of(std::initializer_list<std::string> words) {
    auto result = read_command_line(customer_argv(words), customer);
    if (auto* answer = std::get_if<Answer>(&result)) return *answer;
    ADD_FAILURE() << "the command line was handed on instead of answered";
    return {};
}

TEST(Help, MatchesTheUsageTextByteForByte) {
    // Compared as one string, so spacing, line ends and the final newline count as much as the
    // words.
    EXPECT_EQ(help_text(customer), expected_help());
}

// Looks for whole fragments with their newlines and runs of spaces, since a brand with shorter or
// longer names could keep every word right and still break the layout.
TEST(Help, KeepsItsColumnsWhateverTheBrandNames) {
    auto text = help_text(brand::default_brand);
    EXPECT_TRUE(text.starts_with("nimbrel-ostrel <command>\n\n"));
    // The two descriptions line up with each other because the gap makes up for the name: CONFIG
    // with eleven spaces and PAT with fourteen both fill seventeen characters after the shared
    // prefix.
    EXPECT_NE(text.find("\n  NB_OSTREL_CONFIG           Path to nimbrel-ostrel.toml\n"), std::string::npos);
    EXPECT_NE(text.find("\n  NB_OSTREL_PAT              Inline PAT"), std::string::npos);
    // This name with its indent is 32 characters long, past the description column at 29, so the
    // line ends right after it and the description goes on the next line.
    EXPECT_NE(text.find("\n  NB_OSTREL_EGRESS_ALLOWED_HOSTS\n"), std::string::npos);
    // The hint always has eight characters and three dots, so the description starts in
    // the same column as every other command's.
    auto login = text.find("\n  login [<");
    // Must stop the test here: with npos, the sum below would wrap round to 29 and read from an
    // unrelated place near the start of the text.
    ASSERT_NE(login, std::string::npos);
    // The match begins at the newline, so 1 steps onto the line and 29 is the description's offset
    // in it. For login that is 10 characters up to the angle bracket, 8 of hint, 5 for the dots
    // and closing brackets, and 6 spaces.
    EXPECT_EQ(text.substr(login + 1 + 29, 5), "Store");
    EXPECT_EQ(text.substr(text.find("\n  run ") + 1 + 29, 9), "(default)");
}

TEST(Version, LineNamesSlugVersionRevisionAndBuildDate) {
    auto line = version_line(customer);
    EXPECT_EQ(line, fmt::format("quenlo-ostrel 0.74.0 ({}, {})\n", buildinfo::git_sha_short(), buildinfo::build_date()));
    // The comparison above takes revision and date from the same buildinfo functions as the
    // expected line, so it would accept malformed values. The pattern checks their shape on its
    // own: seven lowercase hex digits or the word unknown, then a date written as year, month and
    // day.
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(quenlo-ostrel 0\.74\.0 \(([0-9a-f]{7}|unknown), \d{4}-\d{2}-\d{2}\)\n)")))
        << line;
}

TEST(ReadCommandLine, VersionAndHelpAreAnsweredOnlyAtTheCommandWord) {
    // The expected answers are whole values, so each comparison covers the absent warning,
    // standard output and exit code 0 along with the text.
    const Answer version{std::nullopt, Stream::Out, version_line(customer), 0};
    const Answer help{std::nullopt, Stream::Out, expected_help(), 0};
    EXPECT_EQ(answer_of({"--version"}), version);
    // Once the command word asks for the version, what follows is not checked; the unknown flag
    // and the spare word cause no usage error.
    EXPECT_EQ(answer_of({"-V", "--bogus", "extra"}), version);
    EXPECT_EQ(answer_of({"version"}), version);
    EXPECT_EQ(answer_of({"help"}), help);
    EXPECT_EQ(answer_of({"--help", "sync"}), help);
    EXPECT_EQ(answer_of({"-h"}), help);

    // Behind a command word, --help is a flag like any other, and sync does not know it. The user
    // still sees the help text, but on standard error, with a warning and exit code 64.
    const Answer sync_help{"sync: unknown flag `--help`", Stream::Err, expected_help(), 64};
    EXPECT_EQ(answer_of({"sync", "--help"}), sync_help);
    EXPECT_EQ(answer_of({"status", "version"}).warning, "status: unexpected argument `version`");
}

TEST(ReadCommandLine, UsageErrorsNameTheCommand) {
    // The flag after --interval must not be swallowed as its value. The message names both flags,
    // which tells the user that the value was left out.
    auto answer = answer_of({"sync", "--interval", "--watch"});
    EXPECT_EQ(answer.warning, "sync: `--interval` needs a value but was followed by the flag `--watch`");
    EXPECT_EQ(answer.stream, Stream::Err);
    EXPECT_EQ(answer.text, expected_help());
    EXPECT_EQ(answer.exit_code, 64);
}

TEST(ReadCommandLine, HandsOnCheckedAndUnknownCommands) {
    auto checked = read_command_line(customer_argv({"install", "--host", "codex", "--apply"}), customer);
    // Needed before std::get, which throws if the variant holds an Answer.
    ASSERT_TRUE(std::holds_alternative<CommandLine>(checked));
    const auto& line = std::get<CommandLine>(checked);
    EXPECT_EQ(line.command, "install");
    EXPECT_TRUE(line.checked);
    // The arguments are handed on unchanged and still include the program path, so whoever reads
    // them next must skip the first element.
    EXPECT_EQ(line.args, customer_argv({"install", "--host", "codex", "--apply"}));

    // An unknown word and its options are left to the dispatcher.
    auto unknown = read_command_line(customer_argv({"sytus", "--bogus"}), customer);
    ASSERT_TRUE(std::holds_alternative<CommandLine>(unknown));
    EXPECT_EQ(std::get<CommandLine>(unknown).command, "sytus");
    EXPECT_FALSE(std::get<CommandLine>(unknown).checked);

    // With only the program path there is no command word, and command is empty rather than a
    // default name; choosing the default is left to the receiver.
    auto bare = read_command_line(customer_argv({}), customer);
    ASSERT_TRUE(std::holds_alternative<CommandLine>(bare));
    EXPECT_EQ(std::get<CommandLine>(bare).command, std::nullopt);
}

TEST(UnknownCommand, WarnsAndShowsHelpOnStandardError) {
    // dev-web stands in the usage text, yet it is reported as unknown: unknown_command does not
    // look the word up but trusts its caller to have found no such command. The result has the
    // same stream, text and exit code as a usage error.
    const Answer expected{"unknown command: dev-web", Stream::Err, expected_help(), 64};
    EXPECT_EQ(unknown_command("dev-web", customer), expected);
}

TEST(LogWarning, EmitsTheWarningAsAWarnEvent) {
    testing::LogCapture capture;
    // The first answer carries a warning and the second has none, so the single event expected
    // below also shows that log_warning stays silent without one.
    log_warning(unknown_command("frob", customer));
    log_warning(answer_of({"--version"}));
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, obs::Level::Warn);
    // The log target keeps this name although the answer was built for the customer brand, whose
    // slug is quenlo-ostrel.
    EXPECT_EQ(events[0].target, "nimbrel_ostrel::cli");
    EXPECT_EQ(events[0].message, "unknown command: frob");
}

}  // namespace
}  // namespace ostrel::cli
