/*
 * Inspects the local side of an installation: the config file, credentials, install record,
 * loopback secret, signing key pin, private files and the folders a sync writes to. Each check
 * returns a single DoctorCheck whose Ok, Warn or Fail is settled by the first condition that
 * matches, so the order of the tests inside a check decides which message the user sees. The
 * checks share no state and can run in any order. Several lookups have three outcomes, an error,
 * nothing there, or a value, and the error is tested first because the inner optional can be read
 * only after that. Folder checks go through write_probe, and failures to open a private file carry
 * the access description from acl_of.
 */
#include "cli/doctor/local_checks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "auth/cache.hpp"
#include "auth/chain.hpp"
#include "basedirs.hpp"
#include "brand.hpp"
#include "cli/help.hpp"
#include "config/profile.hpp"
#include "config/trust.hpp"
#include "fsutil/files.hpp"
#include "fsutil/remove.hpp"
#include "install/apply/install_record.hpp"
#include "integration/claude_desktop/windows/org_plugins.hpp"
#include "platform/processes.hpp"
#include "proxy/bind.hpp"
#include "proxy/identity.hpp"
#include "proxy/secret.hpp"
#include "validate/validation.hpp"
#include "windows_acl/repair.hpp"

namespace ostrel::cli::doctor {

namespace {

namespace fs = std::filesystem;

std::string_view app_slug() { return brand::current().app_slug; }

// A path that is there at all, a link or a special file included.
std::expected<bool, io::Error> present(const fs::path& path) {
    // Looks at the link itself, not its target, so a dangling link counts as there. The error code
    // can be set for a plain missing path too, which is why that one code is let through and ends
    // as false, while something like a denied parent folder is returned as an error.
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(io::os_error(ec.value()));
    return fs::exists(status);
}

// The access of `path` for a message: the description, or `failed` around the error.
template <class Failed>
std::string acl_of(const fs::path& path, Failed failed) {
    // `failed` runs only when the description could not be read, so the caller decides how that
    // second error looks inside its own message.
    auto described = windows_acl::repair::describe_acl(path);
    return described ? std::move(*described) : failed(described.error().text());
}

}  // namespace

// Tests writing by doing it, since mode bits alone do not settle whether this account can create a
// file in the folder. The folder must exist already; a missing one comes back as the open's error.
std::expected<void, io::Error> write_probe(const fs::path& folder) {
    const auto probe = folder / kWriteProbeName;
    // Without O_EXCL, a probe file left by an interrupted run is reused instead of failing the
    // check. O_NOFOLLOW refuses a link under the probe's name, so O_TRUNC cannot empty the file it
    // points to, and O_NONBLOCK makes a pipe without a reader fail at once instead of hanging.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(io::last_os_error());
    ::close(fd);
    // The verdict rests on the open alone; the removal only tidies up and does not alter the
    // result.
    fsutil::remove::remove_leftover_file(probe);
    return {};
}

DoctorCheck check_config_file() {
    constexpr std::string_view name = "config file";
    const auto path = basedirs::config_file_path();
    if (!path) return DoctorCheck::fail(name, "no config dir resolvable");
    const auto text = fsutil::read_to_string_if_exists(*path);
    if (!text) return DoctorCheck::fail(name, fmt::format("{}: {}", path->string(), text.error().text()));
    // A missing file is a Warn and not a Fail because the program can run on its defaults; an
    // unreadable file was already a Fail above.
    if (!*text)
        return DoctorCheck::warn(name, fmt::format("{} not present — defaults will be used; run `{} login` to create it",
                                                   path->string(), app_slug()));
    if (const auto parsed = config::Config::parse(**text); !parsed)
        return DoctorCheck::fail(name, fmt::format("{}: parse error: {}", path->string(), parsed.error().text()));
    return DoctorCheck::ok(name, fmt::format("{} parses cleanly", path->string()));
}

DoctorCheck check_credential_source(const config::Config& config) {
    constexpr std::string_view name = "credential source";
    if (auth::credential_configured(config))
        return DoctorCheck::ok(name, "at least one auth provider is configured (PAT, session, or mTLS)");
    return DoctorCheck::fail(name,
                             fmt::format("no auth provider configured — run `{} login <{}>`", app_slug(), pat_hint()));
}

// Compares the gateway recorded with the cached token to the one the config resolves to now. A
// token minted for gateway A while the config says B gives a Warn, not a Fail, because the next
// call replaces it. An empty cache is Ok.
DoctorCheck check_cached_token_scope(const config::Config& config) {
    constexpr std::string_view name = "cached token scope";
    const auto gateway = config::profile::resolve_gateway(config.gateway_url);
    if (!gateway) return DoctorCheck::fail(name, gateway.error().text());
    const auto cached = auth::cache::cached_summary();
    if (!cached) return DoctorCheck::fail(name, cached.error().text());
    if (!*cached) return DoctorCheck::ok(name, "no cached token; the next call mints against the configured gateway");
    if (**cached == *gateway) return DoctorCheck::ok(name, fmt::format("cached token was minted for {}", *gateway));
    return DoctorCheck::warn(name, fmt::format("cached token was minted for {} but the configured gateway is {} — it "
                                               "will be discarded and re-minted on the next call",
                                               **cached, *gateway));
}

// Compares the recorded install with the running process in the order version, binary path,
// gateway, and reports only the first difference. If both version and path differ, the user sees
// just the version message, whose advice is to run the install again.
DoctorCheck check_install_record(const config::Config& config) {
    constexpr std::string_view name = "install record";
    const auto read = install::apply::read_install_record();
    if (!read) return DoctorCheck::fail(name, read.error().text());
    if (!*read)
        return DoctorCheck::warn(name, fmt::format("no install record — run `{} install --apply` so host launchers can be "
                                                   "checked against a known binary",
                                                   app_slug()));
    const auto& record = **read;
    const auto exe = platform::current_executable();
    // If the running executable cannot be resolved, this text takes part in the path comparison
    // below, so the outcome is the "hosts launch" Warn and not an Ok.
    const auto executable = exe ? exe->string() : std::string("<unresolvable>");
    const std::string_view version = brand::current().version;
    // Plain text inequality, so a record newer than this process is reported just like an older
    // one.
    if (record.binary_version != version)
        return DoctorCheck::warn(name, fmt::format("hosts were wired to {} {} but this process is {} — re-run `{} install "
                                                   "--apply` so they launch the current binary",
                                                   record.binary, record.binary_version, version, app_slug()));
    if (record.binary != executable)
        return DoctorCheck::warn(name, fmt::format("hosts launch {} but this process is {}", record.binary, executable));
    // A record from an install without a gateway says nothing about which one the hosts use.
    if (record.gateway_url) {
        // Resolved only when the record names a gateway, so a gateway that cannot be resolved
        // fails this check only in that case.
        const auto gateway = config::profile::resolve_gateway(config.gateway_url);
        if (!gateway) return DoctorCheck::fail(name, gateway.error().text());
        if (*record.gateway_url != *gateway)
            return DoctorCheck::warn(name, fmt::format("hosts were wired for gateway {} but the configured gateway is {}",
                                                       *record.gateway_url, *gateway));
    }
    return DoctorCheck::ok(name, fmt::format("hosts launch {} ({})", record.binary, version));
}

DoctorCheck check_loopback_secret() {
    constexpr std::string_view name = "loopback secret";
    const auto path = ostrel::proxy::secret::loopback_key_path();
    if (!path) return DoctorCheck::fail(name, "no config dir resolvable (basedirs::config_dir() returned nothing)");
    // The secret itself never leaves this function: only whether it could be read.
    const auto secret = ostrel::proxy::secret::read_secret(*path);
    if (!secret) {
        // The access description is gathered only after a failed read; an absent secret takes the
        // Warn below without it.
        const auto acl = acl_of(*path, [](const std::string& error) { return fmt::format("acl: {}", error); });
        return DoctorCheck::fail(name, fmt::format("{}: {} ({})", path->string(), secret.error().text(), acl));
    }
    if (!*secret)
        return DoctorCheck::warn(name, fmt::format("{} not present — proxy will mint it on first start; {}",
                                                   path->string(), ostrel::proxy::secret::reapply_hint()));
    return DoctorCheck::ok(name, fmt::format("{} present", path->string()));
}

// Sorts the signing trust into pinned, pinned for another gateway, or neither. When the trust
// cannot be determined at all, the line is named "manifest pubkey" instead of "manifest pubkey
// pinned", which matters to anything that matches checks by name.
DoctorCheck check_manifest_pubkey() {
    const auto trust = config::trust::effective_trust();
    if (!trust) return DoctorCheck::fail("manifest pubkey", trust.error().text());
    constexpr std::string_view name = "manifest pubkey pinned";
    using Trust = config::trust::SigningTrust;
    if (const auto* pinned = std::get_if<Trust::Pinned>(&trust->state))
        return DoctorCheck::ok(name, fmt::format("from the {}; signed-manifest verification will reject pubkey rotation",
                                                 config::trust::pin_origin(pinned->from_config)));
    // A pin learned for gateway A while B is configured is a Fail, whereas no pin at all is only
    // the Warn below: the former blocks sync until someone replaces it, the latter just needs a
    // flag on the first sync.
    if (const auto* elsewhere = std::get_if<Trust::PinnedElsewhere>(&trust->state))
        return DoctorCheck::fail(name, fmt::format("config-file pin was learned for {} but the gateway is {}; it blocks "
                                                   "sync until explicitly replaced with `install --apply --pubkey "
                                                   "<base64>`",
                                                   elsewhere->pin.gateway, elsewhere->configured));
    return DoctorCheck::warn(name, "no pinned pubkey — first sync needs `--allow-tofu` or `install --apply --pubkey <b64>`");
}

DoctorCheck check_config_dir_owner() {
    constexpr std::string_view name = "config dir owner";
    const auto folder = ostrel::validate::config_folder();
    if (!folder) return DoctorCheck::fail(name, "no config dir resolvable");
    const auto owner = ostrel::validate::config_dir_owner(*folder);
    if (!owner)
        return DoctorCheck::fail(name, fmt::format("{}: owner unreadable: {}", folder->string(), owner.error().text()));
    switch (owner->kind) {
        // A folder that does not exist yet has no wrong owner, so it is Ok.
        case ostrel::validate::DirOwner::Kind::Absent:
            return DoctorCheck::ok(name, fmt::format("{} not created yet", folder->string()));
        case ostrel::validate::DirOwner::Kind::CurrentUser:
            return DoctorCheck::ok(name, fmt::format("{} is owned by this account", folder->string()));
        // Leaves the switch for the Fail after it, which also gives the function a return on every
        // path. A new Kind without its own case would end in that Fail as well.
        case ostrel::validate::DirOwner::Kind::Other: break;
    }
    return DoctorCheck::fail(name, fmt::format("{} is owned by {}, not this account — sign-in and sync fail with `Access "
                                               "is denied`; repair as administrator from the app, or delete the folder "
                                               "as an administrator and sign in again",
                                               folder->string(), owner->owner_sid));
}

// Compares the version shown to users with the one compiled in through OSTREL_VERSION. The match
// is exact text, so "1.4.0" against "1.4.0-rc1" is a Warn.
DoctorCheck check_version(std::string_view brand_version) {
    constexpr std::string_view name = "ostrel version";
    constexpr std::string_view core = OSTREL_VERSION;
    if (brand_version == core) return DoctorCheck::ok(name, std::string(brand_version));
    return DoctorCheck::warn(name, fmt::format("displayed {} but reported to the gateway as {}; pin the brand package to "
                                               "the core release it was built from",
                                               brand_version, core));
}

// Opens each private file that exists for reading and closes it again without reading its content.
// Absent files are skipped, so a folder holding none of them is Ok. All failures are gathered into
// one message instead of stopping at the first.
DoctorCheck check_private_files() {
    constexpr std::string_view name = "private files";
    const auto config_file = basedirs::config_file_path();
    if (!config_file) return DoctorCheck::fail(name, "no config dir resolvable");
    if (!config_file->has_parent_path()) return DoctorCheck::fail(name, "config path has no parent");
    const auto folder = config_file->parent_path();

    // Works on a copy of the config path, swapping its last extension: config.toml becomes
    // config.toml.lock in the same folder.
    std::vector<fs::path> candidates{fs::path(*config_file).replace_extension("toml.lock"), *config_file};
    // Elements of an initializer list are const, so `path` is a copy per turn and the move takes
    // from that copy. A path that does not resolve is left out, not reported.
    for (auto path : {ostrel::proxy::secret::loopback_key_path(), ostrel::proxy::identity::install_id_path(),
                      ostrel::proxy::bind::proxy_port_path()})
        if (path) candidates.push_back(std::move(*path));
    candidates.push_back(folder / std::string(brand::current().pat_file_name));

    std::vector<std::string> entries;
    for (const auto& path : candidates) {
        // An absent file is skipped, but a failed lookup stays in and becomes an entry below. A
        // dangling link counts as present, then fails to open, and so is reported too.
        const auto exists = present(path);
        if (exists && !*exists) continue;
        // Non-blocking, so a pipe planted under a private file's name cannot hold the check up.
        const int fd = exists ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1;
        if (fd >= 0) {
            ::close(fd);
            continue;
        }
        // A descriptor of -1 means either that the lookup failed, whose error is in `exists`, or
        // that the open failed, whose error is in errno. It has to be read before acl_of, whose
        // own system calls may overwrite errno.
        const auto error = exists ? io::last_os_error() : exists.error();
        const auto acl = acl_of(path, [](const std::string& text) { return fmt::format("acl: <{}>", text); });
        entries.push_back(fmt::format("{} ({}; {})", path.string(), error.text(), acl));
    }
    if (entries.empty())
        return DoctorCheck::ok(name, fmt::format("every private file under {} opens for this user", folder.string()));
    return DoctorCheck::fail(name, fmt::format("{} — start the ostrel once to repair a file this user owns, or delete "
                                               "the file as an administrator and start the ostrel again",
                                               fmt::join(entries, "; ")));
}

// Unlike most checks here this one changes the disk: it creates the three folders if needed. All
// three paths are resolved first, so an unresolvable one fails the check before any folder is
// made.
DoctorCheck check_working_dirs() {
    constexpr std::string_view name = "ostrel working dir";
    const auto staging = basedirs::staging_dir();
    if (!staging)
        return DoctorCheck::fail(name, "could not resolve XDG_STATE_HOME / state dir — ostrel_working_dir() returned None");
    const auto updates = basedirs::updates_dir();
    if (!updates) return DoctorCheck::fail(name, "could not resolve XDG_STATE_HOME / state dir for updates");
    const auto metadata = basedirs::metadata_dir();
    if (!metadata) return DoctorCheck::fail(name, "could not resolve XDG_STATE_HOME / state dir for metadata");

    // Holds pointers into the optionals above, which outlive the array; the labels serve only the
    // failure messages.
    const std::array<std::pair<std::string_view, const fs::path*>, 3> folders{
        {{"staging", &*staging}, {"updates", &*updates}, {"metadata", &*metadata}}};
    for (const auto& [label, folder] : folders) {
        std::error_code ec;
        // A folder that already exists makes this return false without setting `ec`, so `ec` is
        // what tells failure apart.
        fs::create_directories(*folder, ec);
        if (ec)
            return DoctorCheck::fail(name, fmt::format("cannot create {} at {}: {}", label, folder->string(),
                                                       io::os_error(ec.value()).text()));
        // Creating an existing folder succeeds even where this account may not write, so each
        // folder is probed as well.
        if (auto probed = write_probe(*folder); !probed)
            return DoctorCheck::fail(name, fmt::format("cannot write {} at {} — sync will fail with `Access is denied`: {}",
                                                       label, folder->string(), probed.error().text()));
    }
    // Used only for the message; failing to resolve it here does not change the Ok.
    const auto state = basedirs::state_dir();
    return DoctorCheck::ok(name, fmt::format("staging+metadata writable under {}",
                                             state ? state->string() : std::string("<unresolved>")));
}

// Checks the one location that resolve_org_plugins_dir chooses. The folder is not created here: a
// missing one is a Warn that points to the install command, while one that exists but refuses the
// probe is a Fail.
DoctorCheck check_org_plugins_writable(const platform::Environment& env) {
    constexpr std::string_view name = "org-plugins writable";
    namespace org_plugins = integration::claude_desktop::windows::org_plugins;
    const auto chosen = org_plugins::resolve_org_plugins_dir(env);
    if (!chosen) return DoctorCheck::warn(name, "no org-plugins location resolvable");
    const auto slug = brand::current().app_slug;
    std::error_code ec;
    // The overload taking `ec` does not throw on a lookup error but returns false, so such an
    // error ends in the same Warn.
    if (!fs::is_directory(chosen->path, ec))
        return DoctorCheck::warn(name, fmt::format("{} not present — run `{} install --apply`", chosen->path.string(), slug));
    if (auto probed = write_probe(chosen->path); !probed)
        return DoctorCheck::fail(name, fmt::format("{} is NOT writable by the current user ({}) — re-run `{} install "
                                                   "--apply` to restore the user-Modify ACL grant (will ask for "
                                                   "administrator authentication)",
                                                   chosen->path.string(), probed.error().text(), slug));
    return DoctorCheck::ok(name, fmt::format("{} is writable by the current user", chosen->path.string()));
}

// A memory-only store is a Warn and not a Fail because hooks keep working; what is lost is
// persistence, as the secret has to be provisioned again after a proxy restart.
DoctorCheck check_credential_store(auth::plugin_oauth::SecretStore& store) {
    constexpr std::string_view name = "credential store";
    if (auth::plugin_oauth::secret_store::is_memory_only(store))
        return DoctorCheck::warn(
            name,
            "no OS credential store (no Secret Service provider, and the kernel keyutils keyring is unavailable — "
            "Docker's default seccomp profile denies it). The OAuth client secret is held in the proxy's memory and "
            "re-provisioned on restart, so hooks work but nothing persists. Install gnome-keyring, or run with "
            "`--security-opt seccomp=unconfined`.");
    return DoctorCheck::ok(name, "OS credential store available for the OAuth client secret");
}

}  // namespace ostrel::cli::doctor
