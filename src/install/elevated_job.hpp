// The elevated job: a change that needs administrator rights, described in one record, carried
// out by an elevated run of this executable ("__install-claude-policy <job> <result>"), and
// accepted only when the run's result names exactly the steps asked for and the effect can be
// seen from this side. One job can write Claude Desktop machine policy, clear it, write the
// program's own policy values, create the org-plugins folder, install or remove Claude Code
// managed files and hand private folders back to a user; one approval covers all of it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "install/policy_receipt.hpp"
#include "io/error.hpp"
#include "json/strict.hpp"
#include "platform/elevation.hpp"
#include "platform/environment.hpp"

namespace ostrel::install::elevated_job {

inline constexpr std::uint32_t kProtocol = 2;
inline constexpr std::string_view kCommand = "__install-claude-policy";
// The target of the "clear_policy" step.
inline constexpr std::string_view kClearPolicyTarget = "SOFTWARE\\Policies\\Claude in the machine policy folder";

// A folder whose owner and private mode are to be reset to the user `owner_sid` names.
struct PrivateDirJob {
    std::string path;
    std::string owner_sid;
    friend bool operator==(const PrivateDirJob&, const PrivateDirJob&) = default;
};

// The shared org-plugins folder to create and to grant `grant_user` read-write access on.
struct OrgPluginsJob {
    std::string path;
    std::string grant_user;
    friend bool operator==(const OrgPluginsJob&, const OrgPluginsJob&) = default;
};

// A file to copy from `staged` to the protected place `dest`.
struct ManagedFileJob {
    std::string staged;
    std::string dest;
    friend bool operator==(const ManagedFileJob&, const ManagedFileJob&) = default;
};

// Every key is written; a missing one reads as null or empty, unknown ones are ignored.
struct ElevatedJob {
    std::optional<std::string> reg_path = std::nullopt;  // a staged ".reg" profile to write as machine policy
    std::optional<OrgPluginsJob> org_plugins = std::nullopt;
    std::vector<std::string> clear_values = {};  // Claude policy value names to delete
    std::vector<std::pair<std::string, std::string>> ostrel_values = {};  // JSON: ["name", "value"] arrays
    std::vector<ManagedFileJob> managed_files = {};
    std::vector<std::string> remove_files = {};
    std::vector<PrivateDirJob> private_dirs = {};
    friend bool operator==(const ElevatedJob&, const ElevatedJob&) = default;
};

// "job.json".
struct StagedJob {
    std::uint32_t version = kProtocol;
    std::string requester_sid;
    std::string id;
    ElevatedJob job;
};

struct CompletedStep {
    std::string operation;
    std::string target;
    std::vector<PolicyReceipt> policies;
    friend bool operator==(const CompletedStep&, const CompletedStep&) = default;
};

namespace state {
struct Started {};
struct Completed {
    std::vector<CompletedStep> steps;
};
struct Failed {
    std::vector<CompletedStep> steps;
    std::string error;
};
}  // namespace state
// Where a run stands; JSON tagged by "state": "started", "completed", "failed".
using ElevatedState = std::variant<state::Started, state::Completed, state::Failed>;

// "result.json".
struct ElevatedResult {
    std::uint32_t version = kProtocol;
    std::string job_id;
    ElevatedState outcome;
};

void to_json(json::Value& out, const PrivateDirJob& v);
void to_json(json::Value& out, const OrgPluginsJob& v);
void to_json(json::Value& out, const ManagedFileJob& v);
void to_json(json::Value& out, const ElevatedJob& v);
void to_json(json::Value& out, const StagedJob& v);
void to_json(json::Value& out, const CompletedStep& v);
void to_json(json::Value& out, const ElevatedResult& v);
std::expected<PrivateDirJob, json::Error> json_read(const json::Value& v, json::Tag<PrivateDirJob>);
std::expected<OrgPluginsJob, json::Error> json_read(const json::Value& v, json::Tag<OrgPluginsJob>);
std::expected<ManagedFileJob, json::Error> json_read(const json::Value& v, json::Tag<ManagedFileJob>);
std::expected<ElevatedJob, json::Error> json_read(const json::Value& v, json::Tag<ElevatedJob>);
std::expected<StagedJob, json::Error> json_read(const json::Value& v, json::Tag<StagedJob>);
std::expected<CompletedStep, json::Error> json_read(const json::Value& v, json::Tag<CompletedStep>);
std::expected<ElevatedResult, json::Error> json_read(const json::Value& v, json::Tag<ElevatedResult>);

// A record written compactly; texts that are not UTF-8 get replacement characters.
std::string compact(const json::Value& v);

// What the result check finds.
struct ElevatedResultError {
    struct UnsupportedProtocol {
        std::uint32_t found;
    };
    struct ForeignJob {};
    struct Unfinished {};
    struct ExitCode {
        std::uint32_t code;
    };
    struct MissingSteps {};
    struct Failed {
        std::vector<CompletedStep> steps;
        std::string error;
    };
    std::variant<UnsupportedProtocol, ForeignJob, Unfinished, ExitCode, MissingSteps, Failed> value;
    std::string text() const;
};

struct ElevatedError {
    // The elevated run could not be started or awaited; stage and code serve diagnostics only.
    struct LaunchFailed {
        std::uint32_t stage;
        std::uint32_t code;
    };
    struct Result {
        ElevatedResultError error;
    };
    struct NotLanded {
        std::string text;
    };
    std::variant<LaunchFailed, Result, NotLanded> value;
    std::string text() const;
};

struct ElevationDeclined {
    std::optional<std::string> text;
    std::string display() const;
};

struct ElevatedJobError {
    std::variant<ElevatedError, ElevationDeclined, io::Error> value;
    std::string text() const;
};

// The steps a job asks for, in the order a run performs them: "policy" (target the profile
// path), "clear_policy" (kClearPolicyTarget), "ostrel_policy" (the program's own
// policy key), "provision" (the org-plugins folder), then one "install" per managed file (its
// destination), one "remove" per file and one "own" per private folder.
std::vector<CompletedStep> expected_steps(const ElevatedJob& job);

// Accepts a result: protocol 2, this job's id, finished, and for "completed" a zero exit code
// and exactly the expected (operation, target) pairs in order; the result's steps.
std::expected<std::vector<CompletedStep>, ElevatedResultError> check_result(const ElevatedResult& result,
                                                                            std::string_view job_id,
                                                                            std::uint32_t exit_code,
                                                                            std::span<const CompletedStep> expected);

// Runs the job elevated in a fresh "elevated-job-XXXXXX" folder inside `work_dir` (a private
// folder of the user's own, never the shared temporary folder; removed again at the end),
// waits for it, checks its result and the effects from this side, and gives back its steps.
// `requester_sid` is the current user's SID; the result files are written readable for it. An
// org-plugins folder must then be one this user may modify throughout (check_path_access in
// `env`; its failure is the Io error), every managed file must hold its staged bytes (Io), every
// private folder must be owned by its owner and every removed file be gone (NotLanded).
std::expected<std::vector<CompletedStep>, ElevatedJobError> run(const std::filesystem::path& work_dir,
                                                                const ElevatedJob& job, std::string_view requester_sid,
                                                                platform::ElevatedLauncher& launcher,
                                                                const platform::Environment& env = {});

// Success when some step has exactly this operation and target; else NotLanded
// "elevated receipt lacks {operation} {target}".
std::expected<void, ElevatedError> require_receipt_entry(std::span<const CompletedStep> steps,
                                                         std::string_view operation, std::string_view target);

}  // namespace ostrel::install::elevated_job
