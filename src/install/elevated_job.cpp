/*
 * Carries a job from the unprivileged side to the elevated run and judges what comes back. run()
 * writes the job as JSON under a fresh id, launches the child with the paths of the job and result
 * files, parses the result, lets check_result compare it with expected_steps, and then looks at
 * the file system itself for folder access, file bytes, owners and removals. The to_json and
 * json_read pairs define the format both processes share, so a key changed in one must change in
 * the other. Errors nest from ElevatedResultError through ElevatedError to ElevatedJobError.
 */
#include "install/elevated_job.hpp"

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "brand.hpp"
#include "fsutil/files.hpp"
#include "fsutil/scoped_dir.hpp"
#include "identifiers/uuid.hpp"
#include "install/apply/path_access.hpp"
#include "windows_acl/repair.hpp"

namespace ostrel::install::elevated_job {

namespace {

// Doubled braces print as single ones, so a removal of "/a/b" without receipts reads CompletedStep
// { operation: "remove", target: "/a/b", policies: [] }.
std::string step_debug(const CompletedStep& step) {
    std::vector<std::string> receipts;
    for (const auto& r : step.policies) receipts.push_back(receipt_debug(r));
    return fmt::format("CompletedStep {{ operation: \"{}\", target: \"{}\", policies: [{}] }}", step.operation,
                       step.target, fmt::join(receipts, ", "));
}

// These two overloads wrap either kind of error in the variant run() returns, so its many early
// exits need not spell out the nesting.
std::unexpected<ElevatedJobError> job_error(ElevatedError e) { return std::unexpected(ElevatedJobError{std::move(e)}); }
std::unexpected<ElevatedJobError> job_error(io::Error e) { return std::unexpected(ElevatedJobError{std::move(e)}); }

}  // namespace

void to_json(json::Value& out, const PrivateDirJob& v) {
    out = json::Value{{"path", v.path}, {"owner_sid", v.owner_sid}};
}

void to_json(json::Value& out, const OrgPluginsJob& v) {
    out = json::Value{{"path", v.path}, {"grant_user", v.grant_user}};
}

void to_json(json::Value& out, const ManagedFileJob& v) {
    out = json::Value{{"staged", v.staged}, {"dest", v.dest}};
}

void to_json(json::Value& out, const ElevatedJob& v) {
    out = json::Value::object();
    // Both branches are made json::Value because the conditional needs one common type; an absent
    // option is written as null and its key stays present.
    out["reg_path"] = v.reg_path ? json::Value(*v.reg_path) : json::Value(nullptr);
    out["org_plugins"] = v.org_plugins ? json::Value(*v.org_plugins) : json::Value(nullptr);
    out["clear_values"] = v.clear_values;
    // Pairs go out as two-element arrays, which keeps their order and any repeated name; an object
    // keyed by name would lose both.
    json::Value pairs = json::Value::array();
    for (const auto& [name, value] : v.ostrel_values) pairs.push_back(json::Value::array({name, value}));
    out["ostrel_values"] = std::move(pairs);
    out["managed_files"] = v.managed_files;
    out["remove_files"] = v.remove_files;
    out["private_dirs"] = v.private_dirs;
}

void to_json(json::Value& out, const StagedJob& v) {
    out = json::Value{{"version", v.version}, {"requester_sid", v.requester_sid}, {"id", v.id}, {"job", v.job}};
}

void to_json(json::Value& out, const CompletedStep& v) {
    out = json::Value{{"operation", v.operation}, {"target", v.target}, {"policies", v.policies}};
}

// Writes "steps" and "error" only for the states that own them. read_state refuses unknown keys
// for completed and failed, so an "error" added to a completed outcome would make the whole result
// unreadable.
void to_json(json::Value& out, const ElevatedResult& v) {
    out = json::Value::object();
    out["version"] = v.version;
    out["job_id"] = v.job_id;
    json::Value outcome = json::Value::object();
    if (std::holds_alternative<state::Started>(v.outcome)) {
        outcome["state"] = "started";
    } else if (const auto* c = std::get_if<state::Completed>(&v.outcome)) {
        outcome["state"] = "completed";
        outcome["steps"] = c->steps;
    } else {
        const auto& f = std::get<state::Failed>(v.outcome);
        outcome["state"] = "failed";
        outcome["steps"] = f.steps;
        outcome["error"] = f.error;
    }
    out["outcome"] = std::move(outcome);
}

std::expected<PrivateDirJob, json::Error> json_read(const json::Value& v, json::Tag<PrivateDirJob>) {
    auto f = TRY(json::Fields::open(v, "PrivateDirJob"));
    auto path = TRY(f.required<std::string>("path"));
    auto owner_sid = TRY(f.required<std::string>("owner_sid"));
    return PrivateDirJob{std::move(path), std::move(owner_sid)};
}

std::expected<OrgPluginsJob, json::Error> json_read(const json::Value& v, json::Tag<OrgPluginsJob>) {
    auto f = TRY(json::Fields::open(v, "OrgPluginsJob"));
    auto path = TRY(f.required<std::string>("path"));
    auto grant_user = TRY(f.required<std::string>("grant_user"));
    return OrgPluginsJob{std::move(path), std::move(grant_user)};
}

std::expected<ManagedFileJob, json::Error> json_read(const json::Value& v, json::Tag<ManagedFileJob>) {
    auto f = TRY(json::Fields::open(v, "ManagedFileJob"));
    auto staged = TRY(f.required<std::string>("staged"));
    auto dest = TRY(f.required<std::string>("dest"));
    return ManagedFileJob{std::move(staged), std::move(dest)};
}

std::expected<ElevatedJob, json::Error> json_read(const json::Value& v, json::Tag<ElevatedJob>) {
    auto f = TRY(json::Fields::open(v, "ElevatedJob"));
    ElevatedJob job;
    job.reg_path = TRY(f.optional<std::string>("reg_path"));
    job.org_plugins = TRY(f.optional<OrgPluginsJob>("org_plugins"));
    job.clear_values = TRY(f.optional<std::vector<std::string>>("clear_values")).value_or(std::vector<std::string>{});
    const auto pairs = TRY(f.optional<std::vector<std::vector<std::string>>>("ostrel_values"))
                           .value_or(std::vector<std::vector<std::string>>{});
    // An inner array must hold exactly two strings: ["a"] stops the read with "found 1 strings",
    // and so does one of three, so no name reaches the job without its value.
    for (const auto& pair : pairs) {
        if (pair.size() != 2)
            return std::unexpected(json::Error{fmt::format(
                "ElevatedJob.ostrel_values: expected a [name, value] pair, found {} strings", pair.size())});
        job.ostrel_values.emplace_back(pair[0], pair[1]);
    }
    job.managed_files =
        TRY(f.optional<std::vector<ManagedFileJob>>("managed_files")).value_or(std::vector<ManagedFileJob>{});
    job.remove_files = TRY(f.optional<std::vector<std::string>>("remove_files")).value_or(std::vector<std::string>{});
    job.private_dirs =
        TRY(f.optional<std::vector<PrivateDirJob>>("private_dirs")).value_or(std::vector<PrivateDirJob>{});
    return job;
}

std::expected<StagedJob, json::Error> json_read(const json::Value& v, json::Tag<StagedJob>) {
    auto f = TRY(json::Fields::open(v, "StagedJob"));
    // The version is only read here; the elevated side's read_job compares it with kProtocol after
    // the whole record has parsed.
    const auto version = TRY(f.required<std::uint32_t>("version"));
    auto requester_sid = TRY(f.required<std::string>("requester_sid"));
    auto id = TRY(f.required<std::string>("id"));
    auto job = TRY(f.required<ElevatedJob>("job"));
    return StagedJob{version, std::move(requester_sid), std::move(id), std::move(job)};
}

std::expected<CompletedStep, json::Error> json_read(const json::Value& v, json::Tag<CompletedStep>) {
    static constexpr std::array<std::string_view, 3> kKeys{"operation", "target", "policies"};
    auto f = TRY(json::Fields::open(v, "CompletedStep"));
    // Results are read strictly, unlike jobs. A field added to CompletedStep must be listed in
    // kKeys as well as in to_json, or a result that carries it is refused.
    TRY(json::deny_unknown_fields(v, kKeys));
    auto operation = TRY(f.required<std::string>("operation"));
    auto target = TRY(f.required<std::string>("target"));
    auto policies = TRY(f.required<std::vector<PolicyReceipt>>("policies"));
    return CompletedStep{std::move(operation), std::move(target), std::move(policies)};
}

namespace {

// The tag is read first because the set of permitted keys depends on it: "error" belongs to failed
// but is unknown to completed.
std::expected<ElevatedState, json::Error> read_state(const json::Value& v) {
    auto f = TRY(json::Fields::open(v, "ElevatedState"));
    const auto tag = TRY(f.required<json::Value>("state"));
    enum class Tag { Started, Completed, Failed };
    switch (TRY(json::read_variant<Tag>(
        tag, {{"started", Tag::Started}, {"completed", Tag::Completed}, {"failed", Tag::Failed}}))) {
        case Tag::Started: return state::Started{};
        case Tag::Completed: {
            static constexpr std::array<std::string_view, 2> kKeys{"state", "steps"};
            TRY(json::deny_unknown_fields(v, kKeys));
            auto steps = TRY(f.required<std::vector<CompletedStep>>("steps"));
            return state::Completed{std::move(steps)};
        }
        // Failed leaves the switch and is handled below, where it is the only state left, so the
        // function ends in a return on that path too.
        case Tag::Failed: break;
    }
    static constexpr std::array<std::string_view, 3> kKeys{"state", "steps", "error"};
    TRY(json::deny_unknown_fields(v, kKeys));
    auto steps = TRY(f.required<std::vector<CompletedStep>>("steps"));
    auto error = TRY(f.required<std::string>("error"));
    return state::Failed{std::move(steps), std::move(error)};
}

}  // namespace

std::expected<ElevatedResult, json::Error> json_read(const json::Value& v, json::Tag<ElevatedResult>) {
    static constexpr std::array<std::string_view, 3> kKeys{"version", "job_id", "outcome"};
    auto f = TRY(json::Fields::open(v, "ElevatedResult"));
    TRY(json::deny_unknown_fields(v, kKeys));
    const auto version = TRY(f.required<std::uint32_t>("version"));
    auto job_id = TRY(f.required<std::string>("job_id"));
    auto outcome = TRY(read_state(TRY(f.required<json::Value>("outcome"))));
    return ElevatedResult{version, std::move(job_id), std::move(outcome)};
}

// An indent of -1 puts the record on one line. The library's default handler throws on text that
// is not UTF-8, which a path or an error message may contain; replace keeps writing a record from
// failing that way.
std::string compact(const json::Value& v) { return v.dump(-1, ' ', false, json::Value::error_handler_t::replace); }

namespace {

using E = ElevatedResultError;

std::string show(const E::UnsupportedProtocol& e) {
    return fmt::format("elevated result protocol {} is unsupported; expected {}", e.found, kProtocol);
}
std::string show(const E::ForeignJob&) { return "elevated result belongs to another installation job"; }
std::string show(const E::Unfinished&) { return "elevated installation started but did not finish"; }
std::string show(const E::ExitCode& e) {
    return fmt::format("elevated installation exited {}; completion cannot be accepted", e.code);
}
// check_result gives this one error for a wrong number of steps, a different operation or target
// at some position, and a policy step without a receipt.
std::string show(const E::MissingSteps&) {
    return "elevated installation reported completion without all requested steps";
}
std::string show(const E::Failed& e) {
    std::vector<std::string> steps;
    for (const auto& s : e.steps) steps.push_back(step_debug(s));
    return fmt::format("elevated installation failed after verified steps [{}]: {}", fmt::join(steps, ", "), e.error);
}
std::string show(const ElevatedError::LaunchFailed&) { return "the elevated helper could not run"; }
std::string show(const ElevatedError::Result& r) { return r.error.text(); }
std::string show(const ElevatedError::NotLanded& n) {
    return fmt::format("the elevated change did not land: {}", n.text);
}
// This overload lets the visit in ElevatedJobError::text go one level down: a failed check passes
// through ElevatedError::text and Result to the text of ElevatedResultError.
std::string show(const ElevatedError& e) { return e.text(); }
std::string show(const ElevationDeclined& e) { return e.display(); }
std::string show(const io::Error& e) { return e.message; }

}  // namespace

std::string ElevatedResultError::text() const {
    return std::visit([](const auto& e) { return show(e); }, value);
}

std::string ElevatedError::text() const {
    return std::visit([](const auto& e) { return show(e); }, value);
}

std::string ElevationDeclined::display() const {
    // run() builds ElevationDeclined without a text, so a refusal that comes from there shows this
    // fallback sentence.
    return text.value_or("administrator approval was declined; the change was not made");
}

std::string ElevatedJobError::text() const {
    return std::visit([](const auto& e) { return show(e); }, value);
}

// Must agree with perform() on the elevated side in order, operation names and targets, since
// check_result compares position by position. A job with a reg_path and two remove_files gives
// "policy", "remove", "remove"; an empty job gives no steps. The policies stay empty because what
// a receipt says cannot be known beforehand and is not compared.
std::vector<CompletedStep> expected_steps(const ElevatedJob& job) {
    std::vector<CompletedStep> steps;
    if (job.reg_path) steps.push_back(CompletedStep{"policy", *job.reg_path, {}});
    if (!job.clear_values.empty()) steps.push_back(CompletedStep{"clear_policy", std::string(kClearPolicyTarget), {}});
    if (!job.ostrel_values.empty()) steps.push_back(CompletedStep{"ostrel_policy", brand::policy_key(), {}});
    if (job.org_plugins) steps.push_back(CompletedStep{"provision", job.org_plugins->path, {}});
    for (const auto& file : job.managed_files) steps.push_back(CompletedStep{"install", file.dest, {}});
    for (const auto& path : job.remove_files) steps.push_back(CompletedStep{"remove", path, {}});
    for (const auto& dir : job.private_dirs) steps.push_back(CompletedStep{"own", dir.path, {}});
    return steps;
}

std::expected<std::vector<CompletedStep>, ElevatedResultError> check_result(const ElevatedResult& result,
                                                                            std::string_view job_id,
                                                                            std::uint32_t exit_code,
                                                                            std::span<const CompletedStep> expected) {
    // The version comes first because the other fields can be relied on only under a known
    // protocol, and the id second so that another job's outcome is never interpreted.
    if (result.version != kProtocol) return std::unexpected(E{E::UnsupportedProtocol{result.version}});
    if (result.job_id != job_id) return std::unexpected(E{E::ForeignJob{}});
    // Started is the child's first write, so finding it here means the final write did not replace
    // it, whatever the exit code says.
    if (std::holds_alternative<state::Started>(result.outcome)) return std::unexpected(E{E::Unfinished{}});
    // Tested before the exit code because the child returns 1 when a step fails; the other order
    // would report "exited 1" and lose the failure text and the steps already done.
    if (const auto* failed = std::get_if<state::Failed>(&result.outcome))
        return std::unexpected(E{E::Failed{failed->steps, failed->error}});
    if (exit_code != 0) return std::unexpected(E{E::ExitCode{exit_code}});
    const auto& steps = std::get<state::Completed>(result.outcome).steps;
    // Equal sizes are required before the loop, which indexes both lists with the same i.
    if (steps.size() != expected.size()) return std::unexpected(E{E::MissingSteps{}});
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // The two operations that write policy values must bring at least one receipt, so a
        // "policy" step with the right target but empty policies is still MissingSteps.
        // "clear_policy" and the file steps come without receipts.
        const bool carries_receipt = steps[i].operation == "policy" || steps[i].operation == "ostrel_policy";
        if (steps[i].operation != expected[i].operation || steps[i].target != expected[i].target ||
            (carries_receipt && steps[i].policies.empty()))
            return std::unexpected(E{E::MissingSteps{}});
    }
    return steps;
}

