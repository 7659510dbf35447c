// Keeps the writer's inbox empty of what the writer will not take. The inbox is writable by
// every account and its path unit starts the writer while it holds anything, so one entry left
// behind would start the writer again and again until the service manager gives up on it.
//
// Whatever a run listed is taken out once the run is done with it: a folder is moved whole into
// the root-only quarantine folder beside the inbox (removing a tree another account can still
// change from inside would race with it), anything else is unlinked. Quarantined entries are
// removed a day later, walking through descriptors so that a link planted inside is removed,
// never followed.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "io/error.hpp"
#include "platform/owner_only.hpp"

namespace ostrel::install::policy_writer::inbox {

inline constexpr std::string_view kQuarantineName = "quarantine";
inline constexpr std::chrono::hours kQuarantineAge{24};
// Deeper trees are refused rather than risk the stack.
inline constexpr int kMaxDepth = 64;

// Removes `name` in the folder `dir_fd` holds and everything below it, through descriptors
// only: a link is removed, never followed, and a folder swapped for a link meanwhile is not
// entered. Already gone is success; a tree deeper than kMaxDepth fails "folders nested too deep".
std::expected<void, io::Error> remove_tree_at(int dir_fd, const std::string& name, int depth = 0);

// "quarantine" in the spool root `root_fd` holds, created when missing: a folder owned by root
// with mode 0700, reached without a link.
std::expected<platform::Fd, io::Error> open_quarantine(int root_fd);

// Takes `name` out of the folder `inbox_fd` holds: a folder is renamed into `quarantine_fd`
// under a fresh name, anything else (a file, a link, a FIFO, a socket) is unlinked. An entry
// already gone is success. True when it went into quarantine.
std::expected<bool, io::Error> take_out(int inbox_fd, int quarantine_fd, std::string_view name);

// Removes every quarantined entry whose last change is older than `age`; failures only log.
void empty_quarantine(int quarantine_fd, std::chrono::seconds age = kQuarantineAge);

}  // namespace ostrel::install::policy_writer::inbox
