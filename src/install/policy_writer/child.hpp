// The policy writer's root side: the run "__apply-policy-task <spool root>" that the writer's
// path unit starts when the inbox is not empty, and the policy store operations it shares with
// the elevated job.
//
// The run trusts nothing a request says about what may be written: the manifest must carry the
// signature of the key pinned in the machine policy for the very gateway the request names;
// the request's own values only fill the slots of the Claude Desktop policy, and are checked
// for shape first. Every request file is read through the inbox descriptor held since the spool
// was checked, without following a link, and must be one regular file owned by the user it says
// it comes from; every result is created under a fresh name through the outbox descriptor and
// renamed into place, private to that user.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/store/store.hpp"
#include "config/trust.hpp"
#include "install/elevated_job.hpp"
#include "install/error.hpp"
#include "install/policy_receipt.hpp"
#include "install/policy_writer/error.hpp"
#include "install/policy_writer/request.hpp"
#include "install/policy_writer/spool.hpp"
#include "sync/manifest.hpp"

namespace ostrel::install::policy_writer::child {

// Log target of the writer run.
inline constexpr std::string_view kTarget = "ostrel::policy_writer";
// The largest request file read.
inline constexpr std::size_t kMaxRequestBytes = 262'144;

// Writes the values under the Claude key of the machine hive (`machine`) or the user's, and
// removes the managed values the new policy no longer holds. The receipt's location is the
// key's folder.
std::expected<PolicyReceipt, config::store::StoreError> apply_registry_policy(
    config::store::PolicyStore& store, bool machine, std::span<const std::pair<std::string, std::string>> values);

// Deletes the named values from the same key and checks they are gone.
std::expected<void, config::store::StoreError> clear_registry_policy(config::store::PolicyStore& store, bool machine,
                                                                     std::span<const std::string> names);

// As apply_registry_policy, for entries already in store form and an explicit hive.
std::expected<PolicyReceipt, config::store::StoreError> apply_policy_list(
    config::store::PolicyStore& store, config::store::PolicyHive hive,
    std::span<const config::store::PolicyEntry> entries);

// The machine hive's "inferenceModels" under the Claude key; none when it has none.
std::expected<std::optional<std::string>, config::store::StoreError> read_machine_models(
    const config::store::PolicyStore& store);

// (value name, REG_SZ text) pairs of the Claude Desktop policy.
using RenderedPolicy = std::vector<std::pair<std::string, std::string>>;

// The policy a request asks for under a verified manifest: its managed MCP servers with their
// tool policies spelled out from the request's catalog, the proxy at "http://127.0.0.1:{port}",
// the request's host token, headers and organisation id, its models or else `current_models`,
// and the manifest's desktop settings. No environment variable of either side shapes it. A
// request whose slots fail check_slots is InvalidConfig "request".
std::expected<RenderedPolicy, InstallError> render_policy(const PolicyWriteRequest& request,
                                                          const sync::manifest::SignedManifest& manifest,
                                                          const std::optional<std::string>& current_models);

// Reads the request `path` names through the inbox descriptor `inbox_fd` (by its file name).
// Io "read request {path}" with "request is not a regular file" (a link, a FIFO, a folder, a
// file with more than one link or owned by another user than its requester_sid), "request
// exceeds the size limit" (more than kMaxRequestBytes), or the system's error; Io "decode
// request {path}" when it is not a request (never quoting its content); Version for a protocol
// other than 1.
std::expected<PolicyWriteRequest, PolicyWriterError> read_request(int inbox_fd, const std::filesystem::path& path);

// The manifest the request carries, when the request names the anchor's gateway (Anchor for a
// gateway that is not a base URL, else GatewayMismatch) and the envelope verifies under the
// anchor's key and reads as a supported manifest (Signature).
std::expected<sync::manifest::SignedManifest, PolicyWriterError> verify_request(
    const PolicyWriteRequest& request, const config::trust::TrustRecord& anchor);

// Writes `result` as the file `path` names, through the outbox descriptor `outbox_fd`: created
// under a fresh name without following links, owned by the user `reader_sid` names with mode
// 0600, then renamed over `path`. Io "write {path}".
std::expected<void, PolicyWriterError> write_result(int outbox_fd, const std::filesystem::path& path,
                                                    const elevated_job::ElevatedResult& result,
                                                    std::string_view reader_sid);

// The run. `args` are the words after the command; the first names the spool root, which must
// be the machine's. 0: every request found was applied (or there was none); 1: the run was
// refused (logged at ERROR: "the policy writer must run elevated", "cannot resolve writer
// root", "spool root argument does not name this computer's policy-writer root", "unsafe
// writer directories", "cannot list the writer inbox", "cannot open the writer quarantine")
// or some request failed ("policy write request failed"); 2: no argument, with the usage line
// as a WARN (stdio::warn_to_log). A request is applied only when it comes from the account
// the writer's stamp names (else NotEnrolled in its result). Every entry the run listed is
// taken out of the inbox at its end (inbox::take_out), a name that is not a request's logged
// once as the WARN "inbox entry is not a request; taken out".
int run(std::span<const std::string> args, const spool::Machine& machine = {});

}  // namespace ostrel::install::policy_writer::child
