// The elevated side of the elevated job: the run "__install-claude-policy <job> <result>" that
// reads the staged job, records "started", performs the steps and records the outcome in a
// result file readable for the user who asked.
//
// The job file sits in a folder that user can write, so nothing in it is trusted on its own:
// the run acts only for the account that invoked it, only on that account's configuration
// folder and only on the system org-plugins folder, all established by the caller outside the
// job (for pkexec: PKEXEC_UID, and the folder resolved from root's own environment, which
// pkexec has cleared of the user's overrides).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "config/store/store.hpp"
#include "install/apply_error.hpp"
#include "install/elevated_job.hpp"

namespace ostrel::install::elevated_job::child {

struct Requester {
    std::string sid;                   // the invoking account's SID
    std::filesystem::path home;        // its home folder from the password database, absolute
    std::filesystem::path org_plugins_dir = {};  // the system org-plugins folder, absolute
    std::filesystem::path claude_code_dir = {};  // Claude Code's managed folder, absolute
    // Where the policy steps write; none: the machine's own store.
    std::shared_ptr<config::store::PolicyStore> policy_store = {};
};

// `args` are the words after the command: the job path and the result path. The steps run in
// the order of expected_steps, each refusing a target the requester may not ask for: policy
// values outside the program's own names, managed files other than Claude Code's
// "managed-settings.json" and "managed-mcp.json", staged files that are not the requester's
// own regular files reached without links. Failures read "{action} {path}: {cause}" or
// "policy: {cause}". Returns 0 when
// every step completed and the result was written, 1 on any failure (logged at ERROR
// "elevated installation failed"), 2 with the usage line as a WARN (stdio::warn_to_log) for missing words.
int run(std::span<const std::string> args, const Requester& requester);

// The "provision" step: creates the system org-plugins folder with its missing parents and
// grants the requester read and write on it and everything below it, as an ACL entry plus a
// default entry on every folder so that what is added later inherits it. Links are never
// followed: a link on the way to the folder fails, one inside it is left alone. Only the
// requester's own grant on the requester's system folder is run. Failures read
// "create org-plugins dir {path}: {cause}" or "grant org-plugins access {path}: {cause}".
std::expected<CompletedStep, ApplyError> provision_org_plugins(const OrgPluginsJob& job, const Requester& requester);

// The "own" step: hands the requester's configuration folder and everything below it back to
// the requester (root only: "SeRestorePrivilege is not held; the repair must run elevated").
// The folder must be the requester's configuration folder wherever its XDG settings put it: an
// absolute path inside the requester's home whose last component is the short slug, reached
// from the home without a link; another folder or owner is refused. Failures read
// "reassign owner {path}: {cause}".
std::expected<CompletedStep, ApplyError> own_private_dir(const PrivateDirJob& dir, const Requester& requester);

}  // namespace ostrel::install::elevated_job::child
