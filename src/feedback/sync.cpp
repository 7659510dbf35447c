/*
 * Moves installation evidence between the outbox file and the gateway. recover_pending turns
 * pending installations into queued receipts, deliver_receipts posts the queued ones, and
 * flush_native_sessions records the sessions whose bindings a later delivery reports. Progress is
 * written to the outbox after each step, so a pass that is cut short leaves the rest for the next
 * one. The coroutines hand file work to the blocking executor and do network calls on their own.
 * Separately, evidence_job takes the install lock in a way that can be cancelled, and one evidence
 * check can be registered for the whole process.
 */
#include "feedback/sync.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "digest.hpp"
#include "feedback/transport/readback.hpp"
#include "obs/event.hpp"
#include "proxy/forward/body.hpp"
#include "sync/process_lock.hpp"
#include "tasks/blocking.hpp"
#include "tasks/time_limit.hpp"
#include "tasks/watched.hpp"

namespace ostrel::feedback::sync {

namespace {

// The lock job's hand-over: the job cannot be interrupted while it waits for the lock, so it is
// left to finish on its own and gives its descriptor back only while someone still wants it.
struct LockJob {
    // Guards result and abandoned, which the pool thread and the waiting coroutine both touch.
    std::mutex mutex;
    // Empty until the job has its answer; the inner value is then the held lock or the error of
    // taking it.
    std::optional<std::expected<platform::Fd, io::Error>> result;
    // Set and tested under the mutex, so the lock is released in either order: a result stored
    // first is reset by the waiter, and one that comes later is not stored at all.
    bool abandoned = false;
    // Set after the result has been stored, so a waiter that was not cancelled finds the result
    // present.
    tasks::Watched<bool> finished{false};
};

// Takes its own reference to the job, which keeps `finished` alive while it is being watched.
boost::asio::awaitable<void> until_finished(std::shared_ptr<LockJob> job) {
    auto subscription = job->finished.subscribe();
    // The current value is tested before waiting, so a job that finished before the subscription
    // is not missed.
    while (!subscription.current())
        if (!co_await subscription.changed()) co_return;
}

// Not owned: nothing here deletes the object, so whoever registers it must keep it alive while it
// can still be used.
std::atomic<const EvidenceCheck*> registered{nullptr};

constexpr std::string_view kRecoveryTarget = "nimbrel_ostrel::feedback::sync";

// Stands for both a plan of another publication and a skill file with another digest; the caller
// cannot tell the two apart.
FeedbackError plan_mismatch() {
    return FeedbackError{FeedbackError::Readback{{ostrel::sync::apply::evidence::ReadbackError::PlanMismatch{}}}};
}

// The plan is the publication the installation was recorded for, and its SKILL.md is the one
// the signed manifest describes.
std::expected<void, FeedbackError> plan_matches(const ConsumerInstallationPlan& plan,
                                                const outbox_installations::PendingInstallation& installation,
                                                std::string_view skill_digest) {
    const auto& publication = installation.publication;
    // cmp_equal is needed because the plan's generation is unsigned and the manifest's is signed.
    // With a plain ==, a signed -1 would be converted and equal 18446744073709551615; here the two
    // differ.
    if (plan.publication_id != publication.publication_id || plan.resource_id != publication.resource_id ||
        plan.revision_id != publication.revision_id || !std::cmp_equal(plan.generation, publication.generation) ||
        plan.bundle_digest.str() != publication.bundle_digest.str() || plan.host != installation.host)
        return std::unexpected(plan_mismatch());
    // recover_installation builds its receipt in a loop over the roots and then dereferences it,
    // so an empty list has to stop here.
    if (installation.roots.empty())
        return std::unexpected(
            FeedbackError{FeedbackError::Readback{{ostrel::sync::apply::evidence::ReadbackError::NoInstalledRoot{}}}});
    // Has to come before the search below, whose result is used without a test for the end: that
    // the plan has a kSkillFile entry is taken from this check.
    TRY(transport::check_plan(plan));
    const auto skill = std::ranges::find(plan.runtime_files, transport::kSkillFile, &InstallationPlanFile::path);
    // Hashes the bytes in the plan before anything is written, so a mismatch leaves the installed
    // folders untouched.
    if (sha256_hex(skill->bytes) != skill_digest) return std::unexpected(plan_mismatch());
    return {};
}

using DueInstallations = std::vector<std::pair<std::string, outbox_installations::PendingInstallation>>;

// In key order, the first 16 not superseded, still published, of `host` and due at `now`.
DueInstallations due_installations(DueInstallations listed, const ostrel::sync::manifest::SignedManifest& manifest,
                                   ReceiptHost host, rfc3339::Time now) {
    DueInstallations kept;
    for (auto& [key, installation] : listed) {
        // Counts the kept ones, not the listed ones: if the first 10 of 40 are superseded and the
        // others qualify, numbers 11 to 26 are kept.
        if (kept.size() == kRecoveryLimit) break;
        // The cheap tests come first; still_published searches the manifest and runs just for what
        // is left.
        if (!installation.superseded && installation.host == host && installation.next_attempt <= now &&
            outbox_installations::still_published(manifest, installation))
            kept.emplace_back(std::move(key), std::move(installation));
    }
    // Due installations beyond the limit are dropped here, so they do not show up in the
    // `remaining` count of the pass.
    return kept;
}

// The signed digest of the skill file `installation` was recorded for; still_published holds.
std::string recovery_skill_digest(const ostrel::sync::manifest::SignedManifest& manifest,
                                  const outbox_installations::PendingInstallation& installation) {
    // Returns the first skill with an equal publication that is meant for the host. An empty hosts
    // list means the skill is for every host.
    for (const auto& skill : manifest.skills)
        if (skill.publication == installation.publication &&
            (skill.hosts.empty() || std::ranges::any_of(skill.hosts, [&](const std::string& id) {
                 // The manifest names host ids while the installation holds a receipt host, so the
                 // id is mapped before comparing.
                 return host_family_of(id) == installation.host;
             })))
            return skill.sha256.str();
    // Reached when no skill matches, which the still_published test on the same manifest has
    // already ruled out for kept installations.
    return {};
}

using Delivered = std::expected<void, FeedbackError>;

// Due for the pass: a receipt waiting for (another) attempt, or a fully verified
// acknowledgement with a session binding still to report.
bool delivery_due(const outbox::Entry& entry, rfc3339::Time now) {
    using D = outbox::DeliveryState;
    // Both of these states wait for next_attempt; an entry due exactly at `now` counts.
    if (std::holds_alternative<D::Unacknowledged>(entry.delivery.value) ||
        std::holds_alternative<D::CredentialRejected>(entry.delivery.value))
        return entry.next_attempt <= now;
    // Open bindings do not wait for next_attempt, so they are tried again on each pass. An entry
    // in another state without an acknowledgement gives null here and is not due.
    const auto* response = entry.delivery.acknowledged();
    return response && response->fully_verified &&
           std::ranges::any_of(entry.session_bindings, [](const auto& binding) { return !binding.second; });
}

// Gives the gateway's status for a rejection, such as 401, and 0 for a failure of another kind,
// which has no status to record.
std::uint16_t rejected_status(const FeedbackError& error) {
    const auto* rejected = std::get_if<FeedbackError::Rejected>(&error.kind);
    return rejected ? rejected->status : 0;
}

}  // namespace

// Base behaviour for a check with no receipts to run: it succeeds at once. The delivery itself is
// the free function of the same name below.
boost::asio::awaitable<Delivered> EvidenceCheck::run_receipts(std::string, platform::Environment,
                                                              boost::asio::any_io_executor) const {
    co_return Delivered{};
}

boost::asio::awaitable<Delivered> deliver_receipts(enrol::Enrollment enrollment, std::filesystem::path path,
                                                   outbox::OutboxScope scope, boost::asio::any_io_executor blocking,
                                                   transport::TransportOptions options) {
    // Checked before the outbox is read, so that receipts kept for one enrolment are not posted
    // with the credential of another.
    if (outbox::OutboxScope::from_enrollment(enrollment) != scope)
        co_return std::unexpected(FeedbackError{FeedbackError::ScopeMismatch{}});
    // Every awaitable below is named first: g++ 12 destroys the temporaries of a co_await twice.
    auto listing = tasks::run_blocking(blocking, [path, scope] { return outbox::pending_entries(path, scope); });
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(std::move(listed).error());
    const auto executor = co_await boost::asio::this_coro::executor;
    // One time for the whole pass; an entry that becomes due while it runs waits for the next
    // pass.
    const auto now = std::chrono::system_clock::now();
    std::optional<FeedbackError> last_failure;
    auto next = listed->begin();
    // The budget counts entries, not requests: a receipt with three open bindings uses one unit.
    // Entries that are not due are skipped without using it.
    for (std::size_t budget = kDeliveryBudget; budget > 0; --budget) {
        next = std::find_if(next, listed->end(), [&](const auto& listed_entry) { return delivery_due(listed_entry.second, now); });
        if (next == listed->end()) break;
        // Moves on before the work starts, so the `continue` below cannot pick the same entry
        // again and a failing receipt is tried at most once in a pass.
        const auto& [key, entry] = *next++;
        std::optional<ConsumerReceiptResponse> response;
        // An acknowledged receipt is not posted again; its stored answer supplies the receipt id
        // for the bindings.
        if (const auto* acknowledged = entry.delivery.acknowledged()) {
            response = *acknowledged;
        } else {
            auto posting = transport::post_receipt(executor, enrollment.gateway, enrollment.credential, entry.request,
                                                   options);
            auto posted = co_await std::move(posting);
            outbox::DeliveryOutcome outcome = outbox::FailedDelivery{};
            if (posted) outcome = *posted;
            else outcome = outbox::FailedDelivery{rejected_status(posted.error())};
            // The outcome is stored for failures too, before the error is looked at, so that the
            // outbox learns of the attempt.
            auto applying = tasks::run_blocking(blocking, [path, scope, key, outcome] {
                return outbox::apply_response(path, scope, key, outcome);
            });
            auto applied = co_await std::move(applying);
            // An outbox error ends the pass, since progress can no longer be recorded; a gateway
            // error is just remembered and the next entry gets its turn.
            if (!applied) co_return std::unexpected(std::move(applied).error());
            if (!posted) {
                last_failure = std::move(posted).error();
                continue;
            }
            response = std::move(*posted);
        }
        // Bindings are reported for fully verified receipts alone.
        if (!response->fully_verified) continue;
        // These are the bindings as listed at the start; a session recorded since then is left to
        // a later pass.
        for (const auto& [session_id, reported] : entry.session_bindings) {
            if (reported) continue;
            auto binding = transport::post_session_binding(
                executor, enrollment.gateway, enrollment.credential,
                SessionBindingRequest{response->receipt_id, entry.request.host, session_id}, options);
            auto bound = co_await std::move(binding);
            if (!bound) {
                last_failure = std::move(bound).error();
                // Gives up on the other bindings of this receipt, not on the pass; they stay open
                // in the outbox.
                break;
            }
            // Recorded after the gateway has taken the binding. If the pass is cut between the two
            // steps, the same binding is sent again next time.
            auto recording = tasks::run_blocking(blocking, [path, scope, key, receipt_id = response->receipt_id,
                                                            session_id] {
                return outbox::record_binding(path, scope, key, receipt_id, session_id);
            });
            auto recorded = co_await std::move(recording);
            if (!recorded) co_return std::unexpected(std::move(recorded).error());
        }
    }
    // Reports the last gateway failure even when other receipts went through; what was delivered
    // stays recorded.
    if (last_failure) co_return std::unexpected(std::move(*last_failure));
    co_return Delivered{};
}

boost::asio::awaitable<Delivered> run_receipts(std::string gateway, platform::Environment env,
                                               boost::asio::any_io_executor blocking, DeliveryOptions options) {
    struct Address {
        enrol::Enrollment enrollment;
        std::filesystem::path path;
    };
    // Wrapped: the pool hands results over through a default-constructed value.
    const auto read_address = [gateway, env]() -> std::expected<Address, FeedbackError> {
        const auto folder = TRY(feedback_dir(env));
        auto enrollment = TRY(enrol::read_enrollment(folder, gateway));
        auto path = outbox::outbox_path(folder, outbox::OutboxScope::from_enrollment(enrollment));
        return Address{std::move(enrollment), std::move(path)};
    };
    auto reading = tasks::run_blocking(blocking, [read_address] { return std::optional{read_address()}; });
    auto read = co_await std::move(reading);
    auto address = std::move(*read);
    if (!address) co_return std::unexpected(std::move(address).error());
    // Taken in its own statement because the call below moves the enrollment away, and the order
    // in which arguments are evaluated is not fixed.
    auto scope = outbox::OutboxScope::from_enrollment(address->enrollment);
    auto pass = deliver_receipts(std::move(address->enrollment), std::move(address->path), std::move(scope),
                                 std::move(blocking), std::move(options.transport));
    // The bound covers the delivery pass, not the reading of the enrollment before it.
    auto bounded = tasks::within(options.bound, std::move(pass));
    auto finished = co_await std::move(bounded);
    // Two layers: no outer value means time ran out, while the inner value is the pass's own
    // result.
    if (!finished) co_return std::unexpected(FeedbackError{FeedbackError::Timeout{"deadline has elapsed"}});
    co_return std::move(*finished);
}

boost::asio::awaitable<std::expected<std::string, FeedbackError>> recover_installation(
    enrol::Enrollment enrollment, std::filesystem::path path, outbox::OutboxScope scope,
    outbox_installations::PendingInstallation installation, std::string skill_digest,
    boost::asio::any_io_executor blocking, transport::TransportOptions options) {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto fetching = transport::fetch_bundle(executor, enrollment.gateway, enrollment.credential,
                                            installation.publication.resource_id,
                                            installation.publication.publication_id, installation.host,
                                            std::move(options));
    auto plan = co_await std::move(fetching);
    if (!plan) co_return std::unexpected(std::move(plan).error());
    // Comes before the installing job, so a plan that does not match writes nothing.
    if (auto matches = plan_matches(*plan, installation, skill_digest); !matches)
        co_return std::unexpected(std::move(matches).error());
    auto installing = tasks::run_blocking(
        blocking, [plan = std::move(*plan), installation = std::move(installation), path = std::move(path),
                   scope = std::move(scope),
                   installation_id = enrollment.installation_id]() -> std::expected<std::string, FeedbackError> {
            std::optional<ConsumerReceiptRequest> request;
            // Each root has to be written and read back without error, as TRY leaves the job at
            // the first failure. The request is replaced on each turn, so the queued receipt
            // carries the readback of the last root.
            for (const auto& root : installation.roots) {
                TRY(transport::materialise_runtime_files(root, plan));
                request = TRY(transport::read_back_root(root, plan, installation_id));
            }
            // Reached after the last root has succeeded, so a partly recovered installation queues
            // no receipt.
            return outbox::enqueue_receipt(path, scope, std::move(*request));
        });
    co_return co_await std::move(installing);
}

boost::asio::awaitable<std::expected<RecoveryPass, FeedbackError>> recover_pending(
    std::shared_ptr<const ostrel::sync::manifest::SignedManifest> manifest, ReceiptHost host,
    enrol::Enrollment enrollment, std::filesystem::path path, outbox::OutboxScope scope,
    boost::asio::any_io_executor blocking, RecoveryOptions options) {
    using Clock = std::chrono::steady_clock;
    // Measured on the steady clock, so a change of the system time does not stretch or cut the
    // pass. It starts before the listing, whose time therefore counts.
    const auto deadline = Clock::now() + options.deadline;
    auto listing = tasks::run_blocking(blocking, [path, scope] { return outbox::pending_installations(path, scope); });
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(std::move(listed).error());
    // Chosen outside the coroutine body: g++ 12 mis-scopes a range-for with bindings in one.
    auto kept = due_installations(std::move(*listed), *manifest, host, std::chrono::system_clock::now());
    RecoveryPass pass;
    const auto host_text = models::consumer_host::text(host);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto left = deadline - Clock::now();
        // Too little time to start another recovery. This one and those after it are counted: with
        // 5 kept and i at 2, that adds 3.
        if (left < kRecoveryMargin) {
            pass.remaining += kept.size() - i;
            break;
        }
        const auto& key = kept[i].first;
        const auto& installation = kept[i].second;
        // Counted before the work, so a recovery that is cut off or fails still puts off its next
        // attempt instead of being due again at once.
        auto attempting = tasks::run_blocking(blocking, [path, scope, key] {
            return outbox_installations::record_attempt(path, scope, key);
        });
        if (auto attempted = co_await std::move(attempting); !attempted)
            co_return std::unexpected(std::move(attempted).error());
        auto recovering = recover_installation(enrollment, path, scope, installation,
                                               recovery_skill_digest(*manifest, installation), blocking,
                                               options.transport);
        auto bounded = tasks::within(left, std::move(recovering));
        auto recovered = co_await std::move(bounded);
        // The time limit ran out during this recovery, so the pass ends and this installation is
        // counted among the remaining ones.
        if (!recovered) {
            pass.remaining += kept.size() - i;
            break;
        }
        // The recovery itself failed: it counts as one remaining, and the others still get their
        // turn. The pass keeps the last such error and does not itself fail.
        if (!*recovered) {
            LOG_WARN(kRecoveryTarget, "installation evidence not recovered", {"host", host_text},
                     {"resource_id", installation.publication.resource_id}, {"error", recovered->error().text()});
            ++pass.remaining;
            pass.error = std::move(*recovered).error();
            continue;
        }
        // Has to follow the queuing of the receipt, because complete_pending refuses a key without
        // one. If the pass stops in between, the installation stays pending and is recovered again
        // later.
        auto completing = tasks::run_blocking(blocking, [path, scope, key] {
            return outbox_installations::complete_pending(path, scope, key);
        });
        if (auto completed = co_await std::move(completing); !completed)
            co_return std::unexpected(std::move(completed).error());
        ++pass.recovered;
    }
    LOG_INFO(kRecoveryTarget, "installation evidence recovery pass", {"host", host_text},
             {"recovered", pass.recovered}, {"remaining", pass.remaining});
    co_return pass;
}

