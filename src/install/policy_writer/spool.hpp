// The policy writer's spool: a root-owned folder where a user drops a signed request to have
// the Claude Desktop machine policy written without an approval prompt, and where the writer,
// a root service started by a systemd path unit when the inbox is not empty, answers.
//
// Layout under the machine data folder (/var/lib):
//     <brand dir>/policy-writer/          root            root:root 0755
//         bin/                            bin             root:root 0755
//             <app slug>                  exe             root:root 0755 (the writer's own copy)
//             writer.json                 the stamp       root:root 0644
//         inbox/                          inbox           root:root 1733 (anyone may drop a file)
//         outbox/                         outbox          root:root 1733 (results, each private to its user)
//         quarantine/                     the writer's    root:root 0700 (folders taken out of the inbox)
// No folder or file of the spool may carry ACL entries. Users can create files in the inbox and
// open or delete their own results in the outbox by name; they can list neither.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brand.hpp"
#include "config/store/store.hpp"
#include "config/trust.hpp"
#include "install/elevated_job.hpp"
#include "install/policy_writer/error.hpp"
#include "install/policy_writer/request.hpp"
#include "io/error.hpp"
#include "platform/environment.hpp"
#include "platform/owner_only.hpp"

namespace ostrel::install::policy_writer::spool {

// The hidden command the writer's service runs: "__apply-policy-task <spool root>".
inline constexpr std::string_view kWriterCommand = "__apply-policy-task";
// The one step a writer result names.
inline constexpr std::string_view kPolicyTarget = "SOFTWARE\\Policies\\Claude in the machine policy folder";

// Where the machine's parts live; tests point every one of them into a temporary tree.
struct Machine {
    std::filesystem::path data_root = "/var/lib";         // the machine data folder
    std::filesystem::path unit_dir = "/etc/systemd/system";  // the system unit folder
    config::store::StoreLayout policy = config::store::default_layout();  // its machine hive counts
    platform::Environment env = {};                        // PATH, for systemctl
};

// The machine's parts, each folder movable by "<PREFIX>_MACHINE_DATA_DIR" and
// "<PREFIX>_SYSTEM_UNIT_DIR" (absolute) so that a run as root under test keeps off /var and /etc.
Machine machine_from_env(const platform::Environment& env = {});

struct WriterLayout {
    std::filesystem::path root;
    std::filesystem::path bin;
    std::filesystem::path exe;
    std::filesystem::path inbox;
    std::filesystem::path outbox;

