// Private access of files this user owns: creating them private, checking them, describing
// them for messages, repairing them, and handing a folder tree to a user from an elevated run.
//
// On this platform a SID is the text "S-1-22-1-<uid>" and a path's private "access list" is
// its owner and mode: owned by the SID's uid, 0600 for a file and 0700 for a folder, nothing
// for anyone else (root keeps its access as the system account and administrators do).
// Mismatches keep the two texts of the protected-list check:
//   group or other bits set (the path is open to others)  -> "private file has absent or inheritable DACL"
//   another owner, other owner bits or special bits, a wrong kind of file
//                                                          -> "DACL did not match the expected protected descriptor"
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "io/error.hpp"
#include "platform/owner_only.hpp"

namespace ostrel::windows_acl::repair {

// The private descriptor of a path: its owner and whether it is a folder.
using PrivateDescriptor = platform::OwnerOnly;

// The private descriptor for a SID. A SID must begin with "S-1-" and hold only "S", "-" and
// digits, and name a uid ("S-1-22-1-<uid>"); anything else is "invalid private-file reader SID".
std::expected<PrivateDescriptor, io::Error> private_sddl(std::string_view sid, bool folder);

// An O_PATH handle on `path` that does not follow a final link; a link is refused with
// "private path {} is a link".
std::expected<platform::Fd, io::Error> open_no_follow(const std::filesystem::path& path);

// Creates a new private file (an existing name fails) for reading and writing, private from
// its creation on, and checks the new handle against the descriptor.
std::expected<platform::Fd, io::Error> create_private_file(const std::filesystem::path& path,
                                                           const PrivateDescriptor& descriptor);

// Whether an open descriptor is private as `descriptor` says; the mismatch texts above.
std::expected<void, io::Error> handle_matches_private(int fd, const PrivateDescriptor& descriptor);

// The same for a path (links refused).
std::expected<void, io::Error> dacl_matches_sddl(const std::filesystem::path& path,
                                                 const PrivateDescriptor& descriptor);

// Makes a path private as `descriptor` says: nothing is changed when it already is; the result
// is the comparison after the change.
std::expected<void, io::Error> apply_sddl(const std::filesystem::path& path, const PrivateDescriptor& descriptor);

// "O:<owner SID> mode <octal mode>": an owner and mode written in the shape of a descriptor.
std::string owner_sddl(uid_t owner, mode_t mode);

// "sddl O:<owner SID> mode <octal mode> (this process: <current user's SID>)", for messages.
std::expected<std::string, io::Error> describe_acl(const std::filesystem::path& path);

// The owner SID of a path (a link's own owner, not its target's).
std::expected<std::string, io::Error> file_owner_sid(const std::filesystem::path& path);

// Repairs a private file that `expected_sid` (the current user's SID) owns: a foreign owner
// is refused with a permission-denied error and nothing changes; a link or a special file is
// never touched. Each failing step shows as "repair private file: <step>: <cause>". Success
// logs WARN "repaired the access control list of a private file this user owns".
std::expected<void, io::Error> repair_private_file(const std::filesystem::path& path, std::string_view expected_sid);

// The user a folder tree is handed to.
struct Owner {
    std::string sid;
    uid_t uid;
};

// Gives the entry behind `fd` to `owner` with the private mode of its kind and checks the
// result ("{shown} owner did not change to {sid}"). Needs root. `shown` names it in messages.
std::expected<void, io::Error> reassign_owner(const Owner& owner, bool folder, int fd,
                                              const std::filesystem::path& shown);

// Hands the absolute `folder` and everything below it to `owner` (elevated runs only). The
// folder is reached without following a link in any component, and the walk goes from
// descriptor to descriptor with O_NOFOLLOW: links, special files and files with more than one
// name are skipped, so a user-writable tree cannot steer the change to a file outside it.
// Failures show as step errors "reassign directory" (the folder) and "reassign child".
std::expected<void, io::Error> reassign_tree(const Owner& owner, const std::filesystem::path& folder);

// "repair private file: {step}: {cause}", with the cause's kind.
io::Error step_error(std::string_view step, const io::Error& cause);

}  // namespace ostrel::windows_acl::repair
