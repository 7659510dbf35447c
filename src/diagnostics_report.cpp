/*
 * Builds two plain-text reports by collecting lines in a vector and turning them into one string
 * at the end. The status report passes one vector through a fixed series of section functions,
 * which append a heading, what they read and, except for the process list at the end, an empty
 * separator line. A section writes its read failures into the text instead of returning them, so
 * the later sections still run. Paths mostly go through one helper that adds a line for kind and
 * access and a line for the access list. Nothing is kept between calls, so sections read one after
 * another can reflect slightly different moments.
 */
#include "diagnostics_report.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ranges>
#include <chrono>
#include <optional>
#include <system_error>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "basedirs.hpp"
#include "brand.hpp"
#include "buildinfo.hpp"
#include "config/profile.hpp"
#include "diagnostics_state.hpp"
#include "fsutil/files.hpp"
#include "gui/hosts/resolve.hpp"
#include "integration/claude_desktop/windows/org_plugins.hpp"
#include "integration/claude_desktop/windows/policy.hpp"
#include "integration/host_app/probe.hpp"
#include "integration/reapply/profile_inputs.hpp"
#include "obs/log_init.hpp"
#include "overloaded.hpp"
#include "platform/processes.hpp"
#include "proxy/bind.hpp"
#include "proxy/peer.hpp"
#include "sync/manifest_cache.hpp"
#include "sync/summary.hpp"
#include "sysproc.hpp"
#include "windows_acl/repair.hpp"