    // "{data root}/{brand dir}/policy-writer" and the rest below it.
    static WriterLayout under(const std::filesystem::path& data_root, const brand::Brand& brand = brand::current());
    std::filesystem::path stamp() const { return bin / "writer.json"; }
    friend bool operator==(const WriterLayout&, const WriterLayout&) = default;
};

// The machine layout; a data root that is not absolute is Io "resolve machine ProgramData".
std::expected<WriterLayout, PolicyWriterError> layout(const Machine& machine = {});

// "inbox/request-{job id}.json" and "outbox/result-{job id}.json".
std::filesystem::path request_path(const WriterLayout& layout, const PolicyWriteRequest& request);
std::filesystem::path result_path(const WriterLayout& layout, const PolicyWriteRequest& request);
std::string request_file_name(std::string_view job_id);
std::string result_file_name(std::string_view job_id);

// The handles secure_layout keeps: O_PATH descriptors on the machine data folder, the brand
// folder, root, bin, inbox and outbox, in that order.
struct SpoolHandles {
    std::vector<platform::Fd> fds;
    int root() const { return fds[2].get(); }
    int bin() const { return fds[3].get(); }
    int inbox() const { return fds[4].get(); }
    int outbox() const { return fds[5].get(); }
};

// Checks the spool, folder by folder from the machine data folder down, with `create` first
// creating each missing folder and setting its mode and clearing its ACL entries. Each must be a
// folder reached without a link and owned by root (install::apply::require_machine_owner's
// texts); the brand folder, root and bin must be 0755, inbox and outbox 1733, none with ACL
// entries, else "{path}: DACL did not match the expected protected descriptor". A layout other
// than the machine's fails with "writer layout does not use machine ProgramData". The first
// failure ends the check.
std::expected<SpoolHandles, io::Error> secure_layout(const WriterLayout& layout, bool create,
                                                     const Machine& machine = {});

// The same check for a file of the spool: a regular root-owned file without a link, ACL
// entries or another mode than `mode`.
std::expected<void, io::Error> check_spool_file(const std::filesystem::path& path, mode_t mode);

// The pinned manifest key: the machine hive's "manifestTrust" under the program's own policy
// key, source "policy"; none when the value is missing. Store or Anchor errors.
std::expected<std::optional<config::trust::TrustRecord>, PolicyWriterError> read_trust_anchor(
    const Machine& machine = {});

// Puts `bytes` in the folder `dir_fd` holds as `name`, owned by `owner` with `mode` (handing
// the file to another user needs root): written whole under a fresh name created without
// following links, flushed, then renamed over whatever is at `name`, a link included, so that a
// link planted there is replaced, never written through. Nothing is read back through the name
// afterwards: in the spool the other side may already have taken the file.
std::expected<void, io::Error> write_file_at(int dir_fd, const std::filesystem::path& name, std::string_view bytes,
                                             uid_t owner, mode_t mode = 0600);

// One value of the machine hive; none when it is missing.
std::expected<std::optional<std::string>, config::store::StoreError> read_machine_value(
    const config::store::PolicyStore& store, config::store::PolicyKey key, std::string_view name);

// The steps a writer result must name: one "policy" step on kPolicyTarget.
std::vector<elevated_job::CompletedStep> expected_writer_steps();

// The managed names a rendering that leaves them out expects absent: "managedMcpServers".
std::vector<std::string> absent_policy_names(std::span<const std::pair<std::string, std::string>> rendered);

// Claude Desktop's host token, the request's `host_token`.
std::string desktop_host_token(std::string_view loopback_secret);

namespace availability {
struct Available {
    friend bool operator==(const Available&, const Available&) = default;
};
struct NotRegistered {
    friend bool operator==(const NotRegistered&, const NotRegistered&) = default;
};
struct Unavailable {
    std::string reason;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
};
}  // namespace availability
using WriterAvailability = std::variant<availability::Available, availability::NotRegistered, availability::Unavailable>;

// Whether a request would be served; the first failing check decides: the layout, the units
// ("task query: …" when they cannot be looked at; NotRegistered; the verify_writer_task texts),
// the spool's folders, exe and writer.json ("{path}: {error}"), the stamp ("writer stamp: …"),
// its protocol ("the installed writer ({version}) speaks request protocol {n}; this ostrel
// speaks 1 — re-run install --apply as Administrator").
WriterAvailability probe(const Machine& machine = {});

// How the requester waits; the defaults are the real ones.
struct Polling {
    std::chrono::milliseconds interval{250};
    std::chrono::milliseconds deadline{60'000};
};

// Asks the writer and waits for its answer: probes (NotRegistered, Unavailable), stages the
// request privately in the inbox (Io "encode policy write request", "stage {path}"), polls the
// result (Io "read {path}", "decode writer result"; still "started" or missing at the deadline:
// Timeout), checks it (Protocol), then confirms the machine hive holds what the request renders
// to (Unavailable "reported success but the machine policy still differs for {names}") and
// deletes the result. The path unit starts the writer: nothing here runs systemctl. Blocks; run
// it on the blocking pool. The accepted result's steps.
std::expected<std::vector<elevated_job::CompletedStep>, PolicyWriterError> request_write(
    const PolicyWriteRequest& request, const Machine& machine = {}, const Polling& polling = {});

}  // namespace ostrel::install::policy_writer::spool
