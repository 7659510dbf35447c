/*
 * Looks up users in the system's user database and runs work under another user's identity.
 * `password_entry` serves the home folder, account name and credential lookups, its texts living
 * in a buffer that the caller supplies. `user_credentials` gathers the uid, gid and groups that
 * `run_with_credentials` then puts on a short-lived thread, so the calling thread keeps its own
 * identity.
 */
#include "platform/user.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "json/try.hpp"

namespace ostrel::platform {

namespace {

// Takes the error number as an argument because some calls return it while others set errno; the
// message gains the call's name in front.
io::Error call_failed(std::string_view call, int errnum) {
    const auto cause = io::os_error(errnum);
    return cause.with_message(fmt::format("{}: {}", call, cause.text()));
}

}  // namespace

uid_t effective_uid() { return geteuid(); }

// Uid 1000 becomes "S-1-22-1-1000"; `account_name_of_sid` parses the same prefix back.
std::string user_sid(uid_t uid) { return fmt::format("S-1-22-1-{}", uid); }

std::expected<uid_t, io::Error> invoking_uid(const Environment& env) {
    // PKEXEC_UID wins when both are set. A malformed value is an error and does not fall through
    // to the next variable.
    for (const std::string_view name : {"PKEXEC_UID", "SUDO_UID"}) {
        const auto value = env.get(name);
        if (!value) continue;
        uid_t uid = 0;
        const char* end = value->data() + value->size();
        const auto [ptr, ec] = std::from_chars(value->data(), end, uid);
        // The whole text must be a number, so "1000x" and an empty value fail. The uid of all one
        // bits is refused because calls such as setresuid read it as "leave unchanged".
        if (ec != std::errc{} || ptr != end || uid == static_cast<uid_t>(-1))
            return std::unexpected(
                io::error(io::ErrorKind::InvalidData, fmt::format("{} is not a user id: {:?}", name, *value)));
        return uid;
    }
    return std::unexpected(io::error(io::ErrorKind::NotFound,
                                     "cannot tell the invoking user: neither PKEXEC_UID nor SUDO_UID is set"));
}

namespace {

// The user database's entry for `uid`; its texts live in `buffer`.
std::expected<passwd, io::Error> password_entry(uid_t uid, std::vector<char>& buffer) {
    buffer.resize(4096);
    passwd entry{};
    passwd* found = nullptr;
    int rc;
    // The buffer grows until the entry fits; each retry fills `entry` anew, so its pointers refer
    // to the final storage.
    while ((rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (rc != 0) return std::unexpected(call_failed("getpwuid_r", rc));
    // An unknown uid is no error to getpwuid_r: it returns 0 and leaves `found` null.
    if (!found)
        return std::unexpected(io::error(io::ErrorKind::NotFound, fmt::format("getpwuid_r: no user with uid {}", uid)));
    return entry;
}

}  // namespace

std::expected<std::filesystem::path, io::Error> home_dir(uid_t uid) {
    std::vector<char> buffer;
    const auto entry = TRY(password_entry(uid, buffer));
    // An empty or relative folder is refused, since it would resolve against the current folder.
    if (entry.pw_dir == nullptr || entry.pw_dir[0] != '/')
        return std::unexpected(io::error(io::ErrorKind::NotFound, fmt::format("no home folder for uid {}", uid)));
    return std::filesystem::path(entry.pw_dir);
}

std::string account_name_of_sid(std::string_view sid) {
    constexpr std::string_view prefix = "S-1-22-1-";
    // Whatever cannot be resolved (another prefix, bad digits, an unknown uid, an empty name)
    // gives the text back unchanged, so the caller has something to show.
    if (!sid.starts_with(prefix)) return std::string(sid);
    const auto digits = sid.substr(prefix.size());
    uid_t uid = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
    if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::string(sid);
    std::vector<char> buffer;
    const auto entry = password_entry(uid, buffer);
    if (!entry || entry->pw_name == nullptr || entry->pw_name[0] == '\0') return std::string(sid);
    return entry->pw_name;
}

std::expected<UserCredentials, io::Error> user_credentials(uid_t uid) {
    std::vector<char> buffer;
    const auto entry = TRY(password_entry(uid, buffer));

    UserCredentials user{uid, entry.pw_gid, {}};
    int count = 16;
    for (;;) {
        user.groups.resize(static_cast<std::size_t>(count));
        const int wanted = count;
        // With 20 groups the first call fails on 16 slots and sets `count` to 20; the second, with
        // 20 slots, succeeds.
        if (::getgrouplist(entry.pw_name, entry.pw_gid, user.groups.data(), &count) >= 0) break;
        // Too small: `count` now holds the number needed (never fewer than offered on success).
        if (count <= wanted) return std::unexpected(call_failed("getgrouplist", errno ? errno : EINVAL));
    }
    // Drops the unused slots: a user in 5 groups ends with 5 entries, not 16.
    user.groups.resize(static_cast<std::size_t>(count));
    return user;
}

// `work` runs on the new thread while the caller blocks, so it must not rely on the caller's
// thread-local state or wait for a lock the caller holds. It must not throw either: an exception
// leaving a thread's function ends the process.
std::expected<void, io::Error> run_with_credentials(const UserCredentials& user,
                                                    const std::function<std::expected<void, io::Error>()>& work) {
    // Changing a thread's uid marks the whole process as not dumpable; put back what it was.
    const int dumpable = ::prctl(PR_GET_DUMPABLE);
    // Written by the thread and read after the join, so it needs no lock. A failed step skips
    // `work`, which therefore never runs with half-changed credentials.
    std::expected<void, io::Error> result;
    auto body = [&] {
        // The raw system calls change this thread alone; the C library's wrappers would change
        // every thread of the process. Groups and gid first: after the uid no change is allowed.
        if (::syscall(SYS_setgroups, user.groups.size(), user.groups.data()) != 0)
            result = std::unexpected(call_failed("setgroups", errno));
        else if (::syscall(SYS_setresgid, user.gid, user.gid, user.gid) != 0)
            result = std::unexpected(call_failed("setresgid", errno));
        else if (::syscall(SYS_setresuid, user.uid, user.uid, user.uid) != 0)
            result = std::unexpected(call_failed("setresuid", errno));
        else
            result = work();
    };
    try {
        std::thread(body).join();
    } catch (const std::system_error& e) {
        result = std::unexpected(call_failed("start credential thread", e.code().value()));
    }
    // Restored only when it was 1 before, so a process that was not dumpable stays so.
    if (dumpable == 1 && ::prctl(PR_GET_DUMPABLE) != 1) ::prctl(PR_SET_DUMPABLE, 1);
    return result;
}

}  // namespace ostrel::platform