std::expected<std::vector<CompletedStep>, ElevatedJobError> run(const std::filesystem::path& work_dir,
                                                                const ElevatedJob& job, std::string_view requester_sid,
                                                                platform::ElevatedLauncher& launcher,
                                                                const platform::Environment& env) {
    // The scoped folder must outlive the launch and the reading of the result, so it is held in a
    // local until run() returns.
    auto folder = fsutil::make_scoped_dir(work_dir, "elevated-job-");
    if (!folder) return job_error(folder.error());

    // A new id for each run ties the result to this launch: the child copies it from the job into
    // the result, and check_result compares the two.
    const auto id = identifiers::new_uuid_string();
    const auto job_path = folder->path() / "job.json";
    const auto result_path = folder->path() / "result.json";
    if (auto written =
            fsutil::write_private_file(job_path, compact(StagedJob{kProtocol, std::string(requester_sid), id, job}));
        !written)
        return job_error(written.error());

    // The child takes the job path as its first argument and the result path as its second, so
    // their order here is part of the protocol.
    auto exit_code = launcher.run_elevated({std::string(kCommand), job_path.string(), result_path.string()});
    if (!exit_code) {
        // A launch error is either a technical failure, which keeps its stage and code, or is
        // treated as the user's refusal.
        if (const auto* failed = std::get_if<platform::ElevatedLaunchFailed>(&exit_code.error()))
            return job_error(ElevatedError{ElevatedError::LaunchFailed{failed->stage, failed->code}});
        return std::unexpected(ElevatedJobError{ElevationDeclined{}});
    }

    // Two failures are told apart: the outer value says whether reading worked, the inner one
    // whether the file was there. A child that stops before its first write leaves no file, so
    // that case ends as ENOENT here and its exit code is not reported.
    auto text = fsutil::read_to_string_if_exists(result_path);
    if (!text) return job_error(text.error());
    if (!*text) return job_error(io::os_error(ENOENT));
    auto result = json::read_text<ElevatedResult>(**text);
    if (!result) return job_error(io::error(io::ErrorKind::InvalidData, result.error().text()));

    // The claims are checked before the effects, so the tests below run only for a job whose steps
    // were all reported as done.
    auto steps = check_result(*result, id, *exit_code, expected_steps(job));
    if (!steps) return job_error(ElevatedError{ElevatedError::Result{steps.error()}});

    if (job.org_plugins)
        if (auto access = apply::check_path_access(job.org_plugins->path, env); !access)
            return job_error(std::move(access.error()));
    // The staged files are read again and compared with their destinations, so the caller must
    // leave them in place and unchanged until run() returns.
    for (const auto& file : job.managed_files) {
        auto staged = fsutil::read_to_string_if_exists(file.staged);
        if (!staged) return job_error(staged.error());
        if (!*staged) return job_error(io::os_error(ENOENT));
        if (auto same = fsutil::verify_written(file.dest, **staged); !same) return job_error(same.error());
    }
    for (const auto& dir : job.private_dirs) {
        auto owner = windows_acl::repair::file_owner_sid(dir.path);
        if (!owner) return job_error(owner.error());
        // Owners are compared as SID strings, so dir.owner_sid must be spelled as file_owner_sid
        // returns it.
        if (*owner != dir.owner_sid)
            return job_error(ElevatedError{ElevatedError::NotLanded{
                fmt::format("{} is owned by {} after elevated repair, expected {}", dir.path, *owner, dir.owner_sid)}});
    }
    for (const auto& path : job.remove_files) {
        std::error_code ec;
        // symlink_status looks at the path itself, so a link whose target is gone still counts as
        // existing. A missing path may also set the error code, which is why that one code is let
        // through below while others end the run.
        const bool exists = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
        if (ec && ec != std::errc::no_such_file_or_directory) return job_error(io::os_error(ec.value()));
        if (exists)
            return job_error(
                ElevatedError{ElevatedError::NotLanded{fmt::format("{} still exists after elevated removal", path)}});
    }
    return std::move(*steps);
}

// Looks for the pair at any position and ignores the policies, so repeated steps do no harm and an
// empty list always fails.
std::expected<void, ElevatedError> require_receipt_entry(std::span<const CompletedStep> steps,
                                                         std::string_view operation, std::string_view target) {
    for (const auto& step : steps)
        if (step.operation == operation && step.target == target) return {};
    return std::unexpected(
        ElevatedError{ElevatedError::NotLanded{fmt::format("elevated receipt lacks {} {}", operation, target)}});
}

}  // namespace ostrel::install::elevated_job
