/*
 * Renders, installs, removes and probes the Claude Desktop policy, a set of named text values kept
 * in a machine or a user hive. generate_profile stages the values in a .reg file, and the two
 * install_profile methods parse that file back, put its values in place and delete it on success.
 * install tries a direct write, then the policy writer, then an approved elevated job, and goes
 * past the first only when it was refused for rights or for differing machine values. probe
 * compares the policy in force with values from the same rendering that generate_profile uses. The
 * machine's surroundings come in through DesktopServices, which each operation fetches anew.
 */
#include "integration/claude_desktop/app.hpp"

#include <cerrno>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "basedirs.hpp"
#include "config/store/windows_registry_write.hpp"
#include "fsutil/files.hpp"
#include "identifiers/text.hpp"
#include "install/apply/path_access.hpp"
#include "install/apply_error.hpp"
#include "install/elevated_job.hpp"
#include "install/elevated_job/child.hpp"
#include "install/mdm/spool_writer.hpp"
#include "install/policy_writer/child.hpp"
#include "integration/claude_desktop/windows/policy.hpp"
#include "integration/claude_desktop/windows/writer.hpp"
#include "integration/host_app/probe.hpp"
#include "json/try.hpp"
#include "obs/event.hpp"
#include "platform/user.hpp"
#include "proxy/secret.hpp"
#include "sync/provision.hpp"
#include "sysproc.hpp"

