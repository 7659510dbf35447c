/*
 * Carries out the install command, from the first check to the printed report. The run function
 * refuses an elevated apply it cannot tie to a user, then creates folders, writes the install
 * record, stores gateway and key, and hands over to policy_step and schedule_step. Each finished
 * step joins a list that travels with a later error, so the caller learns what is already on the
 * machine; nothing is rolled back here. Order matters: the key is pinned after the gateway is
 * stored, and an elevated policy write falls back on that pin. Such a write then provisions the
 * system folder and installs the policy writer.
 */
#include "install/apply/run.hpp"

#include <fcntl.h>

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "basedirs.hpp"
#include "brand.hpp"
#include "config/edit.hpp"
#include "config/profile.hpp"
#include "config/store/windows_registry_write.hpp"
#include "config/trust.hpp"
#include "fsutil/files.hpp"
#include "install/apply/install_record.hpp"
#include "install/apply/mdm_template.hpp"
#include "install/apply/path_access.hpp"
#include "install/apply/schedule.hpp"
#include "install/elevated_job/child.hpp"
#include "install/mdm/desktop_sync.hpp"
#include "install/policy_writer/child.hpp"
#include "install/policy_writer/request.hpp"
#include "install/policy_writer/writer_task.hpp"
#include "integration/host_app/probe.hpp"
#include "obs/span.hpp"
#include "platform/processes.hpp"
#include "platform/user.hpp"
#include "rfc3339.hpp"
#include "sync/provision.hpp"
#include "web_url.hpp"

