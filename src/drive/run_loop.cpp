/*
 * Turns ticks, wakes and drive signals into sync cycles, run one after another by a single
 * coroutine that alternates between waiting and cycling. State shared with the rest of the process
 * sits behind the handle: the wake permit, the observed and pending paths, and the status. The
 * order inside a cycle matters: observed paths are sorted into pending before the pass, the pass
 * adds what it committed, and only then is the set taken and announced. Errors travel upwards as
 * values until the cycle turns them into a log line and a status, so the next wait follows a
 * failed cycle as it does a good one.
 */
#include "drive/run_loop.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "drive/presence.hpp"
#include "drive/scan.hpp"
#include "drive/watcher.hpp"
#include "obs/event.hpp"
#include "tasks/blocking.hpp"

namespace ostrel::drive::run {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using std::chrono::steady_clock;
using proxy::drive_signal::DriveSignal;

constexpr auto loop_target = "nimbrel_ostrel::drive::run";

using CycleResult = std::expected<void, DriveError>;

// The state is loaded on the blocking executor so that file reading and parsing do not hold up the
// loop. A read can change the disk: load_state moves a file that does not parse aside, and the
// next reader then starts from an empty state.
asio::awaitable<std::expected<DriveState, DriveError>> read_state_of(fs::path folder, asio::any_io_executor blocking) {
    // Named, not a temporary of the co_await: g++ 12 destroys such a lambda twice.
    auto load = [folder = std::move(folder)] { return load_state(state_path(folder)); };
    co_return co_await tasks::run_blocking(std::move(blocking), std::move(load));
}

status::DriveActivity activity_of(const proxy::drive_signal::DocumentNotice& notice) {
    using Kind = proxy::drive_signal::DocumentNotice::Kind;
    // Fields are given by position, so their order must follow DriveActivity. Every kind other
    // than Shared is shown as Proposal; a new kind needs its own case here to look different.
    return status::DriveActivity{
        notice.document_id.str(),
        notice.actor.str(),
        notice.proposal_id ? std::optional(notice.proposal_id->str()) : std::nullopt,
        notice.detail,
        notice.kind == Kind::Shared ? status::ActivityKind::Shared : status::ActivityKind::Proposal,
        0,
    };
}

// Lives in the coroutine frame of run_loop. Its member coroutines reach their state through this,
// so the object must stay in place until run has returned.
class DriveLoop {
public:
    // status_ is taken from in_, not from the moved-from parameter, which works only because in_
    // is declared first.
    explicit DriveLoop(LoopInputs inputs)
        : in_(std::move(inputs)), status_(in_.handle->status()), random_(std::random_device{}()) {}

    // An empty wait result ends the loop, false waits again, true runs a cycle. Setting the
    // deadline to the current time is what makes the first tick due at once.
    asio::awaitable<void> run() {
        next_tick_ = in_.options.clock.now();
        for (;;) {
            const auto woke = co_await wait();
            if (!woke) co_return;
            if (*woke) co_await cycle();
        }
    }

private:
    enum class Source { Tick, Wake, Signal };

    // Counts from now, not from the missed deadline: with a 20 s interval, a tick due at 40 s but
    // noticed at 55 s puts the next one at 75 s, not 60 s.
    void tick_fired() { next_tick_ = in_.options.clock.now() + in_.options.interval; }

    // Whether to run a cycle; none once the loop is cancelled. Whatever is ready now is taken
    // first, the sources looked at in a fresh random order; only when none is ready does the
    // loop wait on all three.
    asio::awaitable<std::optional<bool>> wait() {
        std::array order{Source::Tick, Source::Wake, Source::Signal};
        std::ranges::shuffle(order, random_);
        for (const auto source : order) {
            switch (source) {
                case Source::Tick:
                    // This break leaves only the switch, so the next source in the shuffled order
                    // is still tried.
                    if (in_.options.clock.now() < next_tick_) break;
                    tick_fired();
                    co_return true;
                case Source::Wake:
                    if (in_.handle->wake().try_take()) co_return true;
                    break;
                case Source::Signal:
                    if (!in_.signals) break;
                    if (auto signal = in_.signals->try_receive()) co_return co_await on_signal(std::move(*signal));
                    break;
            }
        }
        co_return co_await wait_any();
    }

