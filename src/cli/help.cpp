/*
 * Builds two printable texts, the usage page and the version line, by filling fixed layouts with
 * the names in a brand record and with values baked into the build. The page is one raw string
 * whose placeholders are matched by name, so wording and layout are edited in the template and
 * values in the call that fills it. Nothing here writes output, keeps state or needs a prior call:
 * each function returns a new string that already ends in its newline, and the caller prints it as
 * it stands.
 */
#include "cli/help.hpp"

#include <fmt/format.h>

#include "buildinfo.hpp"

namespace ostrel::cli {

namespace {

// {login} is padded to the description column; the gaps after the first two variable names
// are fixed whatever the prefix.
constexpr std::string_view help_template = R"HELP({app_slug} <command>

Commands (credential helper):
  run                        (default) Emit JWT envelope to stdout
  proxy                      Run the local inference proxy headlessly (Linux/server
                             equivalent of the desktop GUI). Listens on
                             127.0.0.1:48217, swaps a loopback secret for a fresh
                             gateway JWT, injects identity headers, and refreshes
                             in the background. Point ANTHROPIC_BASE_URL /
                             ANTHROPIC_AUTH_TOKEN at the printed values.
{login:<29}Store a PAT securely and wire up {config_file_name}.
    [--stdin]                 Read the PAT from stdin instead of the command line
                              (preferred: argv is visible to other processes).
    [--code <exchange-code>]  Redeem an administrator-issued one-shot code.
                              With neither, signs in through the browser.
    [--gateway <url>]
  logout                     Remove the stored PAT and its config section
  clean                      Wipe all local {app_slug} state (config + PAT + token cache).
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
                                          {egress_var}.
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
                                          Config keys ({config_file_name}): gateway_url,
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
  {config_var}           Path to {config_file_name}
  {pat_var}              Inline PAT (overrides file-based [pat])
  {egress_var}
                             Comma-separated Cowork egress allowlist; `loopback`
                             expands to 127.0.0.1. Unset means no restriction.
)HELP";

}  // namespace

// Appends three dots to the token prefix, so a prefix of `pat_` reads `pat_...`. The prefix comes
// from the build information and not from a brand record, which is why this takes no argument:
// passing another brand to help_text changes the names on the page but leaves the token form
// alone. An empty prefix would give just the dots. The result's length feeds the column arithmetic
// of the login line.
std::string pat_hint() { return fmt::format("{}...", buildinfo::pat_prefix()); }

// Substitutes six named values into the template. Names can repeat, so the slug, the configuration
// file name and the egress variable each appear in several places from a single argument. Every
// placeholder needs an argument of the same name here, or formatting fails; a literal brace added
// to the page must be doubled. The word "ostrel" written out in the descriptions and in the README
// path is plain text and stays the same under any brand; only placeholders follow the record.
std::string help_text(const brand::Brand& brand) {
    // The login entry is formatted first and passed as one argument because the width of 29 must
    // cover the whole entry; padding the token form alone would let the description drift. The
    // fixed parts take 15 characters, counting the two leading spaces and the three dots, so an
    // 8-character prefix gives 23 and is padded with 6 spaces. Width is a minimum and cuts
    // nothing: a 13-character prefix still leaves one space before the description, 14 fills the
    // column exactly. The variable names are built from the same brand as the slug, so the page
    // stays consistent for a brand other than the current one.
    return fmt::format(help_template, fmt::arg("app_slug", brand.app_slug),
                       fmt::arg("config_file_name", brand.config_file_name),
                       fmt::arg("login", fmt::format("  login [<{}>]", pat_hint())),
                       fmt::arg("config_var", brand::env_var("CONFIG", brand)),
                       fmt::arg("pat_var", brand::env_var("PAT", brand)),
                       fmt::arg("egress_var", brand::env_var("EGRESS_ALLOWED_HOSTS", brand)));
}

// Mixes two sources: the slug and version follow the brand passed in, while the short commit hash
// and build date belong to the binary and are the same for every brand. With slug `tool`, version
// `1.2.0`, hash `abc1234` and build date `D` the line is `tool 1.2.0 (abc1234, D)`.
std::string version_line(const brand::Brand& brand) {
    // These placeholders carry no names, unlike those of the help page, so the argument order
    // alone decides what lands where; a new field must be added at the same position in both the
    // format and the list. The newline is part of the result, so a caller that adds its own prints
    // a blank line.
    return fmt::format("{} {} ({}, {})\n", brand.app_slug, brand.version, buildinfo::git_sha_short(),
                       buildinfo::build_date());
}

}  // namespace ostrel::cli
