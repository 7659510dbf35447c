/*
 * Carries a signed request from a user's process to the root writer and brings the answer back,
 * with the file system as the only state between the two. On the requester's side request_write
 * runs probe, stages the file, polls for the result and then compares the machine policy with its
 * own rendering through machine_differences. secure_layout builds or checks the folder tree from
 * the top down, and probe calls it in checking mode only. The inbox functions clear out stray
 * entries: take_out deletes files or moves folders into the folder open_quarantine returns, and
 * empty_quarantine later deletes those with remove_tree_at.
 */
#include "install/policy_writer/spool.hpp"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fsutil/files.hpp"
#include "fsutil/remove.hpp"
#include "fsutil/unique_name.hpp"
#include "platform/user.hpp"
#include "install/apply/path_access.hpp"
#include "install/policy_writer/child.hpp"
#include "install/policy_writer/inbox.hpp"
#include "install/policy_writer/writer_task.hpp"
#include "obs/event.hpp"
#include "obs/fd_write.hpp"
#include "proxy/scoped_token.hpp"

namespace ostrel::install::policy_writer::spool {

namespace {

namespace fs = std::filesystem;
namespace store = config::store;
using E = PolicyWriterError;

// One text serves both a wrong mode and a stray ACL entry; secure_folder and probe put the path in
// front of it.
constexpr std::string_view kDaclMismatch = "DACL did not match the expected protected descriptor";
constexpr mode_t kPublicFolder = 0755;
constexpr mode_t kDropFolder = 01733;  // sticky: each user may remove only what it owns
constexpr mode_t kExecutable = 0755;
constexpr mode_t kStampFile = 0644;
constexpr std::string_view kManagedMcpServers = "managedMcpServers";

E io_error(std::string context, io::Error source) { return E{E::Io{std::move(context), std::move(source)}}; }

// An extended access ACL or a default ACL; a file system without ACLs has none.
std::expected<bool, io::Error> has_acl_entries(const fs::path& path) {
    // The call answers 1 for extended entries, 0 for none and -1 on failure, and looks at a link
    // itself rather than at its target.
    const int extended = ::acl_extended_file_nofollow(path.c_str());
    if (extended < 0) {
        if (errno == ENOTSUP) return false;
        return std::unexpected(io::last_os_error());
    }
    return extended == 1;
}

// Leaves only the owner, group and other entries of `mode`, and no default ACL.
std::expected<void, io::Error> clear_acl_entries(const fs::path& path, mode_t mode, bool folder) {
    // Only the nine permission bits reach the ACL: 01733 becomes rwx, -wx, -wx. The sticky bit has
    // to come from the chmod that secure_folder does beforehand.
    acl_t acl = ::acl_from_mode(mode);
    if (!acl) return std::unexpected(io::last_os_error());
    // This call follows links, so the path must already be known to be root's own entry, as it is
    // after require_machine_owner.
    const int set = ::acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl);
    ::acl_free(acl);
    if (set != 0) return std::unexpected(io::last_os_error());
    // Only folders can hold a default ACL. Left in place, it would be inherited by whatever is
    // created inside later.
    if (folder && ::acl_delete_def_file(path.c_str()) != 0) return std::unexpected(io::last_os_error());
    return {};
}

// The mode and ACL of an entry already checked to be root's and not a link.
std::expected<void, io::Error> matches_descriptor(int fd, const fs::path& path, mode_t mode) {
    const auto st = platform::stat_fd(fd);
    if (!st) return std::unexpected(st.error());
    const auto extended = has_acl_entries(path);
    if (!extended) return std::unexpected(extended.error());
    // The mask keeps the set-id and sticky bits along with the permissions and drops the file
    // type. An inbox at 0733 therefore fails against 01733, although its permissions agree. The
    // mode comes from the descriptor, the ACL answer from the path.
    if ((st->st_mode & 07777) != mode || *extended)
        return std::unexpected(io::error(io::ErrorKind::PermissionDenied, std::string(kDaclMismatch)));
    return {};
}

// Returns a descriptor on the folder once owner, mode and ACL are right. With `create` it repairs
// mode and ACL first, but never the owner: a folder of somebody else's is refused before anything
// in it is changed. The final check runs in both cases, so a repair that did not take effect is
// still reported.
std::expected<platform::Fd, io::Error> secure_folder(const fs::path& path, mode_t mode, bool create) {
    // A folder that is already there is accepted at this point, which lets an install be repeated;
    // whether it is the right kind of entry is decided by the owner check below.
    if (create && ::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        const auto cause = io::last_os_error();
        return std::unexpected(cause.with_message(fmt::format("create {}: {}", path.string(), cause.text())));
    }
    auto fd = apply::require_machine_owner(path, true);
    if (!fd) return std::unexpected(fd.error());
    if (create) {
        // Root's own folder, reached without a link: the path is as safe as the descriptor.
        if (::chmod(path.c_str(), mode) != 0) return std::unexpected(io::last_os_error());
        // mkdir is subject to the umask, hence the chmod before this: under 022 a requested 01733
        // arrives as 01711 and users could drop nothing. A default ACL on the parent can also hand
        // entries to the new folder, so they are looked for even on one just created.
        const auto extended = has_acl_entries(path);
        if (!extended) return std::unexpected(extended.error());
        if (*extended)
            if (auto cleared = clear_acl_entries(path, mode, true); !cleared) return std::unexpected(cleared.error());
    }
    if (auto matched = matches_descriptor(fd->get(), path, mode); !matched)
        return std::unexpected(matched.error().with_message(fmt::format("{}: {}", path.string(), matched.error().text())));
    return std::move(*fd);
}

// The names whose machine value is not what the rendering says.
std::expected<std::vector<std::string>, E> machine_differences(const PolicyWriteRequest& request,
                                                               const store::PolicyStore& policies) {
    // The rendering is repeated here from the signed payload and the machine's current models, so
    // the comparison does not depend on what the writer says it wrote.
    auto manifest = sync::manifest::parse_payload(request.envelope);
    if (!manifest) return std::unexpected(E{E::Signature{std::move(manifest.error())}});
    auto current = child::read_machine_models(policies);
    if (!current) return std::unexpected(E{E::Store{std::move(current.error())}});
    auto rendered = child::render_policy(request, *manifest, *current);
    if (!rendered)
        return std::unexpected(E{E::Policy{std::make_shared<const InstallError>(std::move(rendered.error()))}});
    // Names that must be missing are read together with the rendered ones, so one read covers both
    // checks.
    const auto absent = absent_policy_names(*rendered);
    std::vector<std::string> names;
    for (const auto& [name, text] : *rendered) names.push_back(name);
    names.insert(names.end(), absent.begin(), absent.end());
    auto values = policies.read_values(store::PolicyHive::Machine, store::PolicyKey::Claude, names);
    if (!values) return std::unexpected(E{E::Store{std::move(values.error())}});
    std::vector<std::string> differing;
    // A rendered name counts as differing when it is missing or its text is not identical.
    for (const auto& [name, text] : *rendered)
        if (const auto found = values->find(name); found == values->end() || found->second != text)
            differing.push_back(name);
    // Here the test is reversed: the mere presence of a value is the difference, whatever its
    // text. A leftover "managedMcpServers" is reported when the rendering has none.
    for (const auto& name : absent)
        if (values->contains(name)) differing.push_back(name);
    return differing;
}

// Puts a request into the inbox complete under its final name, never under a temporary one: the
// writer takes out whatever else it finds there, a half-written request included. An unnamed
// file is written and then linked in; a file system without unnamed files gets the temporary
// sibling.
std::expected<void, io::Error> stage_request(int inbox_fd, const fs::path& name, std::string_view bytes) {
    // O_TMPFILE creates a file without a name in the inbox's own file system, which the later link
    // needs. If the process dies before linking, the file vanishes with its last descriptor.
    const platform::Fd fd(::openat(inbox_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        // EOPNOTSUPP comes from a file system without unnamed files, EISDIR from a kernel that
        // does not know the flag and sees a folder opened for writing. Any other error, such as a
        // denied permission, is final.
        if (errno == EOPNOTSUPP || errno == EISDIR)
            return write_file_at(inbox_fd, name, bytes, platform::effective_uid());
        return std::unexpected(io::last_os_error());
    }
    // The bytes are flushed before the name exists, so whoever sees the name sees the whole
    // request.
    if (!obs::write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) return std::unexpected(io::last_os_error());
    const auto self = fmt::format("/proc/self/fd/{}", fd.get());
    // Linking through /proc needs AT_SYMLINK_FOLLOW, or the link would be made to the /proc entry
    // itself. Unlike a rename, linkat fails when the name is taken, so an existing request is not
    // replaced on this path.
    if (::linkat(AT_FDCWD, self.c_str(), inbox_fd, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return std::unexpected(io::last_os_error());
    return {};
}

}  // namespace

// Only puts paths together and touches no disk. secure_layout compares its result field by field,
// so a path changed here changes what counts as the machine's layout.
WriterLayout WriterLayout::under(const fs::path& data_root, const brand::Brand& brand) {
    const auto root = data_root / std::string(brand.brand_dir) / "policy-writer";
    const auto bin = root / "bin";
    return WriterLayout{root, bin, bin / std::string(brand.app_slug), root / "inbox", root / "outbox"};
}

// The two folders keep their defaults when the environment gives no path for them, while the
// policy layout is always worked out anew from `env`.
Machine machine_from_env(const platform::Environment& env) {
    Machine machine;
    if (auto dir = env.absolute_path(brand::env_var("MACHINE_DATA_DIR"))) machine.data_root = std::move(*dir);
    if (auto dir = env.absolute_path(brand::env_var("SYSTEM_UNIT_DIR"))) machine.unit_dir = std::move(*dir);
    machine.policy = config::store::default_layout(env);
    machine.env = env;
    return machine;
}

std::expected<WriterLayout, PolicyWriterError> layout(const Machine& machine) {
    // A relative root would make the spool depend on the current folder, and the requester and the
    // writer could then mean different places.
    if (!machine.data_root.is_absolute())
        return std::unexpected(io_error("resolve machine ProgramData",
                                        io::error(io::ErrorKind::InvalidInput, "ProgramData is not an absolute path")));
    return WriterLayout::under(machine.data_root);
}

// The id goes in unchanged, so its form must be settled before: a slash in it would lead
// request_path and result_path out of their folders.
std::string request_file_name(std::string_view job_id) { return fmt::format("request-{}.json", job_id); }
std::string result_file_name(std::string_view job_id) { return fmt::format("result-{}.json", job_id); }

fs::path request_path(const WriterLayout& layout, const PolicyWriteRequest& request) {
    return layout.inbox / request_file_name(request.job_id);
}

fs::path result_path(const WriterLayout& layout, const PolicyWriteRequest& request) {
    return layout.outbox / result_file_name(request.job_id);
}

std::expected<SpoolHandles, io::Error> secure_layout(const WriterLayout& given, bool create, const Machine& machine) {
    const auto expected = layout(machine);
    // The caller's layout must equal the one derived from `machine` in all its paths, so no folder
    // elsewhere is ever created or given a new mode.
    if (!expected || *expected != given)
        return std::unexpected(io::error(io::ErrorKind::InvalidInput, "writer layout does not use machine ProgramData"));
    const auto brand_dir = given.root.parent_path();
    if (brand_dir.empty() || brand_dir == given.root)
        return std::unexpected(io::error(io::ErrorKind::InvalidInput, "missing brand directory"));

    SpoolHandles handles;
    // The data folder belongs to the system: only its owner and kind are checked, and it is
    // neither created nor changed, even with `create`.
    auto data = apply::require_machine_owner(machine.data_root, true);
    if (!data) return std::unexpected(data.error());
    handles.fds.push_back(std::move(*data));
    // The order matters twice. Each parent is checked or made before its child, and SpoolHandles
    // finds its descriptors by position: data folder 0, brand folder 1, root 2, bin 3, inbox 4,
    // outbox 5. A folder inserted here shifts those indexes.
    const std::array<std::pair<const fs::path*, mode_t>, 5> folders{{{&brand_dir, kPublicFolder},
                                                                     {&given.root, kPublicFolder},
                                                                     {&given.bin, kPublicFolder},
                                                                     {&given.inbox, kDropFolder},
                                                                     {&given.outbox, kDropFolder}}};
    for (const auto& [path, mode] : folders) {
        auto fd = secure_folder(*path, mode, create);
        if (!fd) return std::unexpected(fd.error());
        handles.fds.push_back(std::move(*fd));
    }
    return handles;
}

// Every step after the creation works on the descriptor or relative to `dir_fd`, so moving the
// folder or swapping an entry cannot redirect the write. On failure the temporary file is removed
// and whatever stood at `name` stays as it was.
std::expected<void, io::Error> write_file_at(int dir_fd, const fs::path& name, std::string_view bytes, uid_t owner,
                                             mode_t mode) {
    auto made = fsutil::create_with_unique_name(
        fs::path(), fsutil::kTemporaryPrefix, [&](const fs::path& candidate) -> std::expected<platform::Fd, io::Error> {
            // O_EXCL refuses any existing entry, a link included, and 0600 keeps the file private
            // until the owner and final mode are set.
            platform::Fd created(::openat(dir_fd, candidate.c_str(),
                                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
            if (created.get() < 0) return std::unexpected(io::last_os_error());
            return created;
        });
    if (!made) return std::unexpected(made.error());
    const auto temporary = made->first;
    const auto& fd = made->second;
    // The error is taken by the caller before this runs, so the unlinkat cannot overwrite the
    // errno being reported.
    const auto discard = [&](io::Error cause) {
        ::unlinkat(dir_fd, temporary.c_str(), 0);
        return std::unexpected(std::move(cause));
    };
    // The owner changes before the mode because a change of owner can clear set-id bits. A group
    // of -1 leaves the group alone.
    if (::fchown(fd.get(), owner, static_cast<gid_t>(-1)) != 0 || ::fchmod(fd.get(), mode) != 0)
        return discard(io::last_os_error());
    if (!obs::write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) return discard(io::last_os_error());
    // Both names lie in the same folder, so the rename is atomic: a reader polling for `name`
    // finds the old entry, none, or the complete new file.
    if (::renameat(dir_fd, temporary.c_str(), dir_fd, name.c_str()) != 0)
        return discard(io::last_os_error());
    return {};
}

std::expected<void, io::Error> check_spool_file(const fs::path& path, mode_t mode) {
    auto fd = apply::require_machine_owner(path, false);
    if (!fd) return std::unexpected(fd.error());
    return matches_descriptor(fd->get(), path, mode);
}

// A missing value is a success holding none, so callers can tell "nothing pinned" from a value
// that is there but cannot be used, which is an Anchor error.
std::expected<std::optional<config::trust::TrustRecord>, PolicyWriterError> read_trust_anchor(const Machine& machine) {
    const store::RegistryPolicyStore policies(machine.policy);
    auto text = read_machine_value(policies, store::PolicyKey::Own, config::trust::kPolicyValueName);
    if (!text) return std::unexpected(E{E::Store{std::move(text.error())}});
    if (!*text) return std::optional<config::trust::TrustRecord>{};
    auto record = config::trust::parse_policy_record(**text);
    if (!record) return std::unexpected(E{E::Anchor{std::move(record.error())}});
    // The parsed parts pass through TrustRecord::create again, which gives the record its Policy
    // source and can still refuse them.
    auto checked = config::trust::TrustRecord::create(record->gateway, record->key, config::trust::PinSource::Policy);
    if (!checked) return std::unexpected(E{E::Anchor{std::move(checked.error())}});
    return std::optional<config::trust::TrustRecord>{std::move(*checked)};
}

std::vector<elevated_job::CompletedStep> expected_writer_steps() {
    return {elevated_job::CompletedStep{"policy", std::string(kPolicyTarget), {}}};
}

// The name is either rendered, and then compared by its text, or expected to be missing;
// machine_differences relies on it never being in both groups.
std::vector<std::string> absent_policy_names(std::span<const std::pair<std::string, std::string>> rendered) {
    for (const auto& [name, text] : rendered)
        if (name == kManagedMcpServers) return {};
    return {std::string(kManagedMcpServers)};
}

std::string desktop_host_token(std::string_view loopback_secret) {
    return proxy::scoped_token::host_token(loopback_secret, models::HostKind::ClaudeDesktop);
}

std::expected<std::optional<std::string>, store::StoreError> read_machine_value(const store::PolicyStore& policies,
                                                                              store::PolicyKey key,
                                                                              std::string_view name) {
    // The store reads lists of names, so a list of one is built; it must outlive the lookup below,
    // which uses its string as the key.
    const std::array names{std::string(name)};
    auto values = policies.read_values(store::PolicyHive::Machine, key, names);
    if (!values) return std::unexpected(std::move(values.error()));
    const auto found = values->find(names[0]);
    if (found == values->end()) return std::optional<std::string>{};
    return std::optional<std::string>{found->second};
}

WriterAvailability probe(const Machine& machine) {
    using availability::Unavailable;
    const auto spool = layout(machine);
    if (!spool) return Unavailable{spool.error().text()};
    const auto registered = writer_task_registered(machine);
    if (!registered) return Unavailable{fmt::format("task query: {}", registered.error().text())};
    // Only this outcome means that no writer is installed. Every later failure is Unavailable with
    // a reason, because something is there but not in the expected state.
    if (!*registered) return availability::NotRegistered{};
    if (auto verified = verify_writer_task(spool->exe, machine); !verified)
        return Unavailable{verified.error().text()};
    // With `create` false nothing is repaired, so a probe leaves the spool as it found it. The
    // descriptors are dropped right after the check.
    if (auto secured = secure_layout(*spool, false, machine); !secured) return Unavailable{secured.error().text()};
    const std::array<std::pair<fs::path, mode_t>, 2> files{{{spool->exe, kExecutable}, {spool->stamp(), kStampFile}}};
    for (const auto& [path, mode] : files)
        if (auto checked = check_spool_file(path, mode); !checked)
            return Unavailable{fmt::format("{}: {}", path.string(), checked.error().text())};
    // The stamp is read only after its owner, mode and ACL have passed, so its contents come from
    // a file that root alone may write.
    const auto text = fsutil::read_to_string_if_exists(spool->stamp());
    if (!text) return Unavailable{fmt::format("writer stamp: {}", text.error().text())};
    if (!*text) return Unavailable{"writer stamp: the file is missing"};
    const auto stamp = json::read_text<WriterStamp>(**text);
    if (!stamp) return Unavailable{fmt::format("writer stamp: {}", stamp.error().text())};
    // The protocols must be equal, not merely recent enough: with this side at 1, a stamp of 0 or
    // 2 is refused alike. The check comes before staging, so no request is left for a writer that
    // cannot read it.
    if (stamp->request_version != kRequestProtocol)
        return Unavailable{fmt::format("the installed writer ({}) speaks request protocol {}; this ostrel speaks {} — "
                                       "re-run install --apply as root (sudo or pkexec)",
                                       stamp->ostrel_version, stamp->request_version, kRequestProtocol)};
    return availability::Available{};
}

std::expected<std::vector<elevated_job::CompletedStep>, PolicyWriterError> request_write(
    const PolicyWriteRequest& request, const Machine& machine, const Polling& polling) {
    // Nothing is written until the probe passes, so these two failures leave no request behind.
    const auto availability = probe(machine);
    if (std::holds_alternative<availability::NotRegistered>(availability))
        return std::unexpected(E{E::NotRegistered{}});
    if (const auto* unavailable = std::get_if<availability::Unavailable>(&availability))
        return std::unexpected(E{E::Unavailable{unavailable->reason}});
    const auto spool = layout(machine);
    if (!spool) return std::unexpected(spool.error());
    const auto staged = request_path(*spool, request);
    const auto result_file = result_path(*spool, request);

    json::Value encoded = request;
    // The inbox is held by descriptor and the file goes in by its bare name, which keeps the path
    // from being resolved again between the steps of staging.
    const auto inbox = platform::open_path(AT_FDCWD, spool->inbox);
    auto staged_ok = inbox ? stage_request(inbox->get(), staged.filename(), elevated_job::compact(encoded))
                           : std::expected<void, io::Error>(std::unexpected(inbox.error()));
    if (!staged_ok) return std::unexpected(io_error(fmt::format("stage {}", staged.string()), staged_ok.error()));

    // The steady clock keeps the wait unaffected by changes to the system time. With the defaults,
    // 60000 ms at 250 ms a turn allows about 240 reads.
    const auto deadline = std::chrono::steady_clock::now() + polling.deadline;
    elevated_job::ElevatedResult result;
    for (;;) {
        // Reading comes before the deadline test, so even a deadline of zero gets one look, and a
        // result that arrives during the last sleep is still taken.
        auto text = fsutil::read_to_string_if_exists(result_file);
        if (!text) return std::unexpected(io_error(fmt::format("read {}", result_file.string()), text.error()));
        if (*text) {
            auto decoded = json::read_text<elevated_job::ElevatedResult>(**text);
            // A result that does not decode ends the wait at once instead of being read again.
            if (!decoded)
                return std::unexpected(
                    io_error("decode writer result", io::error(io::ErrorKind::InvalidData, decoded.error().text())));
            result = std::move(*decoded);
            // "Started" shows only that the writer has begun, so polling goes on; any other
            // outcome, a failure included, leaves the loop for check_result to judge.
            if (!std::holds_alternative<elevated_job::state::Started>(result.outcome)) break;
        }
        // A timeout does not tell whether the policy was written: the request is not withdrawn,
        // and the writer may still get to it.
        if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(E{E::Timeout{}});
        std::this_thread::sleep_for(polling.interval);
    }
    const auto expected = expected_writer_steps();
    auto steps = elevated_job::check_result(result, request.job_id, 0, expected);
    if (!steps) return std::unexpected(E{E::Protocol{std::move(steps.error())}});

    const store::RegistryPolicyStore policies(machine.policy);
    // An accepted result is not enough; the values in the machine hive must match too, or the
    // caller gets an error despite the reported success.
    const auto differing = machine_differences(request, policies);
    if (!differing) return std::unexpected(differing.error());
    if (!differing->empty())
        return std::unexpected(E{E::Unavailable{fmt::format(
            "reported success but the machine policy still differs for {}", fmt::join(*differing, ", "))}});
    // Reached only when everything agreed. After an error above, a result that was already written
    // stays in the outbox.
    fsutil::remove::remove_leftover_file(result_file);
    return std::move(*steps);
}

}  // namespace ostrel::install::policy_writer::spool

// The inbox upkeep (inbox.hpp) lives here with the rest of the spool.
namespace ostrel::install::policy_writer::inbox {

namespace {

constexpr std::string_view kTarget = "ostrel::policy_writer";

}  // namespace

// Deletes an entry of any kind relative to an open folder and treats one that is already gone as
// removed, so it can run while others delete as well. The first failure inside a folder stops the
// walk and leaves the rest in place.
std::expected<void, io::Error> remove_tree_at(int dir_fd, const std::string& name, int depth) {
    // A plain unlink is tried first: it removes a link itself, never its target, and on Linux
    // answers EISDIR for a folder, so no separate look at the type is needed.
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    if (errno != EISDIR) return std::unexpected(io::last_os_error());
    // Each level keeps a folder open and adds a stack frame, so the limit bounds both. A folder at
    // the limit is refused even when it is empty.
    if (depth >= kMaxDepth) return std::unexpected(io::error(io::ErrorKind::Other, "folders nested too deep"));
    auto dir = platform::open_dir(dir_fd, name);
    if (!dir) return std::unexpected(dir.error());
    auto names = platform::list_dir(dir->get());
    if (!names) return std::unexpected(names.error());
    for (const auto& inner : *names)
        if (auto removed = remove_tree_at(dir->get(), inner, depth + 1); !removed) return removed;
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
    return std::unexpected(io::last_os_error());
}

// Can be called repeatedly: an existing quarantine is reused if root owns it, and its mode is put
// back to 0700. The owner is checked before the mode is touched, and both go through the open
// descriptor, not the name.
std::expected<platform::Fd, io::Error> open_quarantine(int root_fd) {
    const std::string name(kQuarantineName);
    if (::mkdirat(root_fd, name.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(io::last_os_error());
    auto dir = platform::open_dir(root_fd, name);
    if (!dir) return std::unexpected(dir.error());
    const auto st = platform::stat_fd(dir->get());
    if (!st) return std::unexpected(st.error());
    if (st->st_uid != 0) return std::unexpected(io::error(io::ErrorKind::PermissionDenied, "quarantine is not root's"));
    if ((st->st_mode & 07777) != 0700 && ::fchmod(dir->get(), 0700) != 0) return std::unexpected(io::last_os_error());
    return std::move(*dir);
}

// Returns true only when a folder was moved into the quarantine, false when the entry was deleted
// or had already gone. A folder leaves the inbox in a single rename, however large or deep it is,
// and the slow deletion is left to empty_quarantine.
std::expected<bool, io::Error> take_out(int inbox_fd, int quarantine_fd, std::string_view name) {
    const std::string entry(name);
    if (::unlinkat(inbox_fd, entry.c_str(), 0) == 0 || errno == ENOENT) return false;
    if (errno != EISDIR) return std::unexpected(io::last_os_error());
    auto moved = fsutil::create_with_unique_name(
        std::filesystem::path(), "entry-", [&](const std::filesystem::path& fresh) -> std::expected<void, io::Error> {
            // RENAME_NOREPLACE matters because a plain rename may replace an empty folder, and
            // would so swallow an earlier quarantined entry. Both folders must be on the same file
            // system.
            if (::renameat2(inbox_fd, entry.c_str(), quarantine_fd, fresh.c_str(), RENAME_NOREPLACE) == 0) return {};
            return std::unexpected(io::last_os_error());
        });
    if (!moved) {
        // The entry was removed by someone else after the unlink attempt, which is as good as
        // taking it out.
        if (moved.error().os_code == ENOENT) return false;
        return std::unexpected(moved.error());
    }
    return true;
}

// A best-effort sweep: it returns nothing, and an entry that cannot be removed is logged without
// stopping the others.
void empty_quarantine(int quarantine_fd, std::chrono::seconds age) {
    // Opening "." gives the listing a read position of its own, so the caller's descriptor can be
    // listed again from the start.
    auto listing = platform::open_dir(quarantine_fd, ".");
    if (!listing) return;
    const auto names = platform::list_dir(listing->get());
    if (!names) return;
    const std::time_t now = std::time(nullptr);
    for (const auto& name : *names) {
        struct stat st {};
        if (::fstatat(quarantine_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // The change time is used because, unlike the modification time, it cannot be set by a
        // file's owner. With an age of 60 s, an entry changed 45 s ago stays and one changed 60 s
        // ago goes; a time in the future gives a negative difference and stays too.
        if (now - st.st_ctime < age.count()) continue;
        if (auto removed = remove_tree_at(quarantine_fd, name); !removed)
            LOG_WARN(kTarget, "quarantined inbox entry was not removed", {"entry", name},
                     {"error", removed.error().text()});
    }
}

}  // namespace ostrel::install::policy_writer::inbox