    // Every source that completed counts, the ones that lost the race included: a permit or a
    // signal taken just before the cancellation reached it is not lost.
    asio::awaitable<std::optional<bool>> wait_any() {
        const auto executor = co_await asio::this_coro::executor;
        // With asio::deferred nothing starts here; the parallel group launches the operations
        // together and cancels the rest once one has finished.
        auto sleep = asio::co_spawn(executor, in_.options.clock.sleep_until(next_tick_), asio::deferred);
        auto wake = in_.handle->wake().async_wait(asio::deferred);
        // The number and types of a parallel group's results are fixed at compile time, so waiting
        // without a channel needs a branch of its own.
        if (!in_.signals) {
            auto [order, slept, woke] =
                co_await asio::experimental::make_parallel_group(std::move(sleep), std::move(wake))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            if (co_await cancelled()) co_return std::nullopt;
            // note_tick must stand first. After a successful wake the short-circuit would skip it,
            // and a tick that completed in the same wait would stay due and fire again.
            co_return note_tick(slept) || !woke;
        }
        auto receive = asio::co_spawn(executor, in_.signals->receive(), asio::deferred);
        // Results come in launch order, and order lists the operations by completion: 0 is the
        // sleep, 1 the wake, 2 the receive.
        auto [order, slept, woke, receive_failed, received] =
            co_await asio::experimental::make_parallel_group(std::move(sleep), std::move(wake), std::move(receive))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (co_await cancelled()) co_return std::nullopt;
        bool wanted = note_tick(slept) || !woke;
        if (received) {
            // The signal is handled before wanted is looked at, so a tick or wake in the same wait
            // cannot short-circuit it away.
            wanted = co_await on_signal(std::move(*received)) || wanted;
        } else if (order[0] == 2 && !receive_failed) {
            // Finished first with nothing: the channel is closed, not the receive cancelled.
            LOG_DEBUG(loop_target, "drive signal channel closed; the loop polls only");
            // Later waits take the two-source branch. A closed channel left in place would finish
            // its receive at once on each wait and make the loop spin.
            in_.signals.reset();
        }
        co_return wanted;
    }

    // A null pointer means the sleep reached its deadline. A sleep cancelled because another
    // source won leaves the deadline alone: a wake 12 s into a 20 s interval leaves 8 s for the
    // next wait.
    bool note_tick(const std::exception_ptr& slept) {
        if (slept) return false;
        tick_fired();
        return true;
    }

    static asio::awaitable<bool> cancelled() {
        const auto state = co_await asio::this_coro::cancellation_state;
        co_return state.cancelled() != asio::cancellation_type::none;
    }

    asio::awaitable<bool> on_signal(DriveSignal signal) {
        co_return co_await handle_signal(in_.folder, in_.handle, in_.blocking, std::move(signal));
    }

    asio::awaitable<void> cycle() {
        std::error_code ec;
        // Tried again in each cycle until a watcher exists, which covers both a failed start and a
        // folder that attempt creates only later in this cycle. It stands before the latch check,
        // so edits are observed even while cycles are silenced.
        if (!watcher_ && fs::is_directory(in_.folder, ec))
            watcher_ = start_watcher(in_.folder, in_.handle, in_.options.watch_debounce);
        // While the user must sign in again, cycles end here: no gateway call, no status change.
        if (in_.tokens->latch().is_latched()) co_return;
        auto done = co_await attempt();
        // Nothing is published here on success: ensure_folder and sync_pass have the status handle
        // and set it themselves.
        if (done) co_return;
        const auto error = std::move(done).error();
        if (const auto* disabled = error.as<DriveError::StoreDisabled>()) {
            LOG_DEBUG(loop_target, "drive disabled on the server", {"endpoint", disabled->endpoint});
            status_->set_disabled();
            co_return;
        }
        // This does not end the handling: after the token cache is told which endpoint refused,
        // the failure is still logged and shown like any other.
        if (const auto* rejected = error.as<DriveError::CredentialRejected>())
            co_await in_.tokens->invalidate(rejected->endpoint);
        const auto text = error.text();
        LOG_WARN(loop_target, "drive sync cycle failed", {"error", text}, {"root", in_.folder.string()});
        status_->set_error(text);
    }