namespace ostrel::diagnostics_report {

namespace {

namespace fs = std::filesystem;
namespace org_plugins = integration::claude_desktop::windows::org_plugins;

// The port the ownership line asks about, whichever port the proxy handle carries: when this
// process serves elsewhere, the report still tells who holds this one.
constexpr std::uint16_t kFirstChoicePort = 48217;

std::string shown(const std::optional<fs::path>& path) { return path ? path->string() : "<unavailable>"; }

// Ends each entry with a newline, the last one too, so an empty string in the vector becomes an
// empty line in the text.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

// Spells the enumerators out by hand for debug_text; a new reason needs its own case here.
std::string_view reason_name(integration::StaleReason reason) {
    using R = integration::StaleReason;
    switch (reason) {
    case R::LoopbackSecret: return "LoopbackSecret";
    case R::ProxyPort: return "ProxyPort";
    case R::ManagedServers: return "ManagedServers";
    case R::ModelList: return "ModelList";
    case R::Settings: return "Settings";
    }
    // Reached only for a value that none of the cases names, which is then reported as Settings
    // too.
    return "Settings";
}

std::string role_text(const proxy::handle::ProxyHandle& handle) {
    // The visitor has no catch-all, so a role added to the variant must get its own lambda before
    // this compiles.
    return std::visit(Overloaded{
                          [&](const proxy::handle::Serving&) {
                              // The port comes from the handle's loopback data, not from the
                              // Serving alternative; a sibling below brings its own port, process
                              // id and folder instead.
                              return fmt::format("serving 127.0.0.1:{}", handle.loopback.port);
                          },
                          [](const proxy::handle::Attached&) { return std::string("attached (this process does not serve)"); },
                          [](const proxy::handle::AlreadyRunning& sibling) {
                              return fmt::format("sibling pid {} serves 127.0.0.1:{} from {}", sibling.pid, sibling.port,
                                                 sibling.config_dir);
                          },
                          [](const proxy::handle::Failed& failed) { return fmt::format("FAILED: {}", failed.error.text()); },
                      },
                      handle.role);
}

// Probes the port while the report is being rendered, so the answer describes that moment and not
// the one when the proxy took its role.
std::string port_ownership(std::string_view install_id) {
    using Kind = proxy::peer::PeerProbe::Kind;
    const auto probe = proxy::peer::probe_whoami(kFirstChoicePort, install_id);
    // Only an answer with whoami data names a process. Without it the pid is 0 and the folder
    // empty, which keeps the formatting below valid for either of the two install kinds.
    const auto pid = probe.whoami ? probe.whoami->pid : 0;
    const auto folder = probe.whoami ? probe.whoami->config_dir : std::string();
    switch (probe.kind) {
    case Kind::Ours: return fmt::format("ours (pid {}, {})", pid, folder);
    case Kind::OtherInstall:
        return fmt::format("ANOTHER INSTALL (pid {}, {}) — another account on this computer runs the ostrel", pid,
                           folder);
    case Kind::Unidentified: return "held by an unidentified listener";
    case Kind::NothingListening: break;
    }
    // Shared by NothingListening, which breaks out of the switch, and by a value that no case
    // names.
    return "nothing listening";
}

// The entries of `folder` sorted by path, or the listing error.
std::expected<std::vector<fs::path>, std::error_code> entries(const fs::path& folder) {
    std::error_code ec;
    std::vector<fs::path> out;
    // The error_code overloads keep an unreadable folder from throwing. A failure to open or to
    // advance sets ec and ends the loop, and the entries gathered until then are dropped in favour
    // of the error, so a caller never takes a partial listing for a full one.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    if (ec) return std::unexpected(ec);
    // Directory order is unspecified; sorting makes two reports of the same folder comparable.
    std::ranges::sort(out);
    return out;
}

void proxy_section(std::vector<std::string>& lines, const context::OstrelContext& app) {
    const auto& handle = app.proxy();
    // With no install id the empty text is both printed and handed to the probe below.
    const auto install_id = app.install_id().value_or("");
    lines.push_back("proxy:");
    lines.push_back(fmt::format("  install id: {}", install_id));
    lines.push_back(fmt::format("  role:       {}", role_text(handle)));
    lines.push_back(fmt::format("  endpoint:   {}", integration::reapply::loopback_base_url(handle.loopback)));
    // Only the fingerprint of the loopback secret may enter the lines; the secret itself is read
    // here and goes no further than this call.
    const auto fingerprint = integration::reapply::secret_fingerprint(handle.loopback.secret);
    lines.push_back(fmt::format("  secret fp:  {}", fingerprint ? *fingerprint : std::string("<unavailable>")));
    lines.push_back(fmt::format("  port {}: {}", kFirstChoicePort, port_ownership(install_id)));
    for (const auto& fault : app.startup_faults())
        lines.push_back(fmt::format("  startup fault: {}: {}", fault.label, fault.detail));
    lines.emplace_back();
}

void port_file_section(std::vector<std::string>& lines) {
    lines.push_back("port file:");
    if (const auto path = proxy::bind::proxy_port_path()) {
        lines.push_back(fmt::format("  {}", path->string()));
        // Three outcomes are kept apart: a read error prints its own text, an absent file prints
        // the system's message for a missing file, and contents are printed line by line with
        // empty lines left out. "a\n\nb\n" therefore gives two lines, a and b.
        if (const auto text = fsutil::read_to_string_if_exists(*path); !text)
            lines.push_back(fmt::format("    <{}>", text.error().text()));
        else if (!*text)
            lines.push_back(fmt::format("    <{}>", std::make_error_code(std::errc::no_such_file_or_directory).message()));
        else
            for (const auto line : std::views::split(**text, '\n'))
                if (!std::string_view(line).empty()) lines.push_back(fmt::format("    {}", std::string_view(line)));
        // Printed after a failed read as well, since the access list can explain why the read
        // failed.
        lines.push_back(fmt::format("    {}", acl_text(*path)));
    } else {
        lines.push_back("  <no config dir>");
    }
    lines.emplace_back();
}

void config_dir_section(std::vector<std::string>& lines) {
    lines.push_back("config dir:");
    const auto file = basedirs::config_file_path();
    if (!file) {
        lines.push_back("  <no config dir>");
    } else {
        // Lists the whole folder around the configuration file, so the file itself need not exist;
        // its neighbours show up as well, by name, size and access but without their contents.
        const auto folder = file->parent_path();
        lines.push_back(fmt::format("  {}", folder.string()));
        lines.push_back(fmt::format("    {}", acl_text(folder)));
        if (const auto listed = entries(folder))
            for (const auto& entry : *listed) path_line(lines, entry.filename().string(), entry);
        else
            lines.push_back(fmt::format("    <{}>", listed.error().message()));
    }
    lines.emplace_back();
}

void org_plugins_section(std::vector<std::string>& lines) {
    lines.push_back("org-plugins:");
    if (const auto chosen = org_plugins::resolve_org_plugins_dir()) {
        const auto system = chosen->scope == org_plugins::Scope::System;
        // "preferred" covers the system scope and also a user folder for which no system path is
        // known. Only a user folder chosen although a system path exists names that path as
        // unwritable.
        const auto choice = system || !chosen->system_path
                                ? std::string("preferred")
                                : fmt::format("system path {} unwritable", chosen->system_path->string());
        lines.push_back(fmt::format("  effective: {} ({}, {})", chosen->path.string(), system ? "System" : "User", choice));
        lines.push_back(fmt::format("    {}", acl_text(chosen->path)));
        if (const auto listed = entries(chosen->path))
            for (const auto& entry : *listed) path_line(lines, entry.filename().string(), entry);
        else
            lines.push_back("    <not listable>");
    } else {
        lines.push_back("  <no org-plugins location resolvable>");
    }
    // Adds the candidate roots that exist, independently of the choice above and even when no
    // folder could be resolved. A root that is missing or cannot be examined is skipped without a
    // line.
    for (const auto& root : org_plugins::candidate_dirs()) {
        std::error_code ec;
        if (fs::exists(root, ec)) path_line(lines, "known root", root);
    }
    lines.emplace_back();
}

void host_profiles_section(std::vector<std::string>& lines, const context::OstrelContext& app) {
    lines.push_back("host profiles:");
    // Gathered once and handed to each adapter, so all hosts are probed against the same facts.
    const auto facts = integration::host_app::probe::profile_facts(integration::host_context(app));
    for (const auto* adapter : gui::hosts::resolve::registered_adapters()) {
        const auto snapshot = adapter->probe(facts);
        // Anything other than the two definite states reads as Unknown here, and as unknown for
        // the running state below, so a failed check is not mistaken for a "no".
        const auto installed = snapshot.app_installed == integration::InstalledState::Installed      ? "Installed"
                               : snapshot.app_installed == integration::InstalledState::NotInstalled ? "NotInstalled"
                                                                                                      : "Unknown";
        const auto running = snapshot.host_running == integration::HostRunning::Running      ? "yes"
                             : snapshot.host_running == integration::HostRunning::NotRunning ? "no"
                                                                                              : "unknown";
        lines.push_back(fmt::format("  {}: {}; app {}; running {}", models::host_kind::id(snapshot.host_id),
                                    debug_text(snapshot.profile_state), installed, running));
        auto keys = snapshot.profile_keys;
        // Sorts a copy by key alone; being stable, it leaves entries with the same key in the
        // order the adapter gave them.
        std::ranges::stable_sort(keys, {}, &std::pair<std::string, std::string>::first);
        // The key's name alone decides whether the value is hidden, so a secret under a harmless
        // name would be printed in full. A hidden value shows its size() in bytes: a 40-byte value
        // under "apiKey" becomes "apiKey = <40 chars>".
        for (const auto& [key, value] : keys)
            lines.push_back(diagnostics_state::is_secret_like_key(key)
                                ? fmt::format("    {} = <{} chars>", key, value.size())
                                : fmt::format("    {} = {}", key, value));
        std::error_code ec;
        // The source is text that need not name a file. If it exists as a path it gets the kind,
        // access and access-list lines, otherwise it is printed as it stands. The two extra spaces
        // in the label bring path_line's indent of two up to the four used for this host's other
        // lines.
        if (!snapshot.profile_source)
            lines.push_back("    profile source: <none>");
        else if (fs::exists(*snapshot.profile_source, ec))
            path_line(lines, "  profile", *snapshot.profile_source);
        else
            lines.push_back(fmt::format("    profile source: {}", *snapshot.profile_source));
    }
    lines.emplace_back();
}

void working_dirs_section(std::vector<std::string>& lines) {
    lines.push_back("working dirs:");
    // Each folder is resolved on its own, so one that cannot be resolved costs only its own line.
    const std::pair<std::string_view, std::optional<fs::path>> folders[] = {
        {"staging", basedirs::staging_dir()}, {"updates", basedirs::updates_dir()}, {"metadata", basedirs::metadata_dir()}};
    for (const auto& [label, folder] : folders) {
        if (folder)
            path_line(lines, label, *folder);
        else
            lines.push_back(fmt::format("  {}: <unresolvable>", label));
    }
    // Printed even when the file does not exist, in which case path_line shows the error in place
    // of the size. It is left out only when the metadata folder has no path, which the loop has
    // already reported.
    if (const auto metadata = basedirs::metadata_dir()) path_line(lines, "last sync", *metadata / "last-sync.json");
    lines.emplace_back();
}

void single_instance_section(std::vector<std::string>& lines) {
    lines.push_back("single instance:");
    if (const auto lock = basedirs::instance_lock_path()) {
        path_line(lines, "lock", *lock);
        auto handoff = *lock;
        // The handoff file sits beside the lock and differs only in its extension: "a.lock" leads
        // to "a.handoff".
        handoff.replace_extension("handoff");
        std::error_code ec;
        if (fs::exists(handoff, ec)) {
            path_line(lines, "handoff", handoff);
            // A failed read adds nothing here, because path_line has already shown whether the
            // file can be opened.
            if (const auto text = fsutil::read_to_string_if_exists(handoff); text && *text) {
                std::string_view trimmed = **text;
                // Trims both ends without copying: " 12 \n" starts at 1, leaving "12 \n", whose
                // last kept character is at 1, so two characters remain. For blank text the first
                // search finds nothing and the view becomes empty; the last search then returns
                // npos, and npos + 1 wraps to 0, which keeps it empty.
                const auto first = trimmed.find_first_not_of(" \t\r\n");
                trimmed = first == std::string_view::npos ? std::string_view() : trimmed.substr(first);
                trimmed = trimmed.substr(0, trimmed.find_last_not_of(" \t\r\n") + 1);
                lines.push_back(fmt::format("    {}", trimmed));
            }
        }
    } else {
        lines.push_back(fmt::format("  lock: <{}>", lock.error().text()));
    }
    lines.emplace_back();
}

void update_section(std::vector<std::string>& lines) {
    lines.push_back("update:");
    lines.push_back(
        fmt::format("  policy: {}", sync::manifest_cache::describe_auto_update(sync::summary::last_sync_outcome())));
    const auto config = config::profile::load_with_default_gateway();
    // A failed load is turned into the same result type that resolve_gateway returns, so one line
    // below prints either failure.
    const auto gateway = config ? config::profile::resolve_gateway(config->gateway_url)
                                : std::expected<std::string, config::ConfigFileError>(std::unexpected(config.error()));
    lines.push_back(gateway ? fmt::format("  gateway: {}", *gateway)
                            : fmt::format("  gateway: <config: {}>", gateway.error().text()));
    lines.emplace_back();
}

void desktop_policy_section(std::vector<std::string>& lines, const context::OstrelContext& app) {
    namespace desktop = integration::claude_desktop::windows;
    lines.push_back("claude desktop policy:");
    const auto names = desktop::owned_policy_names();
    // Reads only the policy names the program owns. An error is printed beside whatever source,
    // fingerprint and values the snapshot still holds, not instead of them.
    const auto snapshot = desktop::read_policy_snapshot(app.policy_store(), names);
    lines.push_back(fmt::format("  source: {}", snapshot.source.value_or("<no managed policy>")));
    if (snapshot.error) lines.push_back(fmt::format("  read error: {}", *snapshot.error));
    if (snapshot.api_key_fingerprint)
        lines.push_back(fmt::format("  api key fingerprint: {}", *snapshot.api_key_fingerprint));
    for (const auto& [name, value] : snapshot.display) lines.push_back(fmt::format("  {} = {}", name, value));
    lines.emplace_back();
    lines.emplace_back();
}

void processes_section(std::vector<std::string>& lines) {
    lines.push_back("ostrel processes:");
    const auto processes = sysproc::list_processes();
    if (!processes) {
        lines.push_back(fmt::format("  <{}>", processes.error().text()));
        return;
    }
    // Works byte by byte on its own copy. The unsigned char parameter matters: std::tolower is
    // undefined for negative values, which a plain char above 127 could otherwise produce.
    auto lower = [](std::string text) {
        std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return text;
    };
    // The program's processes carry the brand's slug or this executable's own file name.
    const auto slug = lower(std::string(brand::current().app_slug));
    const auto own = platform::current_executable();
    // Empty when the executable cannot be determined. The filter below tests for that first, so a
    // process without a name does not count as a match.
    const auto own_name = own ? lower(own->filename().string()) : std::string();
    bool any = false;
    for (const auto& process : *processes) {
        const auto name = lower(process.exe);
        // The slug may appear anywhere in the name, whereas the executable's name must match as a
        // whole. The second test still finds this program when its file has been renamed to
        // something without the slug.
        if (name.find(slug) == std::string::npos && (own_name.empty() || name != own_name)) continue;
        any = true;
        lines.push_back(
            fmt::format("  {} {}", process.exe, process.path ? process.path->string() : std::string("<path unavailable>")));
    }
    if (!any) lines.push_back("  <none visible to this account>");
}

}  // namespace

std::string build_info() {
    const auto& brand = brand::current();
    const auto log_dir = basedirs::log_dir();
    // The header promises twelve lines, the empty one included, so adding or removing an entry
    // means changing that comment too.
    std::vector<std::string> lines{
        fmt::format("{} {}", brand.app_slug, brand.version),
        fmt::format("commit:    {}", buildinfo::git_sha_short()),
        fmt::format("branch:    {}", buildinfo::git_branch()),
        fmt::format("committed: {}", buildinfo::commit_date()),
        fmt::format("built:     {}", buildinfo::build_time()),
        fmt::format("profile:   {}", buildinfo::build_profile()),
        fmt::format("os:        {} {}", buildinfo::target_os(), buildinfo::target_arch()),
        "",
        "paths:",
        fmt::format("  log dir:    {}", shown(log_dir)),
        fmt::format("  log file:   {}", shown(obs::current_log_file(log_dir))),
        fmt::format("  config:     {}", shown(basedirs::config_file_path())),
    };
    return joined(lines);
}

std::string render_report(const context::OstrelContext& app) {
    const auto& brand = brand::current();
    std::vector<std::string> lines{fmt::format("{} {} ({})", brand.app_slug, brand.version, buildinfo::git_sha_short()),
                                   ""};
    // The order of these calls is the order of the text. The process list goes last because it
    // adds no empty line after itself; a section placed behind it would run straight on.
    proxy_section(lines, app);
    port_file_section(lines);
    config_dir_section(lines);
    org_plugins_section(lines);
    host_profiles_section(lines, app);
    working_dirs_section(lines);
    single_instance_section(lines);
    update_section(lines);
    desktop_policy_section(lines, app);
    processes_section(lines);
    return joined(lines);
}

void path_line(std::vector<std::string>& lines, std::string_view label, const fs::path& path) {
    std::error_code ec;
    // Follows symbolic links, so a link to a folder is reported as a folder. A missing path ends
    // up with the error text as its kind and no access word.
    const auto status = fs::status(path, ec);
    std::string kind;
    std::string access;
    if (ec) {
        kind = fmt::format("<{}>", ec.message());
    } else if (fs::is_directory(status)) {
        kind = "dir";
        // Constructing the iterator opens the folder, which is the whole test; no entries are read
        // into the report.
        fs::directory_iterator listing(path, ec);
        access = ec ? fmt::format(" UNLISTABLE: {}", ec.message()) : std::string(" listable");
    } else {
        const auto size = fs::file_size(path, ec);
        kind = ec ? fmt::format("<{}>", ec.message()) : fmt::format("{} bytes", size);
        // Tests access by really opening the file, which takes everything the system enforces into
        // account and not just the mode bits. O_NONBLOCK keeps a named pipe without a writer from
        // hanging the report, and O_CLOEXEC keeps the descriptor out of programs started
        // meanwhile.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            ::close(fd);
            access = " readable";
        } else {
            // errno must be read before any other call can overwrite it, hence straight after the
            // failed open.
            access = fmt::format(" UNREADABLE: {}", std::error_code(errno, std::generic_category()).message());
        }
    }
    // The access text brings its own leading space, so an error without access leaves no trailing
    // blank: "  lock: /x/a: 12 bytes readable" for a 12-byte file.
    lines.push_back(fmt::format("  {}: {}: {}{}", label, path.string(), kind, access));
    lines.push_back(fmt::format("    {}", acl_text(path)));
}

std::string acl_text(const fs::path& path) {
    // Failure becomes text of the same shape as a result, so callers can append it without a
    // check.
    const auto described = windows_acl::repair::describe_acl(path);
    return described ? *described : fmt::format("acl: <{}>", described.error().text());
}

std::string debug_text(const integration::ProfileState& state) {
    using S = integration::ProfileState;
    // Doubled braces print as single ones. Lists are written by fmt's range support in square
    // brackets with their strings quoted, and {:?} quotes and escapes the reason, so line breaks
    // inside it cannot split the report line.
    return std::visit(Overloaded{
                          [](const S::Absent&) { return std::string("Absent"); },
                          [](const S::Partial& p) {
                              return fmt::format("Partial {{ missing_required: {} }}", p.missing_required);
                          },
                          [](const S::Installed&) { return std::string("Installed"); },
                          [](const S::Stale& s) {
                              return fmt::format("Stale {{ reason: {}, keys: {} }}", reason_name(s.reason), s.keys);
                          },
                          [](const S::Unverifiable& u) { return fmt::format("Unverifiable {{ reason: {:?} }}", u.reason); },
                      },
                      state.value);
}

}  // namespace ostrel::diagnostics_report