namespace ostrel::install {

namespace {

// Appends the pieces between line feeds, without the line feeds themselves. An empty line inside
// the text is kept, but a final line feed adds none: "a\n\nb\n" gives "a", "" and "b". Empty text
// adds nothing.
void push_text_lines(std::vector<std::string>& lines, std::string_view text) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        // Without this exit the next line would compute npos + 1, which wraps to 0; nothing would
        // be removed and the last line would be appended for ever.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

}  // namespace

// Builds the text from the report alone and looks at nothing on the machine. The policy part and
// the schedule part each come in two forms, a template to act on by hand or a change already made;
// only the template forms end in a tip naming the option that makes the change directly.
std::string print_report(const InstallReport& report) {
    const auto& brand = brand::current();
    const auto org_plugins = report.org_plugins.path.string();
    std::vector<std::string> lines{
        fmt::format("Installed {} integration", brand.app_slug),
        fmt::format("  org-plugins: {} ({})", org_plugins,
                    report.org_plugins.scope == integration::claude_desktop::windows::org_plugins::Scope::User ? "per-user" : "system-wide"),
    };
    if (report.metadata) {
        lines.push_back(fmt::format("  metadata:    {}", report.metadata->string()));
        lines.push_back(fmt::format("    user.json:    {}", (*report.metadata / "user.json").string()));
    }
    lines.push_back(fmt::format("  managed plugins: {}/<plugin-id>/", org_plugins));
    lines.push_back(fmt::format("  binary:      {}", report.binary.string()));
    lines.push_back(fmt::format(
        "  Run `{} sync` to populate user identity, skills, agents, and MCP servers.", brand.app_slug));
    if (const auto* shown = std::get_if<mdm_outcome::Template>(&report.mdm)) {
        lines.push_back(fmt::format("--- MDM configuration ({}) ---", platform_name(shown->platform)));
        push_text_lines(lines, shown->text);
        lines.emplace_back("Tip: rerun with --apply to write these keys directly.");
    } else {
        // std::get throws if the variant holds another alternative, so a new kind of policy
        // outcome needs its own branch ahead of this one. The same goes for the schedule variant
        // below.
        const auto& applied = std::get<mdm_outcome::Applied>(report.mdm);
        lines.push_back(fmt::format("--- policy applied ({}) ---", platform_name(applied.platform)));
        lines.insert(lines.end(), applied.application.lines.begin(), applied.application.lines.end());
    }
    // The schedule is empty when neither schedule option was given, and then the whole section is
    // left out.
    if (report.schedule) {
        if (const auto* written = std::get_if<ScheduleTemplate>(&*report.schedule)) {
            lines.push_back(fmt::format("--- Schedule template ({}) ---", platform_name(written->platform)));
            lines.push_back(fmt::format("wrote: {}", written->path.string()));
            push_text_lines(lines, written->instructions);
            lines.emplace_back("Tip: rerun with --apply-schedule to register it directly.");
        } else {
            const auto& registered = std::get<ScheduleApplied>(*report.schedule);
            lines.push_back(fmt::format("--- sync schedule registered ({}) ---", platform_name(registered.os)));
            lines.insert(lines.end(), registered.lines.begin(), registered.lines.end());
        }
    }
    return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace ostrel::install

namespace ostrel::install::apply {

namespace {

namespace fs = std::filesystem;
namespace store = config::store;
namespace spool = policy_writer::spool;
using policy_writer::PolicyWriterError;

constexpr std::string_view kTarget = "nimbrel_ostrel::install::apply";

// Joins an error with the steps finished before it. The list is taken by value, so the caller's
// own list stays intact unless it is moved in.
UninstallError wrap(std::vector<InstallStep> completed, UninstallError error) {
    return partial(std::move(completed), std::move(error));
}

// The context names the action that failed and the io::Error says why; each failure inside
// install_policy_writer takes this form, except those passed on by TRY.
PolicyWriterError writer_io(std::string context, io::Error error) {
    return PolicyWriterError{PolicyWriterError::Io{std::move(context), std::move(error)}};
}

// Copies this executable into the machine spool with its stamp, both root-owned and read-only
// for everyone else, and registers the writer's units. Without a trust anchor in the machine
// policy the writer could accept nothing, so it is not installed.
std::expected<void, PolicyWriterError> install_policy_writer(std::vector<std::string>& lines,
                                                             const spool::Machine& machine, std::string user_sid) {
    const auto exe = platform::current_executable();
    if (!exe) return std::unexpected(writer_io("locate this binary", io::os_error(exe.error().value())));
    // Read before the spool is secured or written. A missing anchor is not a failure: the function
    // returns success with a line telling the user why there is no writer, and the rest of the
    // install goes on.
    const auto anchor = TRY(spool::read_trust_anchor(machine));
    if (!anchor) {
        lines.emplace_back(
            "policy writer not registered: no signing trust anchor in the machine policy (pass --pubkey, or pin the "
            "gateway key first); later connector changes will ask for administrator approval");
        return {};
    }
    // The folders are dealt with before their contents, since the ownership checks and both writes
    // below depend on them.
    const auto layout = TRY(spool::layout(machine));
    if (auto secured = spool::secure_layout(layout, true, machine); !secured)
        return std::unexpected(writer_io("secure machine writer directories", std::move(secured.error())));
    // A copy someone else owns means someone else could write the spool: refuse rather than
    // paper over it by replacing the file.
    for (const auto& file : {layout.exe, layout.stamp()}) {
        // symlink_status looks at the link itself, so a dangling link under either name still
        // counts as present and has to pass the ownership check. On a first install neither name
        // exists and the loop has nothing to check.
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(file, ec))) continue;
        if (auto owned = require_machine_owner(file, false); !owned)
            return std::unexpected(writer_io("verify machine file owner", std::move(owned.error())));
    }
    const auto read_context = fmt::format("read {}", exe->string());
    const platform::Fd source(::open(exe->c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) return std::unexpected(writer_io(read_context, io::last_os_error()));
    // The whole executable is read into memory before the target is touched, so a read that fails
    // halfway leaves an earlier copy at layout.exe as it was.
    auto bytes = fsutil::read_from(source.get());
    if (!bytes) return std::unexpected(writer_io(read_context, std::move(bytes.error())));
    if (auto written = fsutil::write_file_atomic(layout.exe, *bytes); !written)
        return std::unexpected(writer_io(fmt::format("install {}", layout.exe.string()), std::move(written.error())));
    // The stamp holds this program's version, the number 1 and the SID of the account the run
    // installs for. It is written after the executable, so a failed copy does not leave a new
    // stamp beside an old binary.
    json::Value stamp;
    to_json(stamp, policy_writer::WriterStamp{std::string(brand::current().version), 1, std::move(user_sid)});
    if (auto written = fsutil::write_file_atomic(layout.stamp(), stamp.dump()); !written)
        return std::unexpected(writer_io("write writer stamp", std::move(written.error())));
    // The earlier loop skipped names that did not exist yet, so both files are checked now that
    // they do. Ownership comes before the mode: a file that fails the check returns here without
    // having its permissions changed by this loop.
    for (const auto& file : {layout.exe, layout.stamp()}) {
        if (auto owned = require_machine_owner(file, false); !owned)
            return std::unexpected(writer_io("verify machine file owner", std::move(owned.error())));
        // Root writes, everyone reads; the executable is also run by the units.
        std::error_code ec;
        fs::permissions(file, file == layout.exe ? fs::perms(0755) : fs::perms(0644), ec);
        if (ec) return std::unexpected(writer_io("protect machine file", io::os_error(ec.value())));
    }
    // Registration comes last because the units run the copied executable: it has to be in place
    // with its final owner and mode before anything can start it.
    if (auto registered = spool::register_writer_task(layout, machine); !registered)
        return std::unexpected(writer_io("register writer task", std::move(registered.error())));
    lines.push_back(fmt::format("policy writer: {}", layout.exe.string()));
    // One name serves both units. With "acme-writer" the line reads "acme-writer.path starts
    // acme-writer.service".
    const auto units = spool::writer_task_name();
    lines.push_back(fmt::format("systemd units: {0}.path starts {0}.service (root, on request; users may run it)", units));
    return {};
}

// Root: the system-wide folder created for the user who invoked the run (never root itself),
// who must then be able to modify all of it.
struct Provisioned {
    std::string line;
    std::string sid;  // the invoking user's
};
// Collects the invoking user's uid, home folder and SID and the system-wide target, hands them to
// the elevated job, then checks access to the result. The SID is returned with the report line
// because install_policy_writer needs it for its stamp. The error names the stage that failed:
// "location" for the lookups, then "provisioning failed" or "access check".
std::expected<Provisioned, InstallError> provision_for_invoking_user(const platform::Environment& env) {
    const auto location = [](io::Error e) { return InstallError{InstallError::OrgPlugins{"location", std::move(e)}}; };
    const auto uid = platform::invoking_uid(env);
    if (!uid) return std::unexpected(location(uid.error()));
    const auto home = platform::home_dir(*uid);
    if (!home) return std::unexpected(location(home.error()));
    const auto target = ostrel::sync::provision::system_org_plugins_target(env);
    if (!target) return std::unexpected(location(io::other(target.error())));
    const auto sid = platform::user_sid(*uid);
    // The requester and the job below must describe the same folder and the same SID; both are
    // built from the same two values, so change them together.
    const elevated_job::child::Requester requester{sid, *home, target->path};
    if (auto done = elevated_job::child::provision_org_plugins(elevated_job::OrgPluginsJob{target->path.string(), sid}, requester); !done)
        return std::unexpected(InstallError{InstallError::OrgPlugins{"provisioning failed", done.error().to_io_error()}});
    // The job's success alone does not settle it: access to the folder is checked separately
    // before the returned line claims a Modify grant.
    if (auto access = check_path_access(target->path, env); !access)
        return std::unexpected(InstallError{InstallError::OrgPlugins{"access check", std::move(access.error())}});
    return Provisioned{fmt::format("provisioned {} with a Modify grant for {}", target->path.string(), sid), sid};
}

// The values are written; what follows can only fail with the application so far attached.
std::expected<MdmApplication, InstallError> apply_windows_policy(const InstallOptions& options,
                                                                 const context::OstrelContext& context,
                                                                 const Machine& machine,
                                                                 const integration::host_app::probe::StoredManifest&
                                                                     manifest) {
    const auto& env = context.environment();
    const auto endpoint = context.proxy().loopback;
    // This is the local proxy's address, from which the policy lines below are built, not the
    // remote gateway the user configured; that one is resolved further down for the trust values.
    TRY(check_gateway_url(endpoint.base_url()));
    const bool elevated = machine.elevated;
    // An elevated run writes the machine policy, an ordinary run the user's own. The same flag
    // later decides whether a stored pin is published and whether the policy writer is installed.
    const auto hive = elevated ? store::PolicyHive::Machine : store::PolicyHive::User;
    const auto layout = store::default_layout(env);

    const mdm::sync::DesktopPolicyContext policy_context{
        .registry = context.mcp_registry(),
        .overrides = *manifest ? integration::host_app::probe::host_model_overrides(**manifest)
                                             : integration::ProtocolOverrides{},
        .env = env,
        .layout = layout,
    };
    // What the policy will contain is worked out before the first write. A failure here, in the
    // configuration or in the trust values returns with the policy store unchanged.
    const auto lines = TRY(mdm::sync::desktop_policy_registry_lines(endpoint, policy_context,
                                                                    options.egress_allowed_hosts));
    auto config = config::profile::load_with_default_gateway(env);
    if (!config) return std::unexpected(InstallError{InstallError::Config{std::move(config.error())}});
    auto gateway = config::profile::resolve_gateway(config->gateway_url);
    if (!gateway) return std::unexpected(InstallError{InstallError::Config{std::move(gateway.error())}});

    // A key passed on this run wins. Without one, an elevated run publishes the key already pinned
    // for this gateway, if there is one. A per-user run does not look for a pin: with no key
    // passed, own_values stays empty and only the Claude policy is written.
    auto key = options.pubkey;
    if (!key && elevated) {
        auto trust = config::trust::trust_for_gateway(*config, *gateway, layout);
        if (!trust) return std::unexpected(InstallError{InstallError::Trust{std::move(trust.error())}});
        if (const auto* pinned = std::get_if<config::trust::SigningTrust::Pinned>(&trust->state)) key = pinned->key;
    }
    const auto own_values = TRY(manifest_trust_values(key, *gateway));

    auto& policies = context.policy_store();
    MdmApplication application;
    application.lines.push_back(fmt::format("policy folder: {} ({} policy)",
                                            policies.key_location(hive, store::PolicyKey::Claude),
                                            elevated ? "machine" : "user"));
    // Still ahead of the policy writes, so a workspace that cannot be made leaves the policy as it
    // was. An empty result is no error and just adds no line.
    if (const auto workspace = TRY(mdm::sync::ensure_workspace(env)))
        application.lines.push_back(fmt::format("ensured workspace dir {}", workspace->string()));

    auto first = policy_writer::child::apply_policy_list(policies, hive, mdm::sync::store_entries(lines));
    if (!first) return std::unexpected(InstallError{InstallError::Store{std::move(first.error())}});
    application.policies.push_back(*first);
    if (!own_values.empty()) {
        auto second =
            store::windows_registry_write::write_policy_values(policies, hive, store::PolicyKey::Own, own_values);
        // The Claude policy is already written at this point, so the error carries its receipt
        // along with the cause; the cause alone would hide that change. The cause sits behind a
        // shared pointer because a StoreError cannot hold another StoreError by value.
        if (!second) {
            auto failure = std::make_shared<const store::StoreError>(std::move(second.error()));
            return std::unexpected(InstallError{
                InstallError::Store{store::StoreError{store::StoreError::Partial{{*first}, std::move(failure)}}}});
        }
        application.policies.push_back(PolicyReceipt{
            *second, {"manifestTrust"}, policies.key_location(hive, store::PolicyKey::Own)});
    }
    for (const auto& receipt : application.policies) application.lines.push_back(mdm::sync::receipt_line(receipt));

    // Called on the spot, so that its early returns all meet at the one check below, where the
    // error is joined with the application whose policies are already written. It appends to
    // application.lines by reference, so lines from the steps that did finish are part of what the
    // error carries.
    auto after_write = [&]() -> std::expected<void, InstallError> {
        // A per-user run ends with a check of the org-plugins folder. Provisioning the system-wide
        // folder and installing the writer belong to the elevated run alone.
        if (!elevated) return mdm::sync::check_org_plugins(env);
        auto provisioned = TRY(provision_for_invoking_user(env));
        application.lines.push_back(std::move(provisioned.line));
        if (auto writer = install_policy_writer(application.lines, machine.writer, std::move(provisioned.sid)); !writer)
            return std::unexpected(InstallError{InstallError::PolicyWriter{std::move(writer.error())}});
        return {};
    }();
    if (!after_write) return std::unexpected(partial(application, std::move(after_write.error())));
    application.lines.emplace_back("Fully quit Ostrel (tray icon → Quit) and relaunch to pick up new policy.");
    return application;
}

std::expected<MdmOutcome, UninstallError> policy_step(const InstallOptions& options,
                                                      const context::OstrelContext& context, const Machine& machine) {
    const auto platform = options.print_mdm.value_or(Platform::Linux);
    const auto url = context.proxy().loopback.base_url();
    // Read for the template form too, so a stored manifest that cannot be read stops the run
    // whether or not it applies anything. A manifest that is simply absent passes, and later means
    // no model overrides.
    const auto manifest = integration::host_app::probe::stored_manifest(context.environment());
    if (!manifest)
        return std::unexpected(
            UninstallError{UninstallError::MdmApply{InstallError{InstallError::ProfileFacts{manifest.error().text()}}}});
    if (options.apply_mobileconfig) return std::unexpected(UninstallError{UninstallError::MobileconfigUnsupported{}});
    // Without `apply` the step ends here with text only, for whichever platform was asked for; the
    // platform check below concerns writing.
    if (!options.apply) return mdm_outcome::Template{platform, mdm_template(platform, url)};
    // The policy store here is the registry the Windows branch writes, so only a macOS profile
    // needs the other system's binary.
    if (platform == Platform::MacOs)
        return std::unexpected(
            UninstallError{UninstallError::MdmApply{InstallError{InstallError::WrongHostOs{"macOS"}}}});
    auto application = apply_windows_policy(options, context, machine, manifest);
    if (!application) return std::unexpected(UninstallError{UninstallError::MdmApply{std::move(application.error())}});
    return mdm_outcome::Applied{platform, std::move(*application)};
}

// Registration wins when both options are set, since it returns before the template option is
// looked at. With neither set the result is an empty optional, not an error, and run records no
// schedule step.
std::expected<std::optional<ScheduleOutcome>, UninstallError> schedule_step(const InstallOptions& options,
                                                                            const context::OstrelContext& context,
                                                                            const fs::path& binary) {
    if (options.apply_schedule) {
        auto applied =
            register_sync_task(context.scheduled_tasks(), Platform::Linux, binary, context.environment());
        if (!applied) return std::unexpected(std::move(applied.error()));
        return ScheduleOutcome{std::move(*applied)};
    }
    if (!options.emit_schedule_template) return std::nullopt;
    auto written = emit_schedule_template(*options.emit_schedule_template, binary);
    if (!written) return std::unexpected(std::move(written.error()));
    return ScheduleOutcome{std::move(*written)};
}

io::Error metadata_unresolvable() { return io::other("ostrel metadata dir unresolvable"); }

// Folders that already exist are no error, so a rerun passes straight through. The org-plugins
// folder comes first; the caller records its Directory step only when both folders are there, and
// gets the metadata path back.
std::expected<fs::path, io::Error> create_folders(const fs::path& org_plugins, const platform::Environment& env) {
    std::error_code ec;
    fs::create_directories(org_plugins, ec);
    if (ec) return std::unexpected(io::os_error(ec.value()));
    const auto metadata = basedirs::metadata_dir(env);
    if (!metadata) return std::unexpected(metadata_unresolvable());
    fs::create_directories(*metadata, ec);
    if (ec) return std::unexpected(io::os_error(ec.value()));
    return *metadata;
}

}  // namespace

// The scheme decides before the host does: https passes with any host, http needs a loopback one.
// So http to localhost passes, while http to another machine and ftp to localhost are both
// InsecureGateway.
std::expected<void, InstallError> check_gateway_url(const std::string& url) {
    const auto parsed = web_url::parse(url);
    if (!parsed) return std::unexpected(InstallError{InstallError::GatewayUrl{parsed.error()}});
    if (parsed->scheme() == "https") return {};
    if (parsed->scheme() == "http" && web_url::is_loopback_host(*parsed)) return {};
    return std::unexpected(InstallError{InstallError::InsecureGateway{url}});
}

std::expected<std::vector<store::PolicyEntry>, InstallError> manifest_trust_values(
    const std::optional<std::string>& key, std::string_view gateway) {
    // An empty list is a valid answer: apply_windows_policy takes it to mean that the program's
    // own policy key is left alone.
    if (!key) return std::vector<store::PolicyEntry>{};
    auto record = config::trust::TrustRecord::create(gateway, *key, config::trust::PinSource::Policy);
    if (!record) return std::unexpected(InstallError{InstallError::Trust{std::move(record.error())}});
    auto text = record->serialize();
    if (!text) return std::unexpected(InstallError{InstallError::Trust{std::move(text.error())}});
    return std::vector<store::PolicyEntry>{{"manifestTrust", std::move(*text)}};
}

std::expected<void, UninstallError> check_invoker(const InstallOptions& options, bool elevated,
                                                  const platform::Environment& env) {
    // Template runs and per-user runs pass without a lookup. An elevated apply needs the account
    // in provision_for_invoking_user, which runs only after the policy is written, so an unknown
    // account has to be caught here.
    if (!options.apply || !elevated) return {};
    const auto uid = platform::invoking_uid(env);
    if (uid) return {};
    return std::unexpected(UninstallError{UninstallError::MdmApply{InstallError{InstallError::Resolve{fmt::format(
        "the account to install for ({}); run `sudo {} install --apply` or pkexec from the user's own account, not "
        "from a root shell",
        uid.error().text(), brand::current().app_slug)}}}});
}

std::expected<InstallReport, UninstallError> run(const InstallOptions& options, const context::OstrelContext& context,
                                                 const Machine& machine) {
    const obs::Span span(kTarget, "install");
    const auto& env = context.environment();
    TRY(check_invoker(options, machine.elevated, env));
    const auto exe = platform::current_executable();
    if (!exe) return std::unexpected(UninstallError{UninstallError::BinaryPath{io::os_error(exe.error().value())}});
    const auto org_plugins = integration::claude_desktop::windows::org_plugins::resolve_org_plugins_dir(env);
    if (!org_plugins) return std::unexpected(UninstallError{UninstallError::OrgPluginsUnresolvable{}});

    // The errors above are returned bare because nothing has been changed yet. From here on each
    // one goes through wrap with the steps finished so far, and a step is added only once it has
    // succeeded.
    std::vector<InstallStep> completed;
    auto metadata = create_folders(org_plugins->path, env);
    if (!metadata) {
        // Permission denied under the system scope gets an error of its own, carrying the folder
        // and this executable's path. Other causes, and a denial under the per-user scope, become
        // Bootstrap.
        if (metadata.error().kind == io::ErrorKind::PermissionDenied &&
            org_plugins->scope == integration::claude_desktop::windows::org_plugins::Scope::System)
            return std::unexpected(wrap(completed, UninstallError{UninstallError::SystemOrgPluginsDenied{
                                                       org_plugins->path, exe->string(), std::move(metadata.error())}}));
        return std::unexpected(wrap(completed, UninstallError{UninstallError::Bootstrap{std::move(metadata.error())}}));
    }
    completed.emplace_back(install_step::Directory{org_plugins->path});

    // The gateway recorded is the one passed on this run, not the one in the configuration: a
    // rerun without the option records none.
    const InstallRecord record{
        .binary = exe->string(),
        .binary_version = std::string(brand::current().version),
        .installed_at = rfc3339::format(std::chrono::time_point_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now())),
        .gateway_url = options.gateway ? std::optional<std::string>(options.gateway->str()) : std::nullopt,
    };
    const auto sentinel_dir = basedirs::metadata_dir(env);
    auto sentinel = sentinel_dir ? write_install_record(*sentinel_dir, record)
                                 : std::expected<fs::path, io::Error>(std::unexpected(metadata_unresolvable()));
    if (!sentinel)
        return std::unexpected(wrap(completed, UninstallError{UninstallError::Sentinel{std::move(sentinel.error())}}));
    completed.emplace_back(install_step::Sentinel{*sentinel});

    if (options.gateway) {
        if (auto stored = config::set_gateway_url_at(options.gateway->str()); !stored)
            return std::unexpected(wrap(completed, UninstallError{UninstallError::Config{std::move(stored.error())}}));
        completed.emplace_back(install_step::GatewayConfigured{});
    }
    if (options.pubkey) {
        // Loaded after the gateway step, so that a gateway given on the same run is in the
        // configuration when the key is pinned. Without that option the key goes to whichever
        // gateway the loaded configuration resolves to.
        auto config = config::profile::load_with_default_gateway(env);
        if (!config)
            return std::unexpected(
                wrap(completed, UninstallError{UninstallError::ConfigRead{std::move(config.error())}}));
        auto gateway = config::profile::resolve_gateway(config->gateway_url);
        if (!gateway)
            return std::unexpected(
                wrap(completed, UninstallError{UninstallError::ConfigRead{std::move(gateway.error())}}));
        if (auto pinned = config::trust::pin_in_config(*gateway, *options.pubkey); !pinned)
            return std::unexpected(wrap(completed, UninstallError{UninstallError::Trust{std::move(pinned.error())}}));
        completed.emplace_back(install_step::TrustConfigured{});
    }

    auto mdm = policy_step(options, context, machine);
    if (!mdm) return std::unexpected(wrap(completed, std::move(mdm.error())));
    // The step takes a copy, because the report at the end moves the outcome out of mdm.
    completed.emplace_back(install_step::Policy{*mdm});

    auto schedule = schedule_step(options, context, *exe);
    if (!schedule) return std::unexpected(wrap(completed, std::move(schedule.error())));
    // The first star opens the expected, the second the optional inside it. An empty optional
    // means no schedule was asked for, so no step is recorded.
    if (*schedule) completed.emplace_back(install_step::Schedule{**schedule});

    return InstallReport{
        .org_plugins = *org_plugins,
        .binary = *exe,
        .metadata = *metadata,
        .schedule = std::move(*schedule),
        .mdm = std::move(*mdm),
    };
}

}  // namespace ostrel::install::apply