    // Returns a copy, so nothing refers to the loaded configuration afterwards; a changed gateway
    // takes effect with the next cycle's client.
    std::string gateway() const {
        const auto config = in_.gateway->load();
        return config->gateway ? *config->gateway : std::string();
    }

    asio::awaitable<CycleResult> attempt() {
        auto token = co_await in_.tokens->refresh(kCycleTokenSeconds);
        if (!token) co_return std::unexpected(DriveError{DriveError::Token{std::move(token).error()}});
        client::DriveClient client{in_.http, gateway(), std::move(token->token), in_.blocking};
        auto present = co_await ensure_folder(in_.folder, client, status_);
        if (!present) co_return std::unexpected(std::move(present).error());
        // No folder to sync counts as success. Observed and pending paths have not been taken yet
        // and stay with the handle for a later cycle.
        if (!*present) co_return CycleResult{};
        co_await keep_observed_edits();
        // The client is copied into the context because announce needs it after the pass. The save
        // member is left out and so keeps its default, save_state.
        DriveContext context{PassContext{client, in_.folder, in_.device_name, {}}, in_.device_id, in_.lock_file,
                             in_.lock, status_};
        auto passed = co_await sync_pass(std::move(context));
        if (!passed) co_return std::unexpected(std::move(passed).error());
        // An edit the pass committed is announced even when its watcher report comes later.
        for (const auto& path : passed->committed_paths) in_.handle->add_pending(in_.folder / path);
        co_return co_await announce(std::move(client));
    }

    // What the watcher saw joins the pending set unless it is the drive's own download, judged
    // against the state as it stands before this pass records anything new.
    asio::awaitable<void> keep_observed_edits() {
        auto observed = in_.handle->take_observed();
        if (observed.empty()) co_return;
        // Loading and comparing run as one blocking job. A state that cannot be read is passed on
        // as nullopt and does not end the cycle here.
        auto sort = [folder = in_.folder, observed = std::move(observed)] {
            auto state = load_state(state_path(folder));
            return watcher::edits_among(folder, state ? std::optional(std::move(*state)) : std::nullopt, observed);
        };
        for (auto& path : co_await tasks::run_blocking(in_.blocking, std::move(sort)))
            in_.handle->add_pending(std::move(path));
    }

    // Presence for the documents behind the local edits since the last announcement, each at
    // most once per kBeaconSpacing.
    asio::awaitable<CycleResult> announce(client::DriveClient client) {
        const auto pending = in_.handle->take_pending();
        if (pending.empty()) co_return CycleResult{};
        auto state = co_await read_state_of(in_.folder, in_.blocking);
        if (!state) co_return std::unexpected(std::move(state).error());
        std::vector<identifiers::DocumentId> documents;
        for (const auto& path : pending)
            if (auto id = client::document_for_path(*state, in_.folder, path)) documents.push_back(std::move(*id));
        const auto now = in_.options.clock.now();
        // Once old entries are gone, an entry in the map means a beacon less than kBeaconSpacing
        // ago. This also keeps the map from growing with every document ever edited.
        std::erase_if(last_beacon_, [&](const auto& sent) { return now - sent.second >= kBeaconSpacing; });
        for (auto& document_id : documents) {
            // try_emplace tests and records in one step, so two pending paths of one document give
            // one beacon. With a beacon at 100 s, an edit announced at 106 s is skipped, while one
            // at 110 s finds the entry erased and is sent.
            if (!last_beacon_.try_emplace(document_id.str(), now).second) continue;
            auto beacon = presence::editing_beacon(std::move(document_id), in_.device_id);
            auto sent = co_await client::put_presence(client, std::move(beacon));
            if (!sent) co_return sent;
        }
        co_return CycleResult{};
    }