namespace ostrel::integration::claude_desktop {

namespace {

namespace fs = std::filesystem;
namespace store = config::store;
namespace job = install::elevated_job;
namespace mdm = install::mdm::sync;
using install::policy_writer::PolicyWriterError;
using Notes = std::vector<std::string>;

constexpr std::string_view kTarget = "ostrel::integration::claude_desktop";
// This text and the next reach the caller inside ApprovalNeeded as well as the log, so they are
// worded for the user.
constexpr std::string_view kNeedsApproval =
    "writing the Claude policy needs administrator approval — use Update as administrator";
constexpr std::string_view kMachineDiffers =
    "the machine policy holds other values; replacing it needs administrator approval — use Repair";

HostAppError io_error(io::Error error) { return HostAppError{HostAppError::Io{std::move(error)}}; }
HostAppError io_text(io::ErrorKind kind, std::string text) { return io_error(io::error(kind, std::move(text))); }

// The comparison class each policy name gets.
SettingClass class_of_name(std::string_view name) {
    // The class decides how profile_keys passes a value on: ApiKey turns it into a fingerprint,
    // the others leave the text as it is. A name not listed here falls through to Plain.
    if (name == windows::kApiKeyName) return SettingClass::ApiKey;
    if (name == "inferenceGatewayBaseUrl") return SettingClass::BaseUrl;
    if (name == "inferenceModels") return SettingClass::Models;
    if (name == "managedMcpServers") return SettingClass::ManagedServers;
    return SettingClass::Plain;
}

// The common source of generate_profile and profile_keys, so the values probe expects are rendered
// the same way as those written to a staged profile.
std::expected<std::vector<std::pair<std::string, std::string>>, HostAppError> policy_pairs(
    const reapply::RenderedInputs& inputs, const DesktopServices& services) {
    auto values = mdm::rendered_policy_values(inputs, services.env, services.layout);
    if (!values) return std::unexpected(io_text(io::ErrorKind::InvalidData, values.error().text()));
    return mdm::name_text_pairs(mdm::reg_sz_lines(*values));
}

// Why a user write needs someone with more rights: the store's refusal for want of rights or
// the machine policy's different values, also inside a partial write.
struct Refusal {
    // Only a view, so it must point at text that lives on, as the two constants above do.
    std::string_view reason;
    // The value names on which the machine policy disagrees; empty when the refusal was about
    // access rights.
    std::vector<std::string> differing;
};

// Follows the chain of partial failures down to its cause: a Partial whose source is a
// HiveConflict yields kMachineDiffers with the conflicting names. None means asking for approval
// is no answer to this error, and install then reports it as a plain failure.
std::optional<Refusal> refusal(const store::StoreError& error) {
    for (const auto* current = &error; current;) {
        if (current->as<store::StoreError::AccessDenied>()) return Refusal{kNeedsApproval, {}};
        if (const auto* conflict = current->as<store::StoreError::HiveConflict>())
            return Refusal{kMachineDiffers, conflict->differing};
        const auto* partial = current->as<store::StoreError::Partial>();
        // A partial error without a source ends the walk just like an error of another kind.
        current = partial ? partial->source.get() : nullptr;
    }
    return std::nullopt;
}

// After a policy write: the system-wide org-plugins folder Cowork reads. Elevated, it is
// created with the user's Modify grant and the grant checked; otherwise it must already exist.
std::expected<Notes, HostAppError> ensure_org_plugins(bool elevated, const DesktopServices& services) {
    auto target = sync::provision::system_org_plugins_target(services.env);
    if (!target) return std::unexpected(io_text(io::ErrorKind::Other, target.error()));
    const auto path = target->path.string();
    if (!elevated) {
        // The error_code overload does not throw. A lookup that fails reads as "not a directory"
        // and ends in the same NotFound message.
        std::error_code ec;
        if (fs::is_directory(target->path, ec)) return Notes{};
        return std::unexpected(io_text(io::ErrorKind::NotFound,
                                       fmt::format("{} is not provisioned; run install --apply as root (sudo or pkexec)", path)));
    }
    // Run through sudo or pkexec, the folder is for the user who asked, not for root; the
    // Modify check below asks about that same user.
    auto grant_user = target->grant_user;
    if (const auto invoking = platform::invoking_uid(services.env)) grant_user = platform::user_sid(*invoking);
    const job::child::Requester requester{grant_user, {}, target->path};
    if (auto provisioned = job::child::provision_org_plugins(job::OrgPluginsJob{path, grant_user}, requester);
        !provisioned)
        return std::unexpected(io_error(provisioned.error().to_io_error()));
    // There are three endings: access confirmed gives no notes, a definite denial is an error, and
    // a check that could not run still counts as success, with a note for the user, because the
    // folder itself has been provisioned.
    auto access = install::apply::check_path_access(target->path, services.env);
    if (access) return Notes{};
    if (access.error().kind == io::ErrorKind::PermissionDenied) return std::unexpected(io_error(std::move(access.error())));
    LOG_WARN(kTarget, "org-plugins provisioned; Modify verification could not run", {"error", access.error().text()},
             {"path", path});
    return Notes{fmt::format("org-plugins provisioned at {} but the Modify check could not run ({}); run `doctor` to "
                             "confirm the grant",
                             path, access.error().text())};
}

// The policy writer's request for the staged values, each failure in the writer's terms.
std::expected<mdm::DesktopWriterRequest, PolicyWriterError> writer_request(const windows::writer::RegValues& values,
                                                                           const DesktopServices& services) {
    using E = PolicyWriterError;
    // Two layers are told apart here: an error means the envelope could not be read, while an
    // empty optional means none has been kept, which syncing once can cure.
    auto envelope = mdm::read_manifest_envelope(services.env);
    if (!envelope)
        return std::unexpected(E{E::Io{"read the last verified manifest envelope", std::move(envelope.error())}});
    if (!*envelope)
        return std::unexpected(E{E::Unavailable{"no verified manifest envelope has been kept yet; sync once first"}});
    auto catalog = mdm::load_tool_catalog(services.env);
    if (!catalog) return std::unexpected(E{E::Io{"read the tool catalog", std::move(catalog.error())}});
    auto sid = sysproc::current_user_sid();
    // An empty text is how a failed account lookup shows itself, so it is turned into an error
    // before the request is built.
    if (sid.empty())
        return std::unexpected(
            E{E::Io{"resolve the requesting account", io::error(io::ErrorKind::NotFound, "no account")}});
    // Port, secret, headers, models and organization are all taken from the staged values and not
    // rendered afresh, so the writer is asked for what the file being installed says.
    auto endpoint = windows::writer::staged_profile_endpoint(values);
    if (!endpoint)
        return std::unexpected(E{E::Io{"read the proxy from the staged profile",
                                       io::error(io::ErrorKind::InvalidData, std::move(endpoint.error()))}});
    auto read_back = mdm::custom_headers_from_profile(values);
    if (!read_back) return std::unexpected(std::move(read_back.error()));
    return mdm::DesktopWriterRequest{
        .requester_sid = std::move(sid),
        .gateway = (*envelope)->gateway.str(),
        .envelope = std::move((*envelope)->envelope),
        .endpoint = proxy::handle::LoopbackEndpoint{.port = endpoint->port, .secret = std::move(endpoint->api_key)},
        .headers = std::move(read_back->custom_headers),
        .models = std::move(read_back->models),
        .organization_uuid = std::move(read_back->organization_uuid),
        .tool_catalog = std::move(*catalog),
    };
}

// The elevated job's failure as the adapter reports it.
HostAppError job_error(const job::ElevatedJobError& error) {
    // A declined approval gets its own error so that callers can tell a user's "no" from a
    // failure. A helper that could not be launched is reported without text, other helper failures
    // with theirs, and whatever remains becomes an Install error.
    if (std::holds_alternative<job::ElevationDeclined>(error.value)) return HostAppError{HostAppError::ApprovalDeclined{}};
    if (const auto* failed = std::get_if<job::ElevatedError>(&error.value)) {
        if (std::holds_alternative<job::ElevatedError::LaunchFailed>(failed->value))
            return HostAppError{HostAppError::ElevatedHelper{}};
        return HostAppError{HostAppError::ElevatedHelper{failed->text()}};
    }
    return HostAppError{HostAppError::Install{error.text()}};
}

std::string joined(std::span<const std::string> names) { return fmt::format("{}", fmt::join(names, ", ")); }

}  // namespace

// Without LOCALAPPDATA the list of candidate paths stays empty, and only the names are left to
// find the app by.
app_launch::AppDescriptor app_descriptor(const platform::Environment& env) {
    app_launch::AppDescriptor descriptor{"Claude", "Claude", {}, "claude"};
    if (const auto local = env.get("LOCALAPPDATA")) {
        const std::filesystem::path base(*local);
        descriptor.executable_candidates = {base / "Microsoft" / "WindowsApps" / "Claude.exe",
                                            base / "AnthropicClaude" / "Claude.exe"};
    }
    return descriptor;
}

InstalledState app_installed(const AppLookup& lookup) {
    return app_launch::app_installed_state(lookup, app_descriptor(lookup.env()));
}

DesktopServices DesktopServices::machine() {
    // Static because DesktopServices stores just a pointer to it; a local object would be gone as
    // soon as this function returned.
    static const mdm::SpoolPolicyWriter spool;
    platform::Environment env;
    // Must come before the environment is moved into the result below.
    auto layout = store::default_layout(env);
    return DesktopServices{
        .env = std::move(env),
        .layout = std::move(layout),
        .elevated = [] { return sysproc::is_elevated(); },
        .launcher = []() -> std::unique_ptr<platform::ElevatedLauncher> {
            return std::make_unique<platform::PkexecLauncher>();
        },
        .writer = &spool,
    };
}

// The API key is replaced by its fingerprint, so the list handed to probe does not carry the
// secret itself. It is trimmed first, so a key with a trailing newline gives the same fingerprint
// as the bare key.
std::expected<std::vector<ExpectedSetting>, HostAppError> ClaudeDesktopApp::profile_keys(
    const reapply::RenderedInputs& inputs) const {
    const auto pairs = TRY(policy_pairs(inputs, services()));
    std::vector<ExpectedSetting> expected;
    for (const auto& [name, value] : pairs) {
        const auto cls = class_of_name(name);
        expected.push_back(ExpectedSetting{
            name, cls == SettingClass::ApiKey ? proxy::secret::fingerprint(identifiers::trim_unicode(value)) : value,
            cls});
    }
    return expected;
}

InstalledState ClaudeDesktopApp::app_installed(const AppLookup& lookup) const {
    // The namespace is spelled out because the plain name would find this member and call itself
    // without end.
    return claude_desktop::app_installed(lookup);
}

std::expected<GeneratedProfile, HostAppError> ClaudeDesktopApp::generate_profile(
    const reapply::RenderedInputs& inputs) const {
    const auto services = this->services();
    // The two ids go only into the returned GeneratedProfile; neither the rendering nor the file
    // write is given them.
    auto [payload_uuid, profile_uuid] = new_profile_uuids();
    // Rendering comes before the file write, so a failure up to that point leaves no staged file
    // behind.
    const auto pairs = TRY(policy_pairs(inputs, services));
    auto text = windows::writer::render_reg_profile(services.elevated(), pairs);
    if (!text) return std::unexpected(io_text(io::ErrorKind::InvalidData, std::move(text.error())));
    auto path = write_profile_file(kClaudeDesktopProfilePrefix, ".reg", *text, services.env);
    if (!path) return std::unexpected(io_error(std::move(path.error())));
    return GeneratedProfile{path->string(), text->size(), std::move(payload_uuid), std::move(profile_uuid)};
}

namespace {

// The staged profile holds the host token: it goes once its values are in place, as every
// host's staged file does.
std::expected<std::vector<std::string>, HostAppError> drop_staged(const fs::path& profile,
                                                                 std::expected<std::vector<std::string>, HostAppError> installed) {
    // A failed install keeps the staged file, so the same path can be used again, for example with
    // install_profile after the unattended call returned ApprovalNeeded.
    if (!installed) return installed;
    // A removal that fails turns the result into an error although the policy is already in place,
    // because the token would otherwise stay on disk unnoticed.
    if (auto removed = fsutil::remove_file_if_exists(profile); !removed)
        return std::unexpected(HostAppError{HostAppError::Io{std::move(removed).error()}});
    return installed;
}

}  // namespace

std::expected<std::vector<std::string>, HostAppError> ClaudeDesktopApp::install_profile(
    const std::filesystem::path& profile) const {
    return drop_staged(profile, install(profile, false));
}

// Differs from install_profile only in its last resort: where that one asks for administrator
// approval, this one returns ApprovalNeeded.
std::expected<std::vector<std::string>, HostAppError> ClaudeDesktopApp::install_profile_unattended(
    const std::filesystem::path& profile) const {
    return drop_staged(profile, install(profile, true));
}

// Returns notes for the user, empty when there is nothing to add. The file is not deleted here:
// the elevated job still reads it by path, so drop_staged removes it only after this has returned.
std::expected<std::vector<std::string>, HostAppError> ClaudeDesktopApp::install(const fs::path& profile,
                                                                                bool unattended) const {
    const auto services = this->services();
    // Asked once and kept, so the write, the folder check and the choice of fallback all go by the
    // same answer.
    const bool elevated = services.elevated();
    const auto path = profile.string();
    LOG_INFO(kTarget, "installing Claude Desktop profile", {"path", path}, {"elevated", elevated});

    auto text = fsutil::read_to_string_if_exists(profile);
    if (!text) return std::unexpected(io_error(std::move(text.error())));
    // An empty optional means the file is missing, which install reports as an error: without a
    // staged profile there is nothing to put in place.
    if (!*text) return std::unexpected(io_error(io::os_error(ENOENT)));
    auto values = windows::writer::parse_reg_profile(**text);
    if (!values) return std::unexpected(io_text(io::ErrorKind::InvalidData, values.error().message()));
    // A profile that parses but names no values is refused, since going on would report success
    // without having set a policy.
    if (values->empty())
        return std::unexpected(io_error(install::ApplyError{install::ApplyError::NoPolicyValues{}}.to_io_error()));
    // The profile sits in a user folder: only the names the program owns are ever written.
    const auto owned = windows::owned_policy_names();
    std::vector<std::string> names;
    for (const auto& [name, value] : *values) {
        // binary_search needs `owned` in sorted order. One name outside it rejects the whole
        // profile, and as this loop runs before the first write, nothing has been changed by then.
        if (!std::ranges::binary_search(owned, name))
            return std::unexpected(io_text(io::ErrorKind::InvalidData,
                                           fmt::format("staged registry profile names a value the program does not "
                                                       "own: {}",
                                                       name)));
        names.push_back(name);
    }
    // The count and the names are logged but not the values, because the API key can be among
    // them.
    LOG_INFO(kTarget, "parsed staged registry profile", {"path", path}, {"parsed_values", values->size()},
             {"names", joined(names)});

    store::RegistryPolicyStore policies(services.layout);
    auto written = install::policy_writer::child::apply_registry_policy(policies, elevated, *values);
    // Stays empty unless the write was refused. Success and errors of other kinds return from
    // inside the branches, so the code after them runs only for a refusal.
    Refusal refused;
    if (written) {
        // A success without a write: the machine policy already says the same, so the user copy is
        // not needed.
        if (std::holds_alternative<store::SatisfiedByMachine>(written->outcome))
            LOG_INFO(kTarget, "the machine policy folder already holds this policy; per-user copy not written");
        else
            LOG_INFO(kTarget, "policy written and read back",
                     {"hive", store::hive_label(elevated ? store::PolicyHive::Machine : store::PolicyHive::User)});
        // The policy alone is not enough. If the folder is missing or cannot be provisioned, the
        // install fails here with the values already written, and drop_staged keeps the file.
        auto notes = TRY(ensure_org_plugins(elevated, services));
        LOG_INFO(kTarget, "Claude Desktop profile installed", {"value_count", values->size()});
        return notes;
    } else if (auto why = elevated ? std::nullopt : refusal(written.error())) {
        // Reached only without elevation. An elevated process has nobody with more rights to turn
        // to, so its refusals end in the error branch below.
        refused = std::move(*why);
    } else {
        LOG_ERROR(kTarget, "managed Claude policy write failed", {"error", written.error().text()}, {"path", path});
        return std::unexpected(io_text(io::ErrorKind::Other, written.error().text()));
    }

    // The policy writer serves a verified request without asking anyone.
    const auto probed = services.writer ? services.writer->probe() : mdm::WriterProbe{};
    std::optional<std::string> writer_failure;
    if (probed.state == mdm::WriterProbe::State::Unavailable) {
        writer_failure = PolicyWriterError{PolicyWriterError::Unavailable{probed.reason}}.text();
    } else if (probed.state == mdm::WriterProbe::State::Available) {
        // Failures are reduced to text here because none of them is final: the text is logged and
        // the approval route is tried next.
        auto through_writer = [&]() -> std::expected<Notes, std::string> {
            auto request = writer_request(*values, services);
            if (!request) return std::unexpected(request.error().text());
            if (auto receipts = services.writer->request_write(*request); !receipts)
                return std::unexpected(receipts.error().text());
            // Passes false because this process is still not elevated, so the folder must already
            // exist by the time the writer has answered.
            auto notes = ensure_org_plugins(false, services);
            if (!notes) return std::unexpected(notes.error().text());
            return std::move(*notes);
        }();
        if (through_writer) {
            LOG_INFO(kTarget, "Claude Desktop profile installed through the elevated policy writer",
                     {"value_count", values->size()});
            return std::move(*through_writer);
        }
        writer_failure = std::move(through_writer.error());
    }
    if (writer_failure)
        LOG_WARN(kTarget, "the elevated policy writer did not apply the profile; asking for approval", {"path", path},
                 {"error", *writer_failure});

    const auto differing = joined(refused.differing);
    // Stands after the policy writer's attempt, so an unattended repair can still succeed through
    // the writer and gives up only where someone would have to be asked.
    if (unattended) {
        LOG_WARN(kTarget, "an unattended repair cannot elevate", {"path", path}, {"differing", differing},
                 {"reason", refused.reason});
        return std::unexpected(HostAppError{HostAppError::ApprovalNeeded{std::string(refused.reason)}});
    }
    LOG_WARN(kTarget, "requesting administrator approval", {"path", path}, {"differing", differing},
             {"reason", refused.reason});
    // The folder target and the staging folder are settled before the launcher runs, so a failure
    // in either shows up without bothering the user for approval.
    auto target = sync::provision::system_org_plugins_target(services.env);
    if (!target) return std::unexpected(io_text(io::ErrorKind::Other, target.error()));
    const auto work = basedirs::staging_dir(services.env);
    if (!work) return std::unexpected(io_text(io::ErrorKind::NotFound, "no staging folder is resolvable"));
    if (auto made = fsutil::create_private_dir_all(*work); !made) return std::unexpected(io_error(std::move(made.error())));
    job::ElevatedJob request;
    // The job is given the path of the staged file and not its values, so the file has to stay in
    // place until the run is over.
    request.reg_path = path;
    request.org_plugins = job::OrgPluginsJob{target->path.string(), target->grant_user};
    const auto launcher = services.launcher();
    auto steps = job::run(*work, request, target->grant_user, *launcher, services.env);
    if (!steps) return std::unexpected(job_error(steps.error()));
    // A run that ends without error is not proof enough. Its steps must also hold a "policy"
    // receipt for this path, or the install counts as failed and the staged file stays.
    if (auto receipt = job::require_receipt_entry(*steps, "policy", path); !receipt)
        return std::unexpected(HostAppError{HostAppError::ElevatedHelper{receipt.error().text()}});
    LOG_INFO(kTarget, "Claude Desktop profile installed through an elevated write", {"path", path});
    return Notes{};
}

std::expected<RemovalOutcome, HostAppError> ClaudeDesktopApp::remove_profile() const {
    const auto services = this->services();
    const bool elevated = services.elevated();
    // Removal goes by the full list of owned names and not by some profile, so values left from an
    // earlier profile with other settings go too.
    const auto names = windows::owned_policy_names();
    store::RegistryPolicyStore policies(services.layout);
    // Only one hive is cleared per call: the machine's when elevated, otherwise the user's. An
    // elevated removal does not touch or look at the user's copy.
    const auto hive = elevated ? store::PolicyHive::Machine : store::PolicyHive::User;
    auto removed = store::windows_registry_write::delete_policy_values(policies, hive, store::PolicyKey::Claude, names);
    if (!removed) return std::unexpected(io_text(io::ErrorKind::Other, removed.error().text()));
    // Without elevation the machine hive is only read. If it still holds, say, inferenceModels,
    // the result is LeftForUser naming that value, even when user values were deleted a moment
    // ago.
    if (!elevated) {
        auto left = policies.read_values(store::PolicyHive::Machine, store::PolicyKey::Claude, names);
        if (!left) return std::unexpected(io_text(io::ErrorKind::Other, left.error().text()));
        if (!left->empty()) {
            std::vector<std::string> remaining;
            for (const auto& entry : *left) remaining.push_back(entry.first);
            return RemovalOutcome{RemovalOutcome::LeftForUser{fmt::format(
                "{} still holds {}; run `uninstall` as root (sudo or pkexec) to remove the machine policy",
                store::key_location(services.layout, store::PolicyHive::Machine, store::kClaudePolicyKey),
                joined(remaining))}};
        }
    }
    // Here `removed` is the number of values deleted. For an unelevated caller, zero also means
    // that the machine hive was found empty of owned names.
    if (*removed == 0) return RemovalOutcome{RemovalOutcome::NothingPresent{}};
    return RemovalOutcome{RemovalOutcome::Removed{store::key_location(services.layout, hive, store::kClaudePolicyKey)}};
}

// Has no error result of its own: what goes wrong lands in the snapshot, as the probe error, an
// unknown state or the reason there are no expected values.
HostAppSnapshot ClaudeDesktopApp::probe(const ProfileFacts& facts) const {
    const auto services = this->services();
    HostAppSnapshot snapshot;
    snapshot.host_id = HostKind::ClaudeDesktop;
    snapshot.display_name = "Claude Desktop";

    // The empty error is only a starting value; each branch below replaces it with the expected
    // settings or with the text saying why there are none.
    std::expected<std::vector<ExpectedSetting>, std::string> expected = std::unexpected(std::string());
    if (!facts.inputs) {
        expected = std::unexpected(facts.inputs.error().text());
    } else if (auto keys = profile_keys(reapply::render_inputs_for(*facts.inputs, HostKind::ClaudeDesktop))) {
        expected = std::move(*keys);
    } else {
        expected = std::unexpected(keys.error().text());
    }
    // The policy is read even when no expected settings could be worked out, so the snapshot can
    // still show what is in force.
    const auto names = windows::owned_policy_names(expected ? std::span<const ExpectedSetting>(*expected)
                                                            : std::span<const ExpectedSetting>());
    const store::RegistryPolicyStore policies(services.layout);
    const auto policy = windows::read_policy_snapshot(policies, names);
    const ActualSettings actual(policy.values.begin(), policy.values.end());
    snapshot.profile_state = profile_state(policy.values.size(), actual, expected, policy.error);
    snapshot.profile_source = policy.source;
    snapshot.profile_keys.assign(policy.display.begin(), policy.display.end());
    snapshot.probe_error = policy.error;

    if (auto processes = sysproc::list_processes()) {
        auto found = sysproc::desktop_app_process_filter(*processes);
        // The sort brings equal names together, which unique needs; an app running as several
        // processes of one name is then listed once.
        std::ranges::sort(found);
        found.erase(std::unique(found.begin(), found.end()), found.end());
        snapshot.host_running = found.empty() ? HostRunning::NotRunning : HostRunning::Running;
        snapshot.host_processes = std::move(found);
    } else {
        snapshot.host_running = HostRunning::Unknown;
        // An error from reading the policy takes precedence; the process listing's error is used
        // only when that place is free.
        if (!snapshot.probe_error) snapshot.probe_error = processes.error().text();
    }
    snapshot.app_installed = facts.lookup ? app_installed(*facts.lookup) : InstalledState::Unknown;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // A clock set before 1970 gives a negative count, which is stored as 0. Cast directly, -5
    // would become 18446744073709551611.
    snapshot.probed_at_unix = now > 0 ? static_cast<std::uint64_t>(now) : 0;
    // The policy in force sits in the machine policy folder.
    const auto machine_root = services.layout.machine_root.string() + "/";
    // The slash added to the root keeps a sibling folder from matching: with root "/a/policy", a
    // source under "/a/policy-old/" does not count. Approval is needed only when the policy comes
    // from the machine folder, this process is not elevated and no writer is available to do the
    // work.
    snapshot.update_needs_approval = policy.source && policy.source->starts_with(machine_root) &&
                                     !services.elevated() &&
                                     !facts.writer_available;
    return snapshot;
}

std::expected<void, HostAppError> ClaudeDesktopApp::open_app() const {
    const auto services = this->services();
    if (auto launched = app_launch::launch_app(app_descriptor(services.env), services.env); !launched)
        return std::unexpected(io_error(std::move(launched.error())));
    return {};
}

std::expected<void, HostAppError> ClaudeDesktopApp::quit_app() const {
    return std::unexpected(io_text(io::ErrorKind::Other, "quitting the app from the ostrel is supported on macOS only."));
}

}  // namespace ostrel::integration::claude_desktop
