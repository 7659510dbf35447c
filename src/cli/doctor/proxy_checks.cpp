/*
 * Turns what is known about the local proxy, the host apps' profiles, Claude Code and OpenCode
 * into the doctor's result lines. Probing is kept apart from wording for the proxy and OpenCode:
 * check_inference_proxy and check_opencode gather the outcomes, then inference_proxy_line and
 * opencode_lines choose status and text from them. The profile checks work on snapshots probed by
 * the caller and contact nothing themselves. The Claude Code checks read the settings files twice
 * with different questions: first each existing file by itself, then all settings paths together
 * for the routing they give. No state is held between calls, and a check with nothing to say
 * returns no line.
 */
#include "cli/doctor/proxy_checks.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brand.hpp"
#include "fsutil/files.hpp"
#include "integration/claude_code_cli.hpp"
#include "integration/enrol/claude_code.hpp"
#include "install/mdm/claude_code_settings/helper.hpp"
#include "json/strict.hpp"
#include "overloaded.hpp"
#include "proxy/dispatch.hpp"
#include "proxy/secret.hpp"
#include "proxy_probe/http.hpp"
#include "semver.hpp"

namespace ostrel::cli::doctor {

namespace {

// The labels that open the report lines. One label can stand on several lines, such as the
// settings label once for each file found, so a label does not identify a single result.
constexpr std::string_view kInferenceProxy = "inference proxy";
constexpr std::string_view kClientConfigPort = "client config port";
constexpr std::string_view kHostProfileSecret = "host profile secret";
constexpr std::string_view kSettings = "claude code settings";
constexpr std::string_view kRouting = "claude code routing";
constexpr std::string_view kConfigDir = "claude code config dir";
constexpr std::string_view kCredentials = "claude code credentials";
constexpr std::string_view kEnabledHosts = "enabled hosts";
constexpr std::string_view kOpenCodeProvider = "opencode provider";
constexpr std::string_view kOpenCodeVersion = "opencode version";
constexpr std::string_view kOpenCodeRoundTrip = "opencode config round-trip";

// A linear search in which the first entry of that name wins. An absent key gives none while a key
// with an empty value gives an empty string, so callers that treat both alike have to test for
// both.
std::optional<std::string> profile_key(const integration::HostAppSnapshot& snapshot, std::string_view key) {
    for (const auto& [name, value] : snapshot.profile_keys)
        if (name == key) return value;
    return std::nullopt;
}

// "claude code credentials": variables that outrank the credential helper in Claude Code.
std::optional<DoctorCheck> check_claude_code_credentials(const platform::Environment& env) {
    // The views point at string literals, so they stay valid until the message is formatted.
    std::vector<std::string_view> present;
    for (const std::string_view name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"})
        if (env.get_set(name)) present.push_back(name);
    // The usual case adds no line. With both variables present the text begins "ANTHROPIC_API_KEY
    // and ANTHROPIC_AUTH_TOKEN set in this environment".
    if (present.empty()) return std::nullopt;
    return DoctorCheck::warn(kCredentials, fmt::format("{} set in this environment, which outranks apiKeyHelper; "
                                                       "unset it so Claude Code uses the gateway credential",
                                                       fmt::join(present, " and ")));
}

// Judges the settings files as a set: whether together they give the base URL and helper this
// program expects. That is why a single file can pass or fail its own settings line while this
// line says something else.
DoctorCheck check_claude_code_routing(std::string_view base_url, const platform::Environment& env,
                                      const std::filesystem::path& managed_dir) {
    namespace enrol = integration::enrol::claude_code;
    // The configuration folder override goes into the path list, so a shell with CLAUDE_CONFIG_DIR
    // is judged with that folder taken into account.
    const auto paths = integration::claude_code_cli::settings_paths(
        integration::claude_code_cli::config_dir_override(env), env, managed_dir);
    std::vector<std::string> shown;
    for (const auto& path : paths) shown.push_back(path.string());
    const auto files = fmt::format("{}", fmt::join(shown, ", "));
    // The standalone profile may have no path in this environment; the message then falls back to
    // a description of the file instead of a path.
    const auto profile = ostrel::install::mdm::claude_code_settings::helper::standalone_settings_path(env);
    const auto profile_text = profile ? profile->string() : std::string("the ostrel's claude-code-settings.json");
    // Built before any file is read because two exits share it: no expected helper at all, and
    // files that are read but amount to no enrolment.
    const auto none_sets_both = DoctorCheck::fail(
        kRouting, fmt::format("Claude Code will ask for a login: none of {} sets both ANTHROPIC_BASE_URL and "
                              "apiKeyHelper; run install --host claude-code, or launch with `claude --settings {}`",
                              files, profile_text));
    // Without an expected helper there is nothing to compare the files with, so the answer is the
    // same as for no enrolment and no file is opened.
    const auto expected = enrol::expected_settings(std::string(base_url));
    if (!expected.helper) return none_sets_both;
    // A file that does not read counts as empty here; its own settings line names the fault.
    std::vector<json::Value> parsed;
    // The result can be shorter than the list of paths, but keeps its order. The messages still
    // name all the paths looked at, so a path in the text does not mean that its file was read.
    for (const auto& path : paths)
        if (auto object = enrol::read_settings_object(path)) parsed.push_back(std::move(*object));
    // Both stale cases share this text and differ in the key they name. It lists all the paths,
    // since the enrolment state does not say which file holds the old value.
    const auto stale = [&](std::string_view key) {
        return DoctorCheck::fail(
            kRouting, fmt::format("Claude Code will ask for a login: the {} in {} is not the one this ostrel writes "
                                  "(a reinstall moved the ostrel or its port); run sync or install --host claude-code "
                                  "to rewrite it — the managed-settings file needs an elevated shell",
                                  key, files));
    };
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when a state is added. Not being enrolled leaves the switch and takes the shared
    // failure below.
    switch (enrol::enrolment_state(parsed, expected)) {
    case enrol::ClaudeCodeEnrolment::Current:
        return DoctorCheck::ok(kRouting, fmt::format("gateway routing and helper set in {}", files));
    case enrol::ClaudeCodeEnrolment::StaleHelper: return stale("apiKeyHelper");
    case enrol::ClaudeCodeEnrolment::StaleBaseUrl: return stale("ANTHROPIC_BASE_URL");
    case enrol::ClaudeCodeEnrolment::NotEnrolled: break;
    }
    return none_sets_both;
}

}  // namespace

// Chooses the line from the facts handed in and contacts nothing. Every kind except this install's
// own proxy returns inside the switch, so the code after it can rely on the answer being ours.
DoctorCheck inference_proxy_line(std::string_view url, std::uint16_t port, const ostrel::proxy::peer::PeerProbe& probe,
                                 std::optional<std::uint64_t> latency_ms, bool other_account) {
    using Kind = ostrel::proxy::peer::PeerProbe::Kind;
    const auto& brand = brand::current();
    switch (probe.kind) {
    case Kind::OtherInstall:
        // Ownership changes the severity: a Warn leaves the doctor's overall result alone, while
        // the same answer from an install of this account is a Fail with a remedy.
        if (other_account)
            return DoctorCheck::warn(
                kInferenceProxy,
                fmt::format("{} is answering, but it belongs to another account's {} install ({}) on this machine; "
                            "this install's proxy takes the next free port of the range when it starts",
                            url, brand.display_name, probe.whoami ? probe.whoami->config_dir : std::string()));
        // The identity may be missing even for another install; the folder in the parentheses is
        // then left blank instead of dereferencing an empty optional.
        return DoctorCheck::fail(
            kInferenceProxy,
            fmt::format("{} is answering, but it belongs to a different {} install ({}). Requests from this install "
                        "are rejected with 403. Restart one of them so they take different ports, then run `{} "
                        "install --apply`.",
                        url, brand.display_name, probe.whoami ? probe.whoami->config_dir : std::string(),
                        brand.app_slug));
    case Kind::Unidentified:
        return DoctorCheck::warn(kInferenceProxy,
                                 fmt::format("{} is responding but did not identify itself — an unrelated service, "
                                             "or a ostrel older than the identity endpoint",
                                             url));
    case Kind::NothingListening:
        return DoctorCheck::warn(kInferenceProxy,
                                 fmt::format("nothing listening on {} — start it with `{} proxy`", url, brand.app_slug));
    case Kind::Ours: break;
    }
    // A latency nobody measured is shown as 0ms, so that figure need not mean a fast answer.
    const auto latency = latency_ms.value_or(0);
    // A working proxy is still a Warn on another port. With the proxy on 48218 the line names
    // 48218 as the fallback and 48217 as the port that was taken, because profiles are written for
    // the latter.
    if (port == kFirstChoicePort)
        return DoctorCheck::ok(kInferenceProxy, fmt::format("{} responding ({}ms)", url, latency));
    return DoctorCheck::warn(kInferenceProxy,
                             fmt::format("{} responding ({}ms) — this is a fallback port; port {} was taken when the "
                                         "proxy started. Client config written for the default port will be rejected.",
                                         url, latency, kFirstChoicePort));
}

// Identity is settled first and decides which further probe is worthwhile: health for this
// install's proxy, socket ownership for a different install, nothing more for the other kinds.
DoctorCheck check_inference_proxy(std::uint16_t port, std::string_view install_id) {
    const auto url = fmt::format("http://127.0.0.1:{}", port);
    const auto probe = ostrel::proxy::peer::probe_whoami(port, install_id);
    std::optional<std::uint64_t> latency;
    // Another program's health is not asked for, as its latency would say nothing about this
    // install. Only the latency of the answer is kept.
    if (probe.kind == ostrel::proxy::peer::PeerProbe::Kind::Ours) latency = proxy_probe::http::probe_health(url).latency_ms;
    bool other_account = false;
    if (probe.kind == ostrel::proxy::peer::PeerProbe::Kind::OtherInstall) {
        // When the owner cannot be found the flag stays false, which gives the stricter Fail. The
        // comparison uses the effective user id, so running the doctor elevated compares against
        // the elevated account.
        const auto owner = ostrel::proxy::peer::listener_uid(port);
        other_account = owner && *owner != ::geteuid();
    }
    return inference_proxy_line(url, port, probe, latency, other_account);
}

std::optional<std::uint16_t> loopback_port(std::string_view url) {
    const auto target = proxy_probe::http::parse_target(url);
    // An unparsable URL and a non-loopback host give the same empty answer, so a caller cannot
    // tell them apart. A loopback URL with port 48217 yields 48217.
    if (!target || !ostrel::proxy::dispatch::is_loopback_host(target->first)) return std::nullopt;
    return target->second;
}

Lines check_client_config_ports(const std::vector<integration::HostAppSnapshot>& snapshots,
                                std::uint16_t proxy_port) {
    Lines out;
    for (const auto& snapshot : snapshots) {
        const auto url = profile_key(snapshot, "inferenceGatewayBaseUrl");
        // A host whose profile lacks the key, or holds it empty, gets no line: it has no
        // configured port to compare.
        if (!url || url->empty()) continue;
        const auto port = loopback_port(*url);
        // A profile that points straight at a remote gateway does not use the local proxy, so its
        // port is left unjudged.
        if (!port) continue;
        // With the proxy on 48218, a profile on 48218 is Ok and one on 48217 is a Fail that shows
        // both numbers. Each host is judged alone, so one wrong profile does not hide the others.
        if (*port == proxy_port) {
            out.push_back(DoctorCheck::ok(kClientConfigPort,
                                          fmt::format("{} points at 127.0.0.1:{}", snapshot.display_name, *port)));
            continue;
        }
        out.push_back(DoctorCheck::fail(
            kClientConfigPort,
            fmt::format("{} is configured for 127.0.0.1:{} but the proxy is on {} — this produces 403 'bad loopback "
                        "secret'. Fix with `{} install --apply`, then restart {}.",
                        snapshot.display_name, *port, proxy_port, brand::current().app_slug, snapshot.display_name)));
    }
    return out;
}

// Works in two passes: the snapshots are first sorted into groups by profile state, then the first
// non-empty group, in the order tested below, supplies the single line. Hosts in later groups are
// not named, so another finding can appear once the first is cured.
std::optional<DoctorCheck> check_host_profile_secret(const std::vector<integration::HostAppSnapshot>& snapshots,
                                                     std::uint16_t proxy_port) {
    using State = integration::ProfileState;
    // Set by any installed profile, but it only matters when all four groups are empty. One good
    // host therefore never hides a bad one.
    bool verified = false;
    std::vector<std::string> stale_secret;
    std::vector<std::string> port;
    std::vector<std::string> settings;
    std::vector<std::string> unverifiable;
    for (const auto& snapshot : snapshots) {
        const auto& name = snapshot.display_name;
        std::visit(Overloaded{
                       [&](const State::Installed&) { verified = true; },
                       [&](const State::Stale& stale) {
                           // The reason decides the group and with it the severity: a wrong port
                           // or an old secret leads to a Fail, other reasons to a Warn. A reason
                           // added to the enum lands in the default group and is reported with its
                           // stale keys, as in "name (key1, key2)".
                           switch (stale.reason) {
                           case integration::StaleReason::LoopbackSecret: stale_secret.push_back(name); break;
                           case integration::StaleReason::ProxyPort: port.push_back(name); break;
                           default:
                               settings.push_back(fmt::format("{} ({})", name, fmt::join(stale.keys, ", ")));
                           }
                       },
                       [&](const State::Unverifiable& u) { unverifiable.push_back(fmt::format("{} ({})", name, u.reason)); },
                       [](const auto&) {},
                   },
                   snapshot.profile_state.value);
    }
    if (!unverifiable.empty())
        return DoctorCheck::warn(kHostProfileSecret, fmt::format("could not verify the installed profile — {}",
                                                                 fmt::join(unverifiable, "; ")));
    if (!port.empty())
        return DoctorCheck::fail(kHostProfileSecret,
                                 fmt::format("{} points at a proxy port this install no longer holds (the proxy is on "
                                             "{}); {}",
                                             fmt::join(port, ", "), proxy_port, ostrel::proxy::secret::reapply_hint()));
    if (!stale_secret.empty())
        return DoctorCheck::fail(kHostProfileSecret,
                                 fmt::format("{} carries an out-of-date loopback secret (installed fingerprint ≠ live "
                                             "secret); {}",
                                             fmt::join(stale_secret, ", "), ostrel::proxy::secret::reapply_hint()));
    if (!settings.empty())
        return DoctorCheck::warn(kHostProfileSecret,
                                 fmt::format("settings behind what this ostrel writes: {}; update the agent (Agents "
                                             "tab) so it takes the current settings",
                                             fmt::join(settings, ", ")));
    // Reached when no group has an entry. If no profile is installed either, as when all snapshots
    // are in states the visitor ignores, the result is none and the report carries no line.
    if (verified) return DoctorCheck::ok(kHostProfileSecret, "installed host profiles match the live loopback secret");
    return std::nullopt;
}

std::string settings_file_failure(const std::filesystem::path& path, std::string_view message) {
    return fmt::format("{}: {}", path.string(), message);
}

// The tests run from the most basic to the most specific and the first that applies gives the
// line: readable, valid JSON object, no forced login, routing present, routing equal, helper
// present. A file with several problems shows them one at a time.
DoctorCheck check_claude_code_settings_file(const std::filesystem::path& path, std::string_view base_url) {
    const auto fail = [&](std::string_view message) {
        return DoctorCheck::fail(kSettings, settings_file_failure(path, message));
    };
    const auto text = fsutil::read_to_string_if_exists(path);
    // The first test covers a read error, the second a file that no longer exists. The caller saw
    // the file a moment earlier, so a missing one here counts as unreadable.
    if (!text || !*text) return fail("cannot read settings");
    const auto parsed = json::parse(**text);
    if (!parsed || !parsed->is_object()) return fail("invalid settings JSON");
    const auto& settings = *parsed;
    // The mere presence of either key fails the file, whatever its value, and it does so before
    // routing is looked at. A file without any gateway routing can therefore still fail here.
    if (settings.contains("forceLoginMethod") || settings.contains("forceLoginOrgUUID"))
        return fail("forced login policy can block gateway authentication; contact your administrator");
    const auto env = settings.find("env");
    // Points into the parsed document, which lives until the function returns. It stays null when
    // env is missing or not an object, or when the URL is missing or not a string, so all these
    // count as no routing.
    const json::Value* routed = nullptr;
    if (env != settings.end() && env->is_object()) {
        const auto url = env->find("ANTHROPIC_BASE_URL");
        if (url != env->end() && url->is_string()) routed = &*url;
    }
    // A settings file may exist for reasons unrelated to the gateway, so absent routing is a Warn,
    // while routing to a different place is a Fail.
    if (!routed)
        return DoctorCheck::warn(kSettings, fmt::format("{}: no persistent gateway routing; use --settings for a "
                                                        "per-session profile",
                                                        path.string()));
    // The comparison is on exact text, with no URL normalisation: the same address with a trailing
    // slash counts as different.
    if (routed->get_ref<const std::string&>() != base_url)
        return fail("routing differs from this ostrel; re-enrol if this file should use the gateway");
    const auto helper = settings.find("apiKeyHelper");
    // Any non-empty string passes here. Whether it is the helper this program writes is judged by
    // the routing check, through its stale helper state.
    if (helper != settings.end() && helper->is_string() && !helper->get_ref<const std::string&>().empty())
        return DoctorCheck::ok(kSettings, fmt::format("{}: proxy routing and helper configured", path.string()));
    return fail("missing credential helper; run install --host claude-code");
}

Lines check_claude_code(std::string_view base_url, const platform::Environment& env,
                        const std::filesystem::path& managed_dir) {
    Lines out;
    // The order of this list is the order of the lines. Entries are optional because a path may
    // not be resolvable in this environment.
    std::vector<std::optional<std::filesystem::path>> candidates{
        managed_dir / "managed-settings.json",
        integration::claude_code_cli::settings_path(env),
        ostrel::install::mdm::claude_code_settings::helper::standalone_settings_path(env),
    };
    for (const auto& path : candidates) {
        // The overload with an error code does not throw; a path whose status cannot be determined
        // is treated as absent and gets no line.
        std::error_code ec;
        if (path && std::filesystem::exists(*path, ec)) out.push_back(check_claude_code_settings_file(*path, base_url));
    }
    // This has to come before the routing line is added, since an empty list is what says that no
    // settings file was found.
    if (out.empty())
        out.push_back(DoctorCheck::warn(kSettings, "not enrolled; run install --host claude-code to create gateway "
                                                   "settings"));
    // Added even when no file was found, so the report states both that nothing is enrolled and
    // what Claude Code will do as a result.
    out.push_back(check_claude_code_routing(base_url, env, managed_dir));
    if (const auto dir = integration::claude_code_cli::config_dir_override(env))
        out.push_back(DoctorCheck::warn(kConfigDir,
                                        fmt::format("CLAUDE_CONFIG_DIR={} moves Claude Code's user settings; enrolment "
                                                    "writes ~/.claude/settings.json, which this shell's Claude Code "
                                                    "does not read",
                                                    dir->string())));
    if (auto credentials = check_claude_code_credentials(env)) out.push_back(std::move(*credentials));
    return out;
}

bool has_opencode_host(const std::vector<models::HostKind>& hosts) {
    return std::ranges::any_of(hosts, [](models::HostKind kind) {
        return kind == models::HostKind::OpenCode || kind == models::HostKind::OpenCodeCli;
    });
}

// A ladder of conditions in which each step decides whether the next is worth asking: enabled
// hosts, version known, version supported, round trip. Lines added before a stop are kept.
Lines opencode_lines(const OpenCodeFacts& facts, const integration::opencode::version::VersionOutcome& version,
                     const std::function<integration::opencode::roundtrip::RoundTripOutcome()>& roundtrip) {
    namespace oc = integration::opencode;
    // Without the enabled hosts nothing further can be judged, so this Warn is the whole result
    // and even the managed provider is not mentioned.
    if (!facts.enabled) return {DoctorCheck::warn(kEnabledHosts, facts.enabled.error())};
    Lines out;
    // Placed before the test for enabled hosts, so the managed provider is shown even where
    // OpenCode is not enabled.
    if (facts.managed_provider)
        out.push_back(DoctorCheck::ok(kOpenCodeProvider,
                                      fmt::format("managed by MDM ({}); the ostrel writes only its token file and content",
                                                  facts.managed_provider->string())));
    // The value has two levels: an empty optional means that no list of enabled hosts is known,
    // and a list may lack OpenCode. Both end here without a warning.
    if (!*facts.enabled || !has_opencode_host(**facts.enabled)) return out;
    // There are three outcomes to tell apart: a version goes on, a failed probe adds a Warn and
    // stops, and not installed stops without a line of its own.
    const auto* found = std::get_if<oc::version::Version>(&version);
    if (const auto* failed = std::get_if<oc::version::Failed>(&version))
        out.push_back(DoctorCheck::warn(kOpenCodeVersion, fmt::format("`opencode --version` could not be read: {}",
                                                                      failed->failure.text())));
    if (!found) return out;
    // The stop comes before the round trip is requested, so an unsupported OpenCode gets the
    // version failure and its configuration is not loaded.
    if (!oc::version::supported(found->version)) {
        out.push_back(DoctorCheck::fail(kOpenCodeVersion, oc::version::too_old_text(found->version)));
        return out;
    }
    out.push_back(DoctorCheck::ok(kOpenCodeVersion, fmt::format("{} (V2 config, >= {})", oc::version::version_text(found->version),
                                                                oc::version::kMinimumVersion)));
    // The round trip is called once, as the argument at the end of this visit, and its result
    // lives until the visitor returns. Outcomes without a handler of their own add no line.
    std::visit(Overloaded{
                   [&](const oc::version::Failed& failed) {
                       out.push_back(DoctorCheck::warn(kOpenCodeRoundTrip,
                                                       fmt::format("`opencode debug config` could not be read: {}",
                                                                   failed.failure.text())));
                   },
                   [&](const oc::roundtrip::Verified&) {
                       out.push_back(DoctorCheck::ok(kOpenCodeRoundTrip,
                                                     "the loaded config keeps the provider and every policy, in order"));
                   },
                   [&](const oc::roundtrip::Mismatch& mismatch) {
                       // The issue texts are collected as owned strings first, because the join
                       // below needs them alive while it formats.
                       std::vector<std::string> issues;
                       for (const auto& issue : mismatch.issues) issues.push_back(issue.text());
                       out.push_back(DoctorCheck::fail(
                           kOpenCodeRoundTrip,
                           fmt::format("{}; OpenCode drops a malformed entry without a message. If an `opencode serve` "
                                       "service is running it may hold an older config: quit OpenCode and re-run "
                                       "doctor",
                                       fmt::join(issues, "; "))));
                   },
                   [](const auto&) {},
               },
               roundtrip());
    return out;
}

Lines check_opencode(const OpenCodeFacts& facts, const platform::Environment& env) {
    namespace oc = integration::opencode;
    // Starting from not installed gives opencode_lines a valid outcome when the probe is skipped;
    // it returns before looking at it in that case.
    oc::version::VersionOutcome version = oc::version::NotInstalled{};
    // Repeats the condition of opencode_lines on purpose of cost: without an enabled OpenCode host
    // no process is started.
    if (facts.enabled && *facts.enabled && has_opencode_host(**facts.enabled)) version = oc::version::probe_version(env);
    // The callable holds the environment by reference, which is sound because opencode_lines calls
    // it before returning and does not keep it.
    return opencode_lines(facts, version, [&env] { return oc::roundtrip::debug_config_roundtrip(env); });
}

}  // namespace ostrel::cli::doctor