    LoopInputs in_;
    std::shared_ptr<status::DriveStatusHandle> status_;
    std::minstd_rand random_;
    steady_clock::time_point next_tick_{};
    std::map<std::string, steady_clock::time_point> last_beacon_;  // document id -> last beacon
    std::unique_ptr<platform::FolderWatcher> watcher_;              // absent until it starts
};

}  // namespace

LoopClock steady_loop_clock() {
    // Neither lambda captures anything. A coroutine lambda's captures live in the closure, not in
    // its frame, whereas the deadline is a parameter and is copied into the frame.
    return LoopClock{
        [] { return steady_clock::now(); },
        [](steady_clock::time_point deadline) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
            co_await timer.async_wait(asio::use_awaitable);
        },
    };
}

std::unique_ptr<platform::FolderWatcher> start_watcher(fs::path folder, std::shared_ptr<status::DriveHandle> handle,
                                                       std::chrono::milliseconds debounce) {
    // Folder and handle are captured by copy because deliveries arrive after this function has
    // returned; the callback keeps the handle alive.
    auto deliver = [folder, handle](platform::WatchDelivery delivery) {
        watcher::on_events(folder, *handle, std::move(delivery));
    };
    auto started = watcher::watch_folder(folder, std::move(deliver), debounce);
    if (started) return std::move(*started);
    LOG_WARN(loop_target, "drive watcher could not start; local edits are found by the poll",
             {"error", started.error().text()}, {"root", folder.string()});
    return nullptr;
}

tasks::Job run_loop(LoopInputs inputs) {
    DriveLoop loop(std::move(inputs));
    co_await loop.run();
    // Reached only when the wait reports cancellation, which counts as a normal end.
    co_return std::expected<void, std::string>{};
}

asio::awaitable<bool> handle_signal(fs::path folder, std::shared_ptr<status::DriveHandle> handle,
                                    asio::any_io_executor blocking, DriveSignal signal) {
    if (const auto* change = std::get_if<proxy::drive_signal::LocalChange>(&signal.value)) {
        fs::path path(change->path);
        // relative_path serves only as a test here; the path joins the pending set as it came, not
        // made relative.
        if (!scan::relative_path(folder, path)) co_return false;
        handle->add_pending(std::move(path));
        co_return true;
    }
    if (const auto* revision = std::get_if<proxy::drive_signal::RevisionAnnounced>(&signal.value)) {
        if (!revision->record) co_return false;
        LOG_DEBUG(loop_target, "drive revision announced", {"document_id", revision->record->document_id.str()});
        co_return true;
    }
    if (const auto* presence = std::get_if<proxy::drive_signal::Presence>(&signal.value)) {
        if (!presence->record) co_return false;
        std::optional<std::string> path;
        // The state is needed only to name the path. When it cannot be read, the editor is still
        // shown, without one.
        if (auto state = co_await read_state_of(folder, std::move(blocking)))
            path = client::path_for_document(*state, presence->record->document_id);
        else
            LOG_WARN(loop_target, "drive presence shown without a path", {"error", state.error().text()});
        handle->status()->upsert_editor(*presence->record, std::move(path));
        co_return false;
    }
    // The last alternative is taken without a test, so a new one added to the variant needs a
    // branch above, or std::get throws here.
    const auto& shared = std::get<proxy::drive_signal::Shared>(signal.value);
    if (!shared.record) co_return false;
    handle->status()->push_activity(activity_of(*shared.record));
    co_return true;
}

}  // namespace ostrel::drive::run
