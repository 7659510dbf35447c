// The elevated side of the elevated job: the run "__install-claude-policy <job> <result>" that
// reads the staged job, records "started", performs the steps and records the outcome in a
// result file readable for the user who asked.
//
// The job file sits in a folder that user can write, so nothing in it is trusted on its own:
// the run acts only for the account that invoked it and only on that account's configuration
// folder, both established by the caller outside the job (for pkexec: PKEXEC_UID).
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "install/elevated_job.hpp"
#include "io/error.hpp"

namespace ostrel::install::elevated_job::child {

struct Requester {
    std::string sid;                   // the invoking account's SID
    std::filesystem::path config_dir;  // its configuration folder, absolute
};

// `args` are the words after the command: the job path and the result path. Returns 0 when
// every step completed and the result was written, 1 on any failure (logged at ERROR
// "elevated installation failed"), 2 with a usage line on standard error for missing words.
int run(std::span<const std::string> args, const Requester& requester);

// The "own" step: hands the requester's configuration folder and everything below it back to
// the requester (root only: "SeRestorePrivilege is not held; the repair must run elevated").
// A folder or owner other than the requester's is refused. Failures read
// "reassign owner {path}: {cause}".
std::expected<CompletedStep, io::Error> own_private_dir(const PrivateDirJob& dir, const Requester& requester);

}  // namespace ostrel::install::elevated_job::child