// Empties the queue into the outbox on the calling thread, so the caller waits for the file work.
// The pairs are taken out first and those not written are put back.
std::expected<void, FeedbackError> flush_native_sessions(proxy::PendingSessions& queue, const std::string& gateway,
                                                         const platform::Environment& env) {
    auto taken = queue.drain();
    // With nothing queued, neither the enrollment nor the outbox is read.
    if (taken.empty()) return {};
    // Pairs that cannot be written wait for the next flush; a queue refilled to its capacity
    // meanwhile keeps the newer ones.
    const auto put_back = [&](proxy::NativeSession session) { static_cast<void>(queue.insert(std::move(session))); };
    // A lambda, so that TRY leaves just this block on an error and the sessions already taken can
    // still be put back.
    const auto address = [&]() -> std::expected<std::pair<std::filesystem::path, outbox::OutboxScope>, FeedbackError> {
        const auto folder = TRY(feedback_dir(env));
        const auto enrollment = TRY(enrol::read_enrollment(folder, gateway));
        auto scope = outbox::OutboxScope::from_enrollment(enrollment);
        auto path = outbox::outbox_path(folder, scope);
        return std::pair{std::move(path), std::move(scope)};
    }();
    if (!address) {
        for (auto& session : taken) put_back(std::move(session));
        return std::unexpected(address.error());
    }
    std::optional<FeedbackError> last_failure;
    for (auto& session : taken) {
        // A failure concerns this session alone; the others are still written.
        if (auto recorded = outbox::record_session(address->first, address->second, session.host, session.id);
            !recorded) {
            last_failure = std::move(recorded).error();
            put_back(std::move(session));
        }
    }
    if (last_failure) return std::unexpected(std::move(*last_failure));
    return {};
}

