/*
 * Carries out an elevated job with root's rights on behalf of the requester. run() reads the job,
 * records "started", lets perform() do the steps in order, then overwrites the record with
 * "completed" or "failed" and returns a matching exit code. Job and staged files are accepted only
 * as regular files the requester owns, and each step tests its target or names against what
 * Requester or a fixed list allows before it changes anything. Opened descriptors, not paths,
 * carry those ownership checks and the org-plugins grants, so what was examined is also what is
 * used.
 */
#include "install/elevated_job/child.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "brand.hpp"
#include "config/store/windows_registry_write.hpp"
#include "fsutil/files.hpp"
#include "install/mdm/policy.hpp"
#include "install/policy_writer/child.hpp"
#include "integration/claude_desktop/windows/writer.hpp"
#include "obs/event.hpp"
#include "platform/owner_only.hpp"
#include "stdio.hpp"
#include "sysproc.hpp"
#include "windows_acl/repair.hpp"

namespace ostrel::install::elevated_job::child {

namespace {

namespace repair = windows_acl::repair;
namespace reg_writer = integration::claude_desktop::windows::writer;

constexpr std::string_view kTarget = "nimbrel_ostrel::install::elevated_job::child";

// The bytes of the open `fd` when it is a regular file of `owner`; else "{path} is not a {what}
// of the invoking account".
std::expected<std::string, io::Error> read_owned(const platform::Fd& fd, const std::filesystem::path& path,
                                                 uid_t owner, std::string_view what) {
    // Callers pass the result of their open unchecked, so errno must still hold that open's error
    // here; nothing that can change errno may come between the two.
    if (fd.get() < 0) return std::unexpected(io::last_os_error());
    const auto st = TRY(platform::stat_fd(fd.get()));
    // Type and owner are taken from the open descriptor, so they describe the very file read below
    // even if the path is replaced meanwhile.
    if (!S_ISREG(st.st_mode) || st.st_uid != owner)
        return std::unexpected(io::error(io::ErrorKind::PermissionDenied,
                                         fmt::format("{} is not a {} of the invoking account", path.string(), what)));
    return fsutil::read_from(fd.get());
}

// A configuration folder the requester's XDG settings may have put anywhere in its home: the
// path is taken as given (absolute, nothing to normalise), lies below `home`, ends in the short
// slug and every folder from the home down is a real folder, never a link.
bool is_config_folder_of(const std::filesystem::path& path, const std::filesystem::path& home) {
    // Comparing with the normal form refuses spellings such as "/home/u/./x" or "/home/u/a/../x"
    // instead of tidying them up.
    if (!path.is_absolute() || !home.is_absolute() || path.lexically_normal() != path) return false;
    if (path.filename() != brand::current().short_slug) return false;
    // For home "/home/u", "/home/u/.config/s" gives ".config/s" and goes on, "/home/v/s" gives
    // "../v/s" and is refused, and home itself gives "." and is refused.
    const auto below = path.lexically_relative(home.lexically_normal());
    if (below.empty() || *below.begin() == ".." || below == ".") return false;
    auto walked = home.lexically_normal();
    for (const auto& part : below) {
        walked /= part;
        struct stat st {};
        // lstat reports a link as a link, so even one that leads to a folder fails the folder
        // test; a missing part is refused as well.
        if (::lstat(walked.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    return true;
}

// O_NOFOLLOW covers only the last part of a path. O_NONBLOCK keeps the open from hanging on a FIFO
// before read_owned can reject it, and O_NOCTTY keeps a terminal device from becoming the
// controlling one.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// Root reads the job from a folder the requester can change: only a regular file of the
// requester's own, never through a final link, so that no other file's bytes can reach the
// error texts and the log.
std::expected<StagedJob, io::Error> read_job(const std::filesystem::path& path, const Requester& requester) {
    // The descriptor is asked for only to learn the uid behind the requester's SID, which the
    // file's owner is then compared with.
    const auto owner = TRY(repair::private_sddl(requester.sid, false)).owner;
    const platform::Fd fd(::open(path.c_str(), kReadFlags));
    auto staged = json::read_text<StagedJob>(TRY(read_owned(fd, path, owner, "job file")));
    if (!staged) return std::unexpected(io::error(io::ErrorKind::InvalidData, staged.error().text()));
    if (staged->version != kProtocol) return std::unexpected(io::other("unsupported elevated job protocol"));
    // The SID inside the job must match the account this run was started for, so a job prepared
    // for one user is not carried out for another.
    if (staged->requester_sid != requester.sid)
        return std::unexpected(io::error(io::ErrorKind::PermissionDenied,
                                         fmt::format("elevated job requester {} is not the invoking account {}",
                                                     staged->requester_sid, requester.sid)));
    return std::move(*staged);
}

// The result is written by root into a folder the requester can change; it must be the
// requester's own folder, reached without a link.
std::expected<void, io::Error> write_result(const std::filesystem::path& path, const ElevatedResult& result,
                                            const Requester& requester) {
    const auto owner = TRY(repair::private_sddl(requester.sid, true));
    std::error_code ec;
    // A bare name such as "result.json" has an empty parent path; making it absolute first gives
    // the folder walk something to open.
    const auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return std::unexpected(io::os_error(ec.value()));
    auto folder = platform::open_dir_without_links(absolute.parent_path());
    if (!folder) return std::unexpected(folder.error());
    if (TRY(platform::stat_fd(folder->get())).st_uid != owner.owner)
        return std::unexpected(
            io::error(io::ErrorKind::PermissionDenied,
                      fmt::format("{} is not a folder of the invoking account", path.parent_path().string())));
    // The assignment goes through to_json. The file is then written for the requester's SID,
    // because the unprivileged side has to read it back.
    json::Value v = result;
    return fsutil::write_private_file_for(path, compact(v), requester.sid);
}

// Gives `uid` the permissions `perms` in the ACL of `type` on the open file `fd`: its entry is
// added or replaced and the mask widened to let it through. A default ACL starts from the
// folder's access ACL, so that new entries inherit the owner's, group's and others' bits too.
std::expected<void, io::Error> grant_acl(int fd, uid_t uid, acl_perm_t perms, acl_type_t type) {
    const auto proc_path = fmt::format("/proc/self/fd/{}", fd);
    // Frees the ACL on each return path. Creating an entry or computing the mask may move the ACL
    // and change the pointer, so those calls get the address of this member and the destructor
    // frees the current one.
    struct Acl {
        acl_t acl;
        ~Acl() {
            if (acl) ::acl_free(acl);
        }
    } acl{::acl_get_fd(fd)};
    if (!acl.acl) return std::unexpected(io::last_os_error());
    acl_entry_t entry = nullptr;
    bool found = false;
    // acl_get_entry returns 1 while there are entries. Only ACL_USER entries name a uid; the
    // owner's own entry has another tag and no qualifier, so it is passed over.
    for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl.acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag{};
        if (::acl_get_tag_type(entry, &tag) != 0) return std::unexpected(io::last_os_error());
        if (tag != ACL_USER) continue;
        auto* qualifier = static_cast<uid_t*>(::acl_get_qualifier(entry));
        if (!qualifier) return std::unexpected(io::last_os_error());
        // The comparison must come before the free. On a match the loop stops at once, so entry
        // still points at the one to change.
        found = *qualifier == uid;
        ::acl_free(qualifier);
        if (found) break;
    }
    if (!found) {
        if (::acl_create_entry(&acl.acl, &entry) != 0 || ::acl_set_tag_type(entry, ACL_USER) != 0 ||
            ::acl_set_qualifier(entry, &uid) != 0)
            return std::unexpected(io::last_os_error());
    }
    // The old permissions are cleared first, so the entry ends with exactly perms rather than with
    // a union of old and new.
    acl_permset_t permset = nullptr;
    if (::acl_get_permset(entry, &permset) != 0 || ::acl_clear_perms(permset) != 0)
        return std::unexpected(io::last_os_error());
    for (const acl_perm_t perm : {ACL_READ, ACL_WRITE, ACL_EXECUTE})
        if ((perms & perm) != 0 && ::acl_add_perm(permset, perm) != 0) return std::unexpected(io::last_os_error());
    // An ACL with a named user needs a mask, and the mask caps what that user gets. It is
    // recomputed from the entries: with a mask of r-x, a new rwx entry would otherwise still be
    // limited to r-x.
    if (::acl_calc_mask(&acl.acl) != 0) return std::unexpected(io::last_os_error());
    // A default ACL can only be set through a path; the descriptor's own proc entry names
    // exactly the folder that was opened.
    const int set = type == ACL_TYPE_ACCESS ? ::acl_set_fd(fd, acl.acl) : ::acl_set_file(proc_path.c_str(), type, acl.acl);
    if (set != 0) return std::unexpected(io::last_os_error());
    return {};
}

// The folder open at `dir` and everything below it, links left alone.
std::expected<void, io::Error> grant_tree(int dir, uid_t uid) {
    constexpr acl_perm_t kFolder = ACL_READ | ACL_WRITE | ACL_EXECUTE;
    // The access ACL opens the folder itself; the default ACL, which only folders have, is what
    // files created in it later inherit.
    TRY(grant_acl(dir, uid, kFolder, ACL_TYPE_ACCESS));
    TRY(grant_acl(dir, uid, kFolder, ACL_TYPE_DEFAULT));
    // closedir also closes the descriptor the listing was built on. The copy leaves dir open,
    // which belongs to the caller and is still needed for fstatat and openat.
    const int listing = ::dup(dir);
    if (listing < 0) return std::unexpected(io::last_os_error());
    struct Listing {
        DIR* d;
        ~Listing() {
            if (d) ::closedir(d);
        }
    } entries{::fdopendir(listing)};
    // When fdopendir fails the copy still belongs to this function. The error is saved before
    // close, which may overwrite errno.
    if (!entries.d) {
        const auto error = io::last_os_error();
        ::close(listing);
        return std::unexpected(error);
    }
    while (const dirent* entry = ::readdir(entries.d)) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(io::last_os_error());
        // Links, sockets, FIFOs and devices get no grant and are not opened.
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
        // If the entry changed kind since fstatat, O_DIRECTORY refuses what is no longer a folder
        // and O_NOFOLLOW refuses a link, and the whole grant ends with that error.
        const int flags = S_ISDIR(st.st_mode) ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK;
        platform::Fd child(::openat(dir, entry->d_name, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
        if (child.get() < 0) return std::unexpected(io::last_os_error());
        if (S_ISDIR(st.st_mode)) {
            // Each level keeps its descriptors open while the one below runs, so a very deep tree
            // needs a matching number of them.
            TRY(grant_tree(child.get(), uid));
        } else {
            // The owner's execute bit decides: a 0755 script gets read, write and execute, a 0644
            // data file only read and write.
            const bool executable = (st.st_mode & S_IXUSR) != 0;
            TRY(grant_acl(child.get(), uid, ACL_READ | ACL_WRITE | (executable ? ACL_EXECUTE : 0), ACL_TYPE_ACCESS));
        }
    }
    return {};
}

// Opens the absolute `path` folder by folder from the root, creating what is missing, without
// following a link anywhere.
std::expected<platform::Fd, io::Error> create_dirs_without_links(const std::filesystem::path& path) {
    // Each part is created and opened relative to the folder before it, so "/a/b" means opening
    // "/", then "a" in it, then "b" in that. A path of just "/" returns the root's descriptor.
    platform::Fd at(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (at.get() < 0) return std::unexpected(io::last_os_error());
    for (const auto& part : path.relative_path()) {
        // A trailing slash yields an empty last part, which names no further folder.
        if (part.empty() || part == ".") continue;
        if (part == "..")
            return std::unexpected(io::error(io::ErrorKind::InvalidInput, "the folder path must not climb with \"..\""));
        // EEXIST is accepted whatever is there; the openat that follows decides whether it is a
        // real folder. The mode 0755 is still reduced by the umask and applies only to folders
        // made here.
        if (::mkdirat(at.get(), part.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(io::last_os_error());
        platform::Fd next(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) return std::unexpected(io::last_os_error());
        at = std::move(next);
    }
    return at;
}

io::Error refusal(std::string reason) { return io::error(io::ErrorKind::PermissionDenied, std::move(reason)); }

std::unexpected<ApplyError> policy_failed(config::store::StoreError e) {
    return std::unexpected(ApplyError{ApplyError::Policy{std::move(e)}});
}

// A file the requester staged: absolute, every folder on the way and the file itself reached
// without a link, a regular file the requester owns. Root never reads anything else for it.
std::expected<std::string, ApplyError> read_staged(std::string_view action, const std::string& path,
                                                   const Requester& requester) {
    const std::filesystem::path file(path);
    const auto context = io_context(file, action);
    // A path that ends in a slash has no file name and is refused here, before anything is opened.
    if (!file.is_absolute() || !file.has_filename())
        return std::unexpected(context.wrap(refusal(fmt::format("{} is not an absolute file path", path))));
    const auto uid = TRY(context.check(repair::private_sddl(requester.sid, true)));
    const auto folder = TRY(context.check(platform::open_dir_without_links(file.parent_path())));
    // The file is looked up in the folder just walked, not by its full path again, so the
    // link-free walk still holds for the file that is opened.
    const platform::Fd fd(::openat(folder.get(), file.filename().c_str(), kReadFlags));
    return context.check(read_owned(fd, file, uid.owner, "staged file"));
}

// Only Claude Code's two managed files in its managed folder are installed or removed.
bool is_managed_file(const std::string& path, const Requester& requester) {
    // Joining an empty folder with a name gives just the name, so without this test a relative
    // "managed-mcp.json" would count as managed.
    if (requester.claude_code_dir.empty()) return false;
    const auto wanted = std::filesystem::path(path).lexically_normal();
    for (const std::string_view name : {"managed-settings.json", "managed-mcp.json"})
        if (wanted == (requester.claude_code_dir / name).lexically_normal()) return true;
    return false;
}

// Checks the complete list before the caller touches the store, so one foreign name refuses the
// request and none of the others is written or cleared.
std::expected<void, ApplyError> only_owned_names(std::span<const std::string> names) {
    for (const auto& name : names)
        if (std::ranges::find(mdm::policy::kOwnedValueNames, name) == mdm::policy::kOwnedValueNames.end())
            return std::unexpected(ApplyError{ApplyError::PolicyRefused{
                fmt::format("{} is not a Claude policy value this program manages", name)}});
    return {};
}

// The machine store, its token-bearing values private to the requester.
std::shared_ptr<config::store::PolicyStore> policy_store(const Requester& requester) {
    // A store supplied with the requester is used as it is; the secret owner is set only on the
    // default layout built below.
    if (requester.policy_store) return requester.policy_store;
    auto layout = config::store::default_layout();
    layout.secret_owner_sid = requester.sid;
    return config::store::default_store(std::move(layout));
}

std::expected<CompletedStep, ApplyError> write_profile(const std::string& reg_path, const Requester& requester) {
    const auto text = TRY(read_staged("read staged profile", reg_path, requester));
    auto values = reg_writer::parse_reg_profile(text);
    if (!values) return std::unexpected(ApplyError{ApplyError::RegLine{std::move(values.error())}});
    // A profile that parses to nothing is an error, so "policy" is not reported as done when no
    // value was written.
    if (values->empty()) return std::unexpected(ApplyError{ApplyError::NoPolicyValues{}});
    std::vector<std::string> names;
    for (const auto& value : *values) names.push_back(value.first);
    TRY(only_owned_names(names));
    auto receipt = policy_writer::child::apply_registry_policy(*policy_store(requester), true, *values);
    if (!receipt) return policy_failed(std::move(receipt.error()));
    // The target repeats the path from the job, which expected_steps also uses, and the receipt is
    // required: check_result rejects a "policy" step without one.
    return CompletedStep{"policy", reg_path, {std::move(*receipt)}};
}

std::expected<CompletedStep, ApplyError> clear_policy(std::span<const std::string> names, const Requester& requester) {
    TRY(only_owned_names(names));
    if (auto cleared = policy_writer::child::clear_registry_policy(*policy_store(requester), true, names); !cleared)
        return policy_failed(std::move(cleared.error()));
    // The target is the shared constant because clearing has no path of its own to report.
    return CompletedStep{"clear_policy", std::string(kClearPolicyTarget), {}};
}

// The program's own machine policy carries only the manifest trust anchor.
std::expected<CompletedStep, ApplyError> write_own_policy(std::span<const std::pair<std::string, std::string>> values,
                                                          const Requester& requester) {
    namespace store = config::store;
    std::vector<store::PolicyEntry> entries;
    std::vector<std::string> names;
    // Entries and names are gathered and checked in full before the write. The entries go to the
    // store, the names into the receipt.
    for (const auto& [name, value] : values) {
        if (name != "manifestTrust")
            return std::unexpected(ApplyError{ApplyError::PolicyRefused{
                fmt::format("{} is not a value the elevated side writes under {}", name, brand::policy_key())}});
        entries.push_back(store::PolicyEntry{name, value});
        names.push_back(name);
    }
    // The shared pointer is kept in a local because policy_store may have built a new store; a
    // reference taken straight from the temporary would dangle after this statement.
    const auto own_store = policy_store(requester);
    auto& policies = *own_store;
    auto outcome = store::windows_registry_write::write_policy_values(policies, store::PolicyHive::Machine,
                                                                      store::PolicyKey::Own, entries);
    if (!outcome) return policy_failed(std::move(outcome.error()));
    PolicyReceipt receipt{*outcome, std::move(names),
                          policies.key_location(store::PolicyHive::Machine, store::PolicyKey::Own)};
    return CompletedStep{"ostrel_policy", brand::policy_key(), {std::move(receipt)}};
}

std::expected<CompletedStep, ApplyError> install_file(const ManagedFileJob& file, const Requester& requester) {
    const auto install = io_context(file.dest, "install and verify");
    // The destination is judged before the staged file is read, and the bytes are complete before
    // any folder is made, so a refused or unreadable job leaves no trace at the destination.
    if (!is_managed_file(file.dest, requester))
        return std::unexpected(install.wrap(refusal(fmt::format("{} is not a Claude Code managed file", file.dest))));
    const auto bytes = TRY(read_staged("read staged file", file.staged, requester));
    const auto parent = std::filesystem::path(file.dest).parent_path();
    std::error_code ec;
    // Reports no error when the folder already exists, so reinstalling over an earlier copy works.
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(io_context(parent, "create").wrap(io::os_error(ec.value())));
    TRY(install.check(fsutil::write_file_atomic(file.dest, bytes)));
    return CompletedStep{"install", file.dest, {}};
}

std::expected<CompletedStep, ApplyError> remove_file(const std::string& path, const Requester& requester) {
    const auto remove = io_context(path, "remove");
    const auto verify = io_context(path, "verify removal");
    if (!is_managed_file(path, requester))
        return std::unexpected(remove.wrap(refusal(fmt::format("{} is not a Claude Code managed file", path))));
    // A file that is already gone counts as removed, so the same job can be run again. unlink
    // takes away a link itself, not its target.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(remove.wrap(io::last_os_error()));
    struct stat st {};
    // lstat also finds a dangling link. When it fails, errno must be ENOENT; another error leaves
    // open whether the file is gone, so it is reported as a failed verification.
    if (::lstat(path.c_str(), &st) == 0)
        return std::unexpected(verify.wrap(io::error(io::ErrorKind::AlreadyExists, "file still exists")));
    if (errno != ENOENT) return std::unexpected(verify.wrap(io::last_os_error()));
    return CompletedStep{"remove", path, {}};
}

// Runs the job's steps in order, appending each completed one; the first failure ends the run.
std::expected<void, ApplyError> perform(const ElevatedJob& job, const Requester& requester,
                                       std::vector<CompletedStep>& steps) {
    if (job.reg_path) steps.push_back(TRY(write_profile(*job.reg_path, requester)));
    if (!job.clear_values.empty()) steps.push_back(TRY(clear_policy(job.clear_values, requester)));
    if (!job.ostrel_values.empty()) steps.push_back(TRY(write_own_policy(job.ostrel_values, requester)));
    if (job.org_plugins) steps.push_back(TRY(provision_org_plugins(*job.org_plugins, requester)));
    for (const auto& file : job.managed_files) steps.push_back(TRY(install_file(file, requester)));
    for (const auto& path : job.remove_files) steps.push_back(TRY(remove_file(path, requester)));
    for (const auto& dir : job.private_dirs) steps.push_back(TRY(own_private_dir(dir, requester)));
    return {};
}

}  // namespace

std::expected<CompletedStep, ApplyError> provision_org_plugins(const OrgPluginsJob& job, const Requester& requester) {
    const std::filesystem::path path(job.path);
    const auto create = io_context(path, "create org-plugins dir");
    // Normal forms are compared, so a trailing "/." makes no matching difference, but
    // create_dirs_without_links still refuses a ".." in the path as given.
    if (!path.is_absolute() || path.lexically_normal() != requester.org_plugins_dir.lexically_normal())
        return std::unexpected(create.wrap(refusal(fmt::format("{} is not the system org-plugins folder", job.path))));
    // The grant can go only to the account that asked for it, even if the job names another one.
    if (job.grant_user != requester.sid)
        return std::unexpected(
            create.wrap(refusal(fmt::format("{} is not the invoking account {}", job.grant_user, requester.sid))));
    const auto uid = TRY(create.check(repair::private_sddl(requester.sid, true)));
    const auto folder = TRY(create.check(create_dirs_without_links(path)));
    // Works on the descriptor returned by the walk, so the grant lands on the folder that was
    // opened and not on whatever the path names by then.
    TRY(io_context(path, "grant org-plugins access").check(grant_tree(folder.get(), uid.owner)));
    LOG_INFO(kTarget, "org-plugins provisioned with user Modify grant", {"path", job.path}, {"user", requester.sid});
    return CompletedStep{"provision", job.path, {}};
}

std::expected<CompletedStep, ApplyError> own_private_dir(const PrivateDirJob& dir, const Requester& requester) {
    const auto reassign = io_context(dir.path, "reassign owner");
    // Tested first so that a run without the needed rights fails with a clear reason before it
    // looks at the folder.
    if (!sysproc::is_elevated())
        return std::unexpected(reassign.wrap(refusal("SeRestorePrivilege is not held; the repair must run elevated")));
    if (dir.owner_sid != requester.sid)
        return std::unexpected(
            reassign.wrap(refusal(fmt::format("{} is not the invoking account {}", dir.owner_sid, requester.sid))));
    // Ownership is reassigned for the whole tree, so the folder has to pass the shape and link
    // tests before the repair is given its path.
    if (!is_config_folder_of(dir.path, requester.home))
        return std::unexpected(reassign.wrap(
            refusal(fmt::format("{} is not the configuration folder of the invoking account", dir.path))));
    const auto descriptor = TRY(reassign.check(repair::private_sddl(dir.owner_sid, true)));
    TRY(reassign.check(repair::reassign_tree(repair::Owner{dir.owner_sid, descriptor.owner}, dir.path)));
    return CompletedStep{"own", dir.path, {}};
}

// Returns 2 for missing arguments, 1 for a failure and 0 only when the steps are done and the
// final record is written.
int run(std::span<const std::string> args, const Requester& requester) {
    if (args.size() < 2) {
        stdio::warn_to_log("usage: __install-claude-policy <job-path> <result-path>");
        return 2;
    }
    const std::filesystem::path job_path(args[0]);
    const std::filesystem::path result_path(args[1]);
    // Logs the error and yields 1, so that each failing exit below is a single return.
    auto failed = [&](const std::string& error) {
        LOG_ERROR(kTarget, "elevated installation failed", {"error", error}, {"job_path", job_path});
        return 1;
    };

    // A job that cannot be accepted produces no result file, since its id is not known; the
    // requesting side then finds the file missing.
    auto staged = read_job(job_path, requester);
    if (!staged) return failed(staged.error().message);
    // Written before any change, it proves that the result can be stored at all; if it cannot, no
    // step runs. If the process dies midway, the requesting side reads "started" and reports an
    // unfinished run.
    if (auto started = write_result(result_path, ElevatedResult{kProtocol, staged->id, state::Started{}}, requester);
        !started)
        return failed(started.error().message);

    std::vector<CompletedStep> steps;
    std::optional<std::string> step_error;
    if (auto done = perform(staged->job, requester, steps); !done) step_error = done.error().text();

    // Both branches are named ElevatedState because the conditional needs one type. A failure
    // carries the steps finished before it, together with the error text.
    ElevatedState outcome =
        step_error ? ElevatedState{state::Failed{steps, *step_error}} : ElevatedState{state::Completed{steps}};
    // Replaces the "started" record under the same id. It comes before the exit on a step error,
    // so the requesting side gets the reason and not just a non-zero code.
    if (auto written = write_result(result_path, ElevatedResult{kProtocol, staged->id, std::move(outcome)}, requester);
        !written)
        return failed(written.error().message);
    if (step_error) return failed(*step_error);
    return 0;
}

}  // namespace ostrel::install::elevated_job::child
