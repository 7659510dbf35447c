// The user identity of this process, the user a root process was started for, and work done
// with another user's file-access credentials.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "io/error.hpp"
#include "platform/environment.hpp"

namespace ostrel::platform {

// The effective uid: the identity the kernel checks file access against.
uid_t effective_uid();

// The SID-shaped text of a uid, "S-1-22-1-<uid>", so that texts carrying a user's SID keep
// their form.
std::string user_sid(uid_t uid);

// The user who started this root process: PKEXEC_UID (pkexec), else SUDO_UID (sudo). Only the
// launcher sets these, never a file the user wrote. Neither set fails with "cannot tell the
// invoking user: neither PKEXEC_UID nor SUDO_UID is set"; a value that is not a decimal uid
// with "{name} is not a user id: {value, quoted}".
std::expected<uid_t, io::Error> invoking_uid(const Environment& env);

// What the kernel checks a user's file access against.
struct UserCredentials {
    uid_t uid;
    gid_t gid;                  // the primary group
    std::vector<gid_t> groups;  // every group the user is in, the primary one included
};

// The user database's entry for `uid` with its group list. A failing call is named:
// "getpwuid_r: {error}", "getgrouplist: {error}"; a uid with no entry fails with
// "getpwuid_r: no user with uid {uid}" (kind NotFound).
std::expected<UserCredentials, io::Error> user_credentials(uid_t uid);

// The account name of the user a SID-shaped text ("S-1-22-1-<uid>") names; the text itself
// when it names no uid or the user database has no entry for it.
std::string account_name_of_sid(std::string_view sid);

// The home folder the user database gives `uid`, when absolute; else "no home folder for uid
// {uid}" (kind NotFound), or the lookup's failure as user_credentials names it.
std::expected<std::filesystem::path, io::Error> home_dir(uid_t uid);

// Runs `work` on a thread of its own that holds `user`'s uid, gid and groups and no
// capabilities, so that every file access in it is checked as that user's; the process keeps
// its own credentials. Needs root. A failing credential call is named: "setgroups: {error}",
// "setresgid: {error}", "setresuid: {error}".
std::expected<void, io::Error> run_with_credentials(const UserCredentials& user,
                                                    const std::function<std::expected<void, io::Error>()>& work);

}  // namespace ostrel::platform