boost::asio::awaitable<LockResult> evidence_job(std::filesystem::path feedback_dir,
                                                std::shared_ptr<const tasks::CancelToken> cancel,
                                                boost::asio::any_io_executor blocking) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Shared because the posted job may outlive this coroutine when the wait is cancelled.
    auto job = std::make_shared<LockJob>();
    boost::asio::post(blocking, [job, dir = std::move(feedback_dir)] {
        // Waits for the file lock without holding the mutex; otherwise a cancelled caller would be
        // stuck behind that same wait.
        auto locked = ostrel::sync::process_lock::lock_install_file(dir);
        {
            const std::lock_guard lock(job->mutex);
            // When abandoned, the lock stays in the local variable and is released as the job
            // ends.
            if (!job->abandoned) job->result = std::move(locked);
        }
        job->finished.set(true);
    });
    if (cancel) {
        auto finished = until_finished(job);
        auto stopped = cancel->cancelled();
        // Waits for whichever comes first; index 0 is the finished job and index 1 the
        // cancellation.
        auto first = co_await (std::move(finished) || std::move(stopped));
        if (first.index() == 1) {
            // The flag and the reset go under one lock, so the job cannot store a result between
            // them.
            const std::lock_guard lock(job->mutex);
            job->abandoned = true;
            job->result.reset();  // a lock taken meanwhile is released here
            co_return LockCancelled{};
        }
    } else {
        co_await until_finished(job);
    }
    const std::lock_guard lock(job->mutex);
    // Present here: the job signals after storing, and nothing on this path has set `abandoned`.
    auto result = std::move(*job->result);
    if (!result) co_return std::move(result).error();
    // Hands the held lock to the caller, who decides how long it is kept.
    co_return std::move(*result);
}

// Replaces an earlier registration; null brings back the state with no check.
void register_evidence_check(const EvidenceCheck* check) { registered.store(check); }

const EvidenceCheck* evidence_check() { return registered.load(); }

}  // namespace ostrel::feedback::sync
