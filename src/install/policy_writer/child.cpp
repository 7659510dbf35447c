/*
 * Runs as root and turns the request files in an inbox into machine policy. run checks its own
 * rights and directories, then takes the listed entries in name order: each request is read and
 * checked against its file's owner, a Started result is written, the requester is compared with
 * the enrolled account, and the manifest is verified against the trust anchor before values are
 * rendered and written. A final result replaces Started. The steps build on each other: rendering
 * relies on a verified manifest, and the inbox is emptied only after the last request.
 */
#include "install/policy_writer/child.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

#include <fmt/format.h>

#include "config/store/policy_apply.hpp"
#include "config/store/windows_registry_write.hpp"
#include "install/mdm/policy_mcp.hpp"
#include "install/mdm/sync.hpp"
#include "install/policy_writer/inbox.hpp"
#include "mcp_registry.hpp"
#include "obs/event.hpp"
#include "platform/user.hpp"
#include "proxy/handle.hpp"
#include "stdio.hpp"
#include "windows_acl/repair.hpp"

namespace ostrel::install::policy_writer::child {

namespace store = config::store;
namespace fs = std::filesystem;
using E = PolicyWriterError;
using elevated_job::ElevatedResult;

namespace {

constexpr std::string_view kInferenceModels = "inferenceModels";
// Also the answer to a wrong link count or a wrong owner, so the text does not tell which of these
// checks refused the file.
constexpr std::string_view kNotRegular = "request is not a regular file";
constexpr std::string_view kTooLarge = "request exceeds the size limit";
constexpr std::string_view kRequestPrefix = "request-";

store::PolicyHive hive_for(bool machine) { return machine ? store::PolicyHive::Machine : store::PolicyHive::User; }

E io_error(std::string context, io::Error source) { return E{E::Io{std::move(context), std::move(source)}}; }

// The uid a SID text names.
std::expected<uid_t, io::Error> sid_uid(std::string_view sid) {
    // The descriptor is built only to learn its owner; it is not applied to anything here.
    auto descriptor = windows_acl::repair::private_sddl(sid, false);
    if (!descriptor) return std::unexpected(descriptor.error());
    return descriptor->owner;
}

// Reads to the end of the file or until the cap is passed. A file of exactly kMaxRequestBytes is
// accepted, because the loop runs once more and sees the end; one byte more ends the loop and
// gives the error. The size is compared between chunks, so the buffer can pass the cap by at most
// one chunk.
std::expected<std::string, io::Error> read_capped(int fd) {
    std::string bytes;
    std::array<char, 16384> chunk{};
    while (bytes.size() <= kMaxRequestBytes) {
        const auto got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0) {
            // A signal interrupted the read before it got any data; this is no failure, so it is
            // tried again.
            if (errno == EINTR) continue;
            return std::unexpected(io::last_os_error());
        }
        if (got == 0) return bytes;
        bytes.append(chunk.data(), static_cast<std::size_t>(got));
    }
    return std::unexpected(io::error(io::ErrorKind::InvalidData, std::string(kTooLarge)));
}

// The prefix must match in case, the extension need not: "request-7.JSON" is a request,
// "Request-7.json" and "request-7.json.tmp" are not.
bool is_request_name(std::string_view name) {
    if (!name.starts_with(kRequestPrefix)) return false;
    const auto extension = fs::path(name).extension().string();
    // The length is compared first because std::equal is given no end for the literal. The cast is
    // needed because tolower is undefined for a negative char.
    return extension.size() == 5 && std::equal(extension.begin(), extension.end(), ".json", [](char a, char b) {
               return static_cast<char>(std::tolower(static_cast<unsigned char>(a))) == b;
           });
}

// Path equality component by component, so that a trailing "/" or a doubled one changes nothing.
bool same_path(const fs::path& a, const fs::path& b) {
    const auto parts = [](const fs::path& p) {
        std::vector<fs::path> out;
        // Iterating over "/a/b/" yields an empty last part for the trailing slash, which is
        // skipped here. "." and ".." are compared as they stand, and no link is resolved.
        for (const auto& part : p)
            if (!part.empty()) out.push_back(part);
        return out;
    };
    return parts(a) == parts(b);
}

struct Outcome {
    std::optional<PolicyReceipt> receipt;
    std::optional<E> error;
};

// Steps 3 to 6 of one request: anchor, verification, rendering, write.
std::expected<PolicyReceipt, E> apply_request(const PolicyWriteRequest& request, const spool::Machine& machine) {
    // A failed read and a missing anchor are separate errors. Without an anchor there is no key to
    // verify with, so the request is refused instead of being taken at its word.
    auto anchor = spool::read_trust_anchor(machine);
    if (!anchor) return std::unexpected(std::move(anchor.error()));
    if (!*anchor) return std::unexpected(E{E::NoAnchor{}});
    auto manifest = verify_request(request, **anchor);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    // The gateway key and the servers' headers are the asking user's tokens: theirs alone.
    auto layout = machine.policy;
    // Set on a copy, so the machine's layout stays as it was for the next request, and set before
    // the store takes the layout over.
    layout.secret_owner_sid = request.requester_sid;
    store::RegistryPolicyStore policies(std::move(layout));
    // Read before rendering because a request may leave the models out, and render_policy then
    // falls back on this list.
    auto current = read_machine_models(policies);
    if (!current) return std::unexpected(E{E::Store{std::move(current.error())}});
    auto rendered = render_policy(request, *manifest, *current);
    if (!rendered)
        return std::unexpected(E{E::Policy{std::make_shared<const InstallError>(std::move(rendered.error()))}});
    std::vector<store::PolicyEntry> entries;
    for (auto& [name, text] : *rendered) entries.push_back(store::PolicyEntry{name, std::move(text)});
    auto receipt = apply_policy_list(policies, store::PolicyHive::Machine, entries);
    if (!receipt) return std::unexpected(E{E::Store{std::move(receipt.error())}});
    // The receipt holds value names and a location but no value texts, which keeps the user's
    // tokens out of the log.
    LOG_INFO(kTarget, "machine policy written from a verified manifest", {"job", request.job_id},
             {"servers", manifest->managed_mcp_servers.size()}, {"receipt", receipt_debug(*receipt)});
    return std::move(*receipt);
}

// The account install --apply enrolled, from the stamp beside the writer's executable (read
// through `bin_fd`, root's file only); none when the stamp names none.
using Enrolled = std::expected<std::optional<uid_t>, E>;
Enrolled read_enrolled(int bin_fd) {
    const auto failed = [](io::Error cause) { return std::unexpected(io_error("read writer stamp", std::move(cause))); };
    // Opened relative to the directory's descriptor, and O_NOFOLLOW refuses a symbolic link in
    // place of the file.
    const platform::Fd fd(::openat(bin_fd, "writer.json", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return failed(io::last_os_error());
    const auto st = platform::stat_fd(fd.get());
    if (!st) return failed(st.error());
    // Checked on the open descriptor and not by name, so the file that passes is the one that is
    // read.
    if (!S_ISREG(st->st_mode) || st->st_uid != 0)
        return failed(io::error(io::ErrorKind::PermissionDenied, "the stamp is not a file of root's"));
    const auto bytes = read_capped(fd.get());
    if (!bytes) return failed(bytes.error());
    auto stamp = json::read_text<WriterStamp>(*bytes);
    if (!stamp) return failed(io::error(io::ErrorKind::InvalidData, stamp.error().text()));
    // No account in the stamp is not an error here, but check_enrolled then finds nobody to match
    // and refuses the request.
    if (!stamp->user_sid) return std::optional<uid_t>{};
    const auto uid = sid_uid(*stamp->user_sid);
    if (!uid) return failed(uid.error());
    return std::optional<uid_t>{*uid};
}

// Only the enrolled account may steer the machine policy: any other could point every
// account's Claude Desktop at its own proxy.
std::expected<void, E> check_enrolled(const Enrolled& enrolled, const PolicyWriteRequest& request) {
    // A stamp that could not be read refuses the request with the read error.
    if (!enrolled) return std::unexpected(enrolled.error());
    const auto requester = sid_uid(request.requester_sid);
    // The accounts are compared by uid, not by SID text. With 1000 enrolled, a SID that resolves
    // to 1000 passes; one that resolves to 1001, or does not resolve, is refused.
    if (*enrolled && requester && **enrolled == *requester) return {};
    return std::unexpected(E{E::NotEnrolled{
        request.requester_sid,
        *enrolled ? std::optional<std::string>(platform::user_sid(**enrolled)) : std::nullopt}});
}

// One request, start to end; false when it failed. The request file stays: the run takes every
// listed entry out at its end, so that a second name of the same file is still seen with its
// link count and refused too.
bool handle_request(const spool::SpoolHandles& handles, const spool::WriterLayout& layout, const fs::path& path,
                    const Enrolled& enrolled, const spool::Machine& machine) {
    // Logs the error and returns false, so that a caller can end with it.
    const auto fail = [&](const E& error) {
        LOG_ERROR(kTarget, "policy write request failed", {"request", path.string()}, {"error", error.text()});
        return false;
    };
    // Until the request is decoded there is no job id and no reader to answer, so a failure here
    // reaches the log but no result file.
    auto request = read_request(handles.inbox(), path);
    if (!request) return fail(request.error());
    const auto result_file = spool::result_path(layout, *request);
    // Both states go to the same result file, so the final one takes the place of Started.
    const auto write = [&](elevated_job::ElevatedState state) {
        return write_result(handles.outbox(), result_file,
                            ElevatedResult{elevated_job::kProtocol, request->job_id, std::move(state)},
                            request->requester_sid);
    };
    // Written before any work: if the result file cannot be placed, the request ends here with the
    // policy untouched.
    if (auto started = write(elevated_job::state::Started{}); !started) return fail(started.error());

    // TRY returns from the function it stands in. The lambda makes that return end up in
    // `applied`; directly in handle_request it would skip the Failed result below.
    auto applied = [&]() -> std::expected<PolicyReceipt, E> {
        TRY(check_enrolled(enrolled, *request));
        return apply_request(*request, machine);
    }();
    auto final_state = applied ? elevated_job::ElevatedState{elevated_job::state::Completed{
                                     {elevated_job::CompletedStep{"policy", std::string(spool::kPolicyTarget),
                                                                  {std::move(*applied)}}}}}
                               : elevated_job::ElevatedState{elevated_job::state::Failed{{}, applied.error().text()}};
    auto written = write(std::move(final_state));
    // A failed request has had its Failed result written by now. If that write failed too, both
    // errors are logged.
    if (!applied) {
        fail(applied.error());
        if (!written) fail(written.error());
        return false;
    }
    // The policy is already in place at this point, but the asker could not be told, so the
    // request still counts as failed.
    if (!written) return fail(written.error());
    return true;
}

}  // namespace

// The receipt lists the names of all entries passed in, in their order, whatever the outcome was;
// an outcome of AlreadyVerified still names them.
std::expected<PolicyReceipt, store::StoreError> apply_policy_list(store::PolicyStore& policies,
                                                                  store::PolicyHive hive,
                                                                  std::span<const store::PolicyEntry> entries) {
    auto outcome = store::policy_apply::apply_policy(policies, hive, entries);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.name);
    return PolicyReceipt{*outcome, std::move(names), policies.key_location(hive, store::PolicyKey::Claude)};
}

std::expected<PolicyReceipt, store::StoreError> apply_registry_policy(
    store::PolicyStore& policies, bool machine, std::span<const std::pair<std::string, std::string>> values) {
    std::vector<store::PolicyEntry> entries;
    for (const auto& [name, value] : values) entries.push_back(store::PolicyEntry{name, value});
    return apply_policy_list(policies, hive_for(machine), entries);
}

std::expected<void, store::StoreError> clear_registry_policy(store::PolicyStore& policies, bool machine,
                                                             std::span<const std::string> names) {
    // What the delete reports on success is dropped; callers learn only whether it failed.
    auto deleted = store::windows_registry_write::delete_policy_values(policies, hive_for(machine),
                                                                       store::PolicyKey::Claude, names);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return {};
}

std::expected<std::optional<std::string>, store::StoreError> read_machine_models(const store::PolicyStore& policies) {
    return spool::read_machine_value(policies, store::PolicyKey::Claude, kInferenceModels);
}

// Two sources meet here. The manifest supplies the servers and the desktop policy; the request
// supplies the port, token, headers, organization, tool catalog and, optionally, the models. The
// manifest must have passed verify_request, since nothing here checks a signature.
std::expected<RenderedPolicy, InstallError> render_policy(const PolicyWriteRequest& request,
                                                          const sync::manifest::SignedManifest& manifest,
                                                          const std::optional<std::string>& current_models) {
    if (auto slots = check_slots(request); !slots)
        return std::unexpected(InstallError{InstallError::InvalidConfig{"request", std::move(slots.error())}});
    std::vector<sync::manifest::ManagedMcpServer> servers;
    for (const auto& wire : manifest.managed_mcp_servers)
        servers.push_back(sync::manifest::ManagedMcpServer::from_wire(wire));
    const auto registry = mcp_registry::index_servers(servers);
    // The request contributes just a port number to this URL, not a host.
    const auto base_url = proxy::handle::LoopbackEndpoint{request.loopback_port, std::nullopt, false}.base_url();
    // The request's own model list wins. Without one, the list now on the machine is rendered
    // again, so a request that leaves it out does not reset it. The tool policies get the same
    // base URL as the gateway setting.
    mdm::policy::RenderInputs inputs{
        .models = request.models ? request.models : current_models,
        .loopback_base_url = base_url,
        .host_token = request.host_token,
        .custom_headers = request.headers,
        .egress_hosts = std::nullopt,
        .organization_uuid = request.org_uuid,
        .mcp_servers = mdm::policy_mcp::render_tool_policies(base_url, registry, request.tool_catalog),
    };
    // An environment without variables keeps those of the elevated process from shaping the
    // machine's policy.
    const platform::Environment no_variables(std::map<std::string, std::string, std::less<>>{});
    auto values = mdm::policy::render_values(inputs, manifest.desktop_policy, no_variables);
    if (!values) return std::unexpected(std::move(values.error()));
    return mdm::sync::name_text_pairs(mdm::sync::reg_sz_lines(*values));
}

// Opens the file relative to the inbox descriptor, using only the last part of `path`; the full
// path serves the messages. The checks run from cheap to costly: file type, link count and size
// before reading, then decoding, owner and version.
std::expected<PolicyWriteRequest, PolicyWriterError> read_request(int inbox_fd, const fs::path& path) {
    const auto context = fmt::format("read request {}", path.string());
    const auto refuse = [&](std::string_view why) {
        return std::unexpected(io_error(context, io::error(io::ErrorKind::InvalidInput, std::string(why))));
    };
    // O_NONBLOCK: a FIFO planted in the inbox must not hang the run.
    const platform::Fd fd(
        ::openat(inbox_fd, path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        // ELOOP is what open gives for a symbolic link under O_NOFOLLOW, so it gets the same
        // answer as other files that are not regular.
        if (errno == ELOOP) return refuse(kNotRegular);
        return std::unexpected(io_error(context, io::last_os_error()));
    }
    const auto st = platform::stat_fd(fd.get());
    if (!st) return std::unexpected(io_error(context, st.error()));
    // A link count of 2 means the file has another name somewhere, and 0 that it was deleted after
    // the open; both are refused.
    if (!S_ISREG(st->st_mode) || st->st_nlink != 1) return refuse(kNotRegular);
    if (static_cast<std::uint64_t>(st->st_size) > kMaxRequestBytes) return refuse(kTooLarge);
    // Capped again although the size was just checked, because the file can still grow between the
    // stat and the read.
    const auto bytes = read_capped(fd.get());
    if (!bytes) return std::unexpected(io_error(context, bytes.error()));

    // The reader's messages quote what they found, and a request holds a secret.
    auto request = json::read_text<PolicyWriteRequest>(*bytes);
    if (!request)
        return std::unexpected(io_error(fmt::format("decode request {}", path.string()),
                                        io::error(io::ErrorKind::InvalidData, "not a policy write request")));
    // The SID is the request's own claim and the file's owner is the evidence for it: a file owned
    // by uid 1001 that names the SID of uid 1000 is refused.
    const auto owner = sid_uid(request->requester_sid);
    if (!owner || *owner != st->st_uid) return refuse(kNotRegular);
    if (request->version != kRequestProtocol) return std::unexpected(E{E::Version{request->version}});
    return std::move(*request);
}

// Returns a manifest only when the request names the anchor's gateway and the envelope carries a
// signature by the anchor's key. The key comes from the anchor and not from the request, which
// could otherwise vouch for itself.
std::expected<sync::manifest::SignedManifest, PolicyWriterError> verify_request(
    const PolicyWriteRequest& request, const config::trust::TrustRecord& anchor) {
    // Normalized so that two spellings of one address compare equal; the anchor's gateway is
    // compared as stored, so it must already be in that form.
    auto gateway = config::trust::normalize_gateway_url(request.gateway);
    if (!gateway) return std::unexpected(E{E::Anchor{std::move(gateway.error())}});
    if (*gateway != anchor.gateway) return std::unexpected(E{E::GatewayMismatch{*gateway, anchor.gateway}});
    if (auto verified = sync::manifest::verify_signature(request.envelope, anchor.key); !verified)
        return std::unexpected(E{E::Signature{std::move(verified.error())}});
    // Parsed only after the signature holds. A payload that does not parse is reported as a
    // Signature error as well.
    auto manifest = sync::manifest::parse_payload(request.envelope);
    if (!manifest) return std::unexpected(E{E::Signature{std::move(manifest.error())}});
    return std::move(*manifest);
}

std::expected<void, PolicyWriterError> write_result(int outbox_fd, const fs::path& path, const ElevatedResult& result,
                                                    std::string_view reader_sid) {
    const auto context = fmt::format("write {}", path.string());
    const auto failed = [&](io::Error cause) { return std::unexpected(io_error(context, std::move(cause))); };
    // Resolved before anything is written, so a SID that names no account leaves no file behind.
    // The uid is passed on as the result file's owner.
    const auto owner = sid_uid(reader_sid);
    if (!owner) return failed(owner.error());
    json::Value encoded = result;
    const auto bytes = elevated_job::compact(encoded);

    if (auto placed = spool::write_file_at(outbox_fd, path.filename(), bytes, *owner); !placed)
        return failed(placed.error());
    return {};
}

// The exit code is 2 for a missing argument, 1 when the run could not start or a request failed,
// and 0 otherwise.
int run(std::span<const std::string> args, const spool::Machine& machine) {
    if (args.empty()) {
        stdio::warn_to_log("usage: __apply-policy-task <spool-root>");
        return 2;
    }
    if (platform::effective_uid() != 0) {
        LOG_ERROR(kTarget, "the policy writer must run elevated");
        return 1;
    }
    const auto layout = spool::layout(machine);
    if (!layout) {
        LOG_ERROR(kTarget, "cannot resolve writer root", {"error", layout.error().text()});
        return 1;
    }
    // The argument is only compared, never used as a path: the work below goes by the computed
    // layout, so a wrong argument cannot send a root process elsewhere.
    if (!same_path(args[0], layout->root)) {
        LOG_ERROR(kTarget, "spool root argument does not name this computer's policy-writer root", {"given", args[0]},
                  {"expected", layout->root.string()});
        return 1;
    }
    const auto handles = spool::secure_layout(*layout, false, machine);
    if (!handles) {
        LOG_ERROR(kTarget, "unsafe writer directories", {"error", handles.error().text()});
        return 1;
    }
    auto listing = platform::open_dir(handles->inbox(), ".");
    auto names = listing ? platform::list_dir(listing->get())
                         : std::expected<std::vector<std::string>, io::Error>(std::unexpected(listing.error()));
    if (!names) {
        LOG_ERROR(kTarget, "cannot list the writer inbox", {"error", names.error().text()});
        return 1;
    }
    auto quarantine = inbox::open_quarantine(handles->root());
    if (!quarantine) {
        LOG_ERROR(kTarget, "cannot open the writer quarantine", {"error", quarantine.error().text()});
        return 1;
    }
    // Leftovers of earlier runs go before this run takes out its own entries.
    inbox::empty_quarantine(quarantine->get());
    // Read once for the whole run. A failure does not end the run here but goes to each request,
    // so that the askers get a Failed result and not silence.
    const auto enrolled = read_enrolled(handles->bin());

    std::vector<std::string> sorted = *names;
    // A directory listing has no promised order. Sorting by name makes the order repeatable, which
    // matters because a later request overwrites the policy of an earlier one.
    std::sort(sorted.begin(), sorted.end());
    bool failed = false;
    for (const auto& name : sorted) {
        const auto path = layout->inbox / name;
        // An entry with another name is logged and removed below, but does not make the run fail.
        if (!is_request_name(name))
            LOG_WARN(kTarget, "inbox entry is not a request; taken out", {"entry", path.string()});
        else if (!handle_request(*handles, *layout, path, enrolled, machine))
            failed = true;
    }
    // Goes over the same list as the loop above, so a request that arrived after the listing stays
    // in the inbox for a later run. A failed removal is a warning and leaves the exit code alone.
    for (const auto& name : sorted)
        if (auto taken = inbox::take_out(handles->inbox(), quarantine->get(), name); !taken)
            LOG_WARN(kTarget, "inbox entry was not taken out", {"entry", (layout->inbox / name).string()},
                     {"error", taken.error().text()});
    return failed ? 1 : 0;
}

}  // namespace ostrel::install::policy_writer::child
