/*
 * Keeps the sync state on disk and runs one sync pass over the Drive folder. sync_pass takes an
 * in-process lock and a lock file; then a Pass loads the state, applies the gateway's changes,
 * commits local files, refreshes the proposals and scans again for what is left. The steps share
 * one in-memory DriveState and save it as they go, so a pass that stops midway leaves a state the
 * next can go on from. Remote changes come before commits, so uploads carry the base revisions
 * just pulled. ensure_folder stands apart and decides whether a missing local folder gets created.
 */
#include "drive/run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "drive/hash.hpp"
#include "drive/pull.hpp"
#include "drive/scan.hpp"
#include "drive/upload.hpp"
#include "fsutil/files.hpp"
#include "fsutil/lock_file.hpp"
#include "fsutil/remove.hpp"
#include "obs/event.hpp"
#include "obs/format.hpp"
#include "tasks/blocking.hpp"

namespace ostrel::drive::run {

namespace fs = std::filesystem;

namespace {

DriveError state_io(std::string context, const fs::path& path, io::Error source) {
    return DriveError{DriveError::Io{std::move(context), path, std::move(source)}};
}

// The file's bytes, none when it does not exist. Read as bytes: text that is not UTF-8 is a
// corrupt state, not a read failure.
std::expected<std::optional<std::string>, io::Error> read_state_bytes(const fs::path& path) {
    // O_NONBLOCK matters for a path that is not a regular file: opening a FIFO for reading would
    // otherwise wait for a writer. The type check below then refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return std::unexpected(io::last_os_error());
    }
    struct stat st {};
    std::expected<std::string, io::Error> bytes;
    // Checked on the open descriptor, so the type belongs to the very file that is read. Errors
    // are put into bytes rather than returned, which lets the one close below serve the three
    // outcomes.
    if (::fstat(fd, &st) != 0)
        bytes = std::unexpected(io::last_os_error());
    else if (!S_ISREG(st.st_mode))
        bytes = std::unexpected(io::error(io::ErrorKind::InvalidInput, "not a regular file"));
    else
        bytes = fsutil::read_from(fd);
    ::close(fd);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    return std::optional<std::string>{std::move(*bytes)};
}

// "{name}.corrupt-20250102T030405.678Z"
fs::path quarantine_path(const fs::path& path, std::chrono::system_clock::time_point now) {
    return path.parent_path() / (path.filename().native() + ".corrupt-" + millisecond_stamp(now));
}

}  // namespace

std::string millisecond_stamp(std::chrono::system_clock::time_point now) {
    // Floor, not truncation, keeps the remainder between 0 and 999 even before 1970: -0.250 s
    // gives second -1 and 750 ms. The width of three pads 7 ms to ".007".
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
    const auto millis = std::chrono::floor<std::chrono::milliseconds>(now - seconds).count();
    return fmt::format("{}.{:03}Z", obs::format_timestamp(seconds, "%Y%m%dT%H%M%S"), millis);
}

std::expected<DriveEntryState, json::Error> json_read(const json::Value& v, json::Tag<DriveEntryState>) {
    const auto f = TRY(json::Fields::open(v, "DriveEntryState"));
    // Absent after the first commit of a new file, whose answer names a revision but no document;
    // a later pull of the same path fills it in.
    auto document_id = TRY(f.optional<identifiers::DocumentId>("document_id"));
    auto revision_id = TRY(f.required<identifiers::DocumentRevisionId>("revision_id"));
    auto sha256 = TRY(f.required<identifiers::ContentHash>("sha256"));
    const auto mtime = TRY(f.required<std::int64_t>("mtime_unix"));
    const auto size = TRY(f.required<std::uint64_t>("size"));
    return DriveEntryState{std::move(document_id), std::move(revision_id), std::move(sha256), mtime, size};
}

std::expected<DriveState, json::Error> json_read(const json::Value& v, json::Tag<DriveState>) {
    const auto f = TRY(json::Fields::open(v, "DriveState"));
    auto cursor = TRY(f.optional<std::string>("cursor"));
    // The lists may be missing because to_json leaves out empty conflicts and proposals. A missing
    // cursor has a meaning too: the pass then starts from the manifest.
    auto entries = TRY(f.or_default<std::map<std::string, DriveEntryState>>("entries", {}));
    auto conflicts = TRY(f.or_default<std::vector<conflict::ConflictNotice>>("conflicts", {}));
    auto open_proposals = TRY(f.or_default<std::vector<proposals::OpenProposal>>("proposals", {}));
    return DriveState{std::move(cursor), std::move(entries), std::move(conflicts), std::move(open_proposals)};
}

void to_json(json::Value& j, const DriveEntryState& entry) {
    j = json::Value::object();
    if (entry.document_id) j["document_id"] = *entry.document_id;
    j["revision_id"] = entry.revision_id;
    j["sha256"] = entry.sha256;
    j["mtime_unix"] = entry.mtime_unix;
    j["size"] = entry.size;
}

void to_json(json::Value& j, const DriveState& state) {
    j = json::Value::object();
    if (state.cursor) j["cursor"] = *state.cursor;
    // Built from the whole map at once: the ordered object's operator[] searches every key
    // before it, which made a save of 10,000 entries quadratic.
    j["entries"] = state.entries;
    if (!state.conflicts.empty()) j["conflicts"] = state.conflicts;
    if (!state.proposals.empty()) j["proposals"] = state.proposals;
}

fs::path state_path(const fs::path& drive_folder) { return drive_folder / kStateFileName; }

std::expected<DriveState, DriveError> load_state(const fs::path& path) {
    return load_state(path, std::chrono::system_clock::now());
}

// A missing file is an empty state. A file that does not parse is moved aside and still returned
// as an error, so this load fails, while the next one finds no file and starts from the manifest.
// The time serves just to name the moved file.
std::expected<DriveState, DriveError> load_state(const fs::path& path, std::chrono::system_clock::time_point now) {
    auto bytes = read_state_bytes(path);
    if (!bytes) return std::unexpected(state_io("read drive state", path, std::move(bytes).error()));
    if (!*bytes) return DriveState{};
    auto state = json::read_text<DriveState>(**bytes);
    if (state) return std::move(*state);
    auto moved_to = quarantine_path(path, now);
    // Never over an earlier quarantined file: repeated corruption keeps every copy.
    if (auto moved = fsutil::rename_no_replace(path, moved_to); !moved)
        return std::unexpected(state_io("quarantine drive state", path, std::move(moved).error()));
    return std::unexpected(DriveError{DriveError::StateCorrupt{path, std::move(moved_to), std::move(state).error()}});
}

std::expected<void, DriveError> save_state(const DriveState& state, const fs::path& path) {
    std::string text;
    try {
        // The text is complete before the file is touched: a path that is not UTF-8 makes dump
        // throw, and the state saved earlier stays as it was.
        text = json::Value(state).dump(2);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(DriveError{DriveError::Encode{json::Error{e.what()}}});
    }
    text += '\n';
    if (auto written = fsutil::write_private_file(path, text); !written)
        return std::unexpected(state_io("write drive state", path, std::move(written).error()));
    return {};
}

}  // namespace ostrel::drive::run

namespace ostrel::drive::run {

namespace {

namespace asio = boost::asio;

constexpr auto pass_target = "nimbrel_ostrel::drive::run";

using PassResult = std::expected<void, DriveError>;

// A changes call refused for the cursor itself (the gateway no longer knows it): any 4xx but
// the credential, the disabled store, a time-out and throttling.
bool cursor_refused(const DriveError& error) {
    // A 400 or 410 counts as a refusal and leads back to the manifest. 401, 404, 408 and 429 say
    // nothing about the cursor, so they end the pass with their error, as do failures that are not
    // a Rejected.
    const auto* rejected = error.as<DriveError::Rejected>();
    return rejected && rejected->status >= 400 && rejected->status <= 499 && rejected->status != 401 &&
           rejected->status != 404 && rejected->status != 408 && rejected->status != 429;
}

// Everything one pass holds while it runs.
class Pass {
public:
    explicit Pass(DriveContext context)
        : context_(std::move(context)),
          folder_(context_.pass.drive_folder),
          state_file_(state_path(folder_)),
          blocking_(context_.pass.client.blocking) {}

    // Each step starts after the one before has finished, so state_ can be handed to blocking
    // threads and back without a lock. An error ends the pass, and what was saved by then stays
    // saved.
    asio::awaitable<std::expected<DrivePassReport, DriveError>> run() {
        auto loaded = co_await tasks::run_blocking(blocking_, [this] { return load_state(state_file_); });
        if (!loaded) co_return std::unexpected(std::move(loaded).error());
        state_ = std::move(*loaded);
        if (co_await tasks::run_blocking(blocking_, [this] { return conflict::prune_resolved(folder_, state_); })) {
            if (auto saved = co_await save(); !saved) co_return std::unexpected(std::move(saved).error());
        }
        if (auto applied = co_await apply_remote(); !applied) co_return std::unexpected(std::move(applied).error());
        context_.status->set_enabled(folder_);
        auto committed = co_await commit_local();
        // Committed files not yet saved are saved whatever ended the step.
        auto flushed = co_await flush_commits();
        if (!committed) co_return std::unexpected(std::move(committed).error());
        if (!flushed) co_return std::unexpected(std::move(flushed).error());
        if (auto refreshed = co_await refresh_proposals(); !refreshed)
            co_return std::unexpected(std::move(refreshed).error());
        // A second scan against the updated state counts files that still differ, such as one
        // edited while it was uploaded. These are left to the next pass.
        auto pending = co_await tasks::run_blocking(blocking_, [this] { return scan::local_changes(folder_, state_); });
        if (!pending) co_return std::unexpected(std::move(pending).error());
        report_.pending = pending->changed.size();
        report_.pulled += tally_.pulled;
        report_.pull_conflicts = std::move(tally_.conflicts);
        context_.status->record_pass(report_.pending, state_.conflicts, state_.proposals);
        co_return std::move(report_);
    }

private:
    asio::awaitable<PassResult> save() {
        co_return co_await tasks::run_blocking(blocking_, [this] { return context_.save(state_, state_file_); });
    }

    asio::awaitable<PassResult> pull(pull::PullItem item) {
        co_return co_await pull::pull_entry(context_.pass, state_, std::move(item), tally_);
    }

    // With a cursor the change feed is tried first; the manifest is reached only without one or
    // after a refusal. Other errors from the feed end the pass with the cursor kept.
    asio::awaitable<PassResult> apply_remote() {
        if (state_.cursor) {
            auto changes = co_await client::fetch_changes(context_.pass.client, *state_.cursor);
            if (changes) co_return co_await apply_changes(std::move(*changes));
            if (!cursor_refused(changes.error())) co_return std::unexpected(std::move(changes).error());
            const auto* rejected = changes.error().as<DriveError::Rejected>();
            LOG_WARN(pass_target, "drive change cursor refused by the gateway; starting over from the manifest",
                     {"status", std::to_string(rejected->status)}, {"error", changes.error().text()});
            state_.cursor.reset();
        }
        auto manifest = co_await client::fetch_manifest(context_.pass.client);
        if (!manifest) co_return std::unexpected(std::move(manifest).error());
        for (auto& entry : manifest->entries) {
            // Named first: g++ 12 mishandles a braced temporary inside a co_await.
            pull::PullItem item{std::move(entry.path), std::move(entry.document_id), std::move(entry.head_revision_id),
                                std::move(entry.content_sha256)};
            auto pulled = co_await pull(std::move(item));
            if (!pulled) co_return pulled;
        }
        // Set after the whole listing has been pulled: stopping earlier keeps the new cursor out
        // of the state, so entries not reached are not skipped next time.
        state_.cursor = std::move(manifest->cursor);
        co_return co_await save();
    }

    asio::awaitable<PassResult> apply_changes(DriveChanges changes) {
        for (auto& change : changes.changes) {
            if (auto applied = co_await apply_change(change); !applied) co_return applied;
            // The cursor moves after the change is applied, and both go to disk together. If the
            // third of five changes fails, the saved cursor stands just after the second and the
            // next pass asks again from the third.
            state_.cursor = change.cursor;
            if (auto saved = co_await save(); !saved) co_return saved;
        }
        // Every applied change was saved with its cursor: an unmoved cursor leaves nothing to
        // write, and a pass with nothing new does not rewrite the whole state file.
        if (changes.next_cursor == state_.cursor) co_return PassResult{};
        state_.cursor = std::move(changes.next_cursor);
        co_return co_await save();
    }

    static std::expected<pull::PullItem, DriveError> item_of(const DriveChange& change) {
        // Revision and hash are needed together, as a pull compares content by hash and records
        // the revision. The fields are copied, not moved: the caller still needs the change for
        // its cursor.
        if (!change.revision_id || !change.content_sha256)
            return std::unexpected(DriveError{DriveError::ChangeWithoutContent{change.document_id, change.path}});
        return pull::PullItem{change.path, change.document_id, *change.revision_id, *change.content_sha256};
    }

    asio::awaitable<PassResult> apply_change(const DriveChange& change) {
        // Depends on the order of the variant's alternatives: Created is 0 and Updated is 1.
        // Putting another kind before them would send it down this branch and push Updated past
        // it.
        if (change.kind.value.index() <= 1) {  // created, updated
            auto item = item_of(change);
            if (!item) co_return std::unexpected(std::move(item).error());
            co_return co_await pull(std::move(*item));
        }
        if (const auto* renamed = std::get_if<DriveChangeKind::Renamed>(&change.kind.value)) {
            auto moved = co_await tasks::run_blocking(
                blocking_, [&] { return pull::move_renamed(folder_, renamed->from, change.path); });
            if (!moved) co_return std::unexpected(std::move(moved).error());
            // The entry is taken out under the old name and put back under the new one, keeping
            // its revision and hash. Without an entry for the old name there is nothing to carry
            // over.
            if (auto old = state_.entries.extract(renamed->from)) {
                auto entry = std::move(old.mapped());
                entry.document_id = change.document_id;
                if (*moved) {
                    entry.mtime_unix = scan::recorded_mtime(**moved, std::chrono::system_clock::now());
                    entry.size = (*moved)->size;
                } else {
                    // Whatever is at the new place was not checked: the next scan hashes it.
                    entry.mtime_unix = 0;
                }
                state_.entries.insert_or_assign(change.path, std::move(entry));
            }
            // A pure rename ends here. With a revision the content is pulled to the new path too,
            // and a revision without a hash is an error.
            if (!change.revision_id) co_return PassResult{};
            auto item = item_of(change);
            if (!item) co_return std::unexpected(std::move(item).error());
            co_return co_await pull(std::move(*item));
        }
        // deleted
        const auto path = client::path_for_document(state_, change.document_id).value_or(change.path);
        // The path the state holds for this document id goes before the one in the change, so a
        // file known under another name is the one moved.
        auto trashed = co_await tasks::run_blocking(blocking_, [&] { return pull::move_to_trash(folder_, path); });
        if (!trashed) co_return std::unexpected(std::move(trashed).error());
        if (*trashed)
            LOG_INFO(pass_target, "drive moved a deleted document to the trash", {"path", path},
                     {"trashed", (*trashed)->string()});
        // Done even when there was no local file, so the state forgets the document either way; a
        // failed move has returned above and keeps the entry.
        state_.entries.erase(path);
        ++report_.pulled;
        co_return PassResult{};
    }

    // Files the scan found equal to their entry though their time or size moved: recorded
    // afresh once, so later scans need not hash them again.
    bool refresh_settled(const std::vector<scan::LocalFile>& settled) {
        const auto now = std::chrono::system_clock::now();
        bool changed = false;
        for (const auto& file : settled) {
            auto found = state_.entries.find(file.rel_path);
            if (found == state_.entries.end()) continue;
            found->second.mtime_unix = scan::recorded_mtime({file.mtime_unix, file.size}, now);
            found->second.size = file.size;
            changed = true;
        }
        return changed;
    }

    asio::awaitable<PassResult> commit_local() {
        auto changes = co_await tasks::run_blocking(blocking_, [this] {
            auto found = scan::local_changes(folder_, state_);
            if (found)
                for (const auto& temporary : found->temporaries) fsutil::remove::remove_if_stale_temporary(temporary);
            return found;
        });
        if (!changes) co_return std::unexpected(std::move(changes).error());
        if (refresh_settled(changes->settled)) {
            if (auto saved = co_await save(); !saved) co_return saved;
        }
        for (auto& file : changes->changed) {
            if (auto done = co_await commit_file(std::move(file)); !done) co_return done;
        }
        co_return PassResult{};
    }

    // Batches saves, as a save writes the whole state: one happens when kCommitsPerSave commits
    // are waiting or the oldest has waited kCommitSaveInterval. The time is looked at only when a
    // commit is noted, so run flushes the last batch. After a killed run the next pass uploads the
    // unsaved files again and can find its own bytes at the head.
    asio::awaitable<PassResult> note_commit() {
        if (unsaved_commits_ == 0) first_unsaved_ = std::chrono::steady_clock::now();
        ++unsaved_commits_;
        if (unsaved_commits_ >= kCommitsPerSave || std::chrono::steady_clock::now() - first_unsaved_ >= kCommitSaveInterval)
            co_return co_await flush_commits();
        co_return PassResult{};
    }

    asio::awaitable<PassResult> flush_commits() {
        if (unsaved_commits_ == 0) co_return PassResult{};
        auto saved = co_await save();
        // Reset only on success, so after a failed save in note_commit the flush at the end of the
        // step tries again.
        if (saved) unsaved_commits_ = 0;
        co_return saved;
    }

    // The file after its commit: its metadata, and whether it still holds what was uploaded.
    struct AfterUpload {
        scan::FileStat stat;
        bool unchanged = false;
    };

    asio::awaitable<PassResult> commit_file(scan::ChangedFile file) {
        const auto& path = file.file.rel_path;
        // Digest and size are taken from the snapshot, so they describe the bytes sent even if the
        // file is edited meanwhile.
        auto snapshot = co_await upload::snapshot_file(blocking_, file.file.abs_path, folder_);
        if (!snapshot) co_return std::unexpected(std::move(snapshot).error());
        const auto digest = *identifiers::ContentHash::parse(snapshot->sha256());
        const auto size = snapshot->size();
        DriveCommitMeta meta{file.saved ? file.saved->document_id : std::nullopt,
                             path,
                             file.saved ? std::optional(file.saved->revision_id) : std::nullopt,
                             digest,
                             size,
                             context_.device_id,
                             std::nullopt};
        const auto document_id = meta.document_id;
        auto answer = co_await client::commit(context_.pass.client, std::move(meta), std::move(*snapshot));
        if (!answer) co_return std::unexpected(std::move(answer).error());

        const auto* conflict = std::get_if<DriveCommitResponse::Conflict>(&answer->value);
        // A head holding exactly the upload is this device's own earlier commit whose answer
        // never got saved (a killed run): adopt it instead of keeping both.
        const bool own_head = conflict && conflict->head_content_sha256 == digest;
        if (conflict && !own_head) co_return co_await resolve_conflict(path, *conflict);

        // The live file is looked at again to learn whether the entry may describe it. Its time is
        // recorded only if the content still equals the upload; otherwise 0 is stored, so the next
        // scan hashes the file and finds the edit.
        auto after = co_await tasks::run_blocking(
            blocking_, [&] { return look_after_upload(file.file.abs_path, digest.str(), size); });
        if (!after) co_return std::unexpected(std::move(after).error());
        const bool committed = std::holds_alternative<DriveCommitResponse::Committed>(answer->value);
        if (committed && !after->unchanged) {
            ++report_.changed_during_upload;
            LOG_INFO(pass_target, "drive file changed during upload; next cycle commits it", {"path", path});
        }
        identifiers::DocumentRevisionId revision =
            own_head ? conflict->head_revision_id
            : committed ? std::get<DriveCommitResponse::Committed>(answer->value).revision_id
                        : std::get<DriveCommitResponse::Merged>(answer->value).revision_id;
        const auto mtime =
            after->unchanged ? scan::recorded_mtime(after->stat, std::chrono::system_clock::now()) : std::int64_t{0};
        // The hash stored is that of the upload, also after a merge: the file on disk holds those
        // bytes until a pull brings the merged head.
        state_.entries.insert_or_assign(path, DriveEntryState{document_id, std::move(revision), digest, mtime, size});
        report_.committed_paths.push_back(path);
        if (std::holds_alternative<DriveCommitResponse::Merged>(answer->value)) {
            // The head differs from the upload: saved at once.
            if (auto saved = co_await save(); !saved) co_return saved;
            unsaved_commits_ = 0;
            ++report_.merged;
            co_return PassResult{};
        }
        // An adopted own head reaches this point too: its path is in committed_paths, but it adds
        // to neither the committed nor the merged count.
        if (committed) ++report_.committed;
        co_return co_await note_commit();
    }

    static std::expected<AfterUpload, DriveError> look_after_upload(const std::filesystem::path& file,
                                                                    const std::string& sha256, std::uint64_t size) {
        // Taken before hashing: an edit that lands after the hash normally leaves a time or size
        // different from this one, so a later scan can see it. A different size settles the
        // question without reading the file.
        const auto stat = TRY(scan::stat_file(file));
        if (stat.size != size) return AfterUpload{stat, false};
        const auto digest = TRY(hash::hash_file(file));
        return AfterUpload{stat, digest.sha256 == sha256};
    }

    asio::awaitable<PassResult> resolve_conflict(std::string path, DriveCommitResponse::Conflict answer) {
        auto manifest = co_await client::fetch_manifest(context_.pass.client);
        if (!manifest) co_return std::unexpected(std::move(manifest).error());
        // Found by path, because the conflict answer carries no document id and a new file has
        // none yet. Id, revision and hash then come from one listing, which keeps blob and item in
        // step even when the head has moved since the answer.
        const auto entry = std::ranges::find(manifest->entries, path, &DriveEntry::path);
        if (entry == manifest->entries.end()) co_return std::unexpected(DriveError{DriveError::HeadMissing{path}});
        if (entry->head_revision_id != answer.head_revision_id)
            LOG_INFO(pass_target, "drive head moved again since the conflict; using the newer head", {"path", path});
        auto head = co_await client::fetch_blob(context_.pass.client, entry->content_sha256, folder_);
        if (!head) co_return std::unexpected(std::move(head).error());
        const pull::PullItem item{path, entry->document_id, entry->head_revision_id, entry->content_sha256};
        auto kept = co_await tasks::run_blocking(blocking_, [&] {
            auto notices = conflict::keep_both(context_.pass, state_, path, *head, item);
            ::unlink(head->c_str());
            return notices;
        });
        if (!kept) co_return std::unexpected(std::move(kept).error());
        // keep both saved the whole state, the batched commits with it.
        unsaved_commits_ = 0;
        for (auto& notice : *kept) report_.upload_conflicts.push_back(std::move(notice));
        co_return PassResult{};
    }

    asio::awaitable<PassResult> refresh_proposals() {
        // A failed fetch keeps the old list and the pass goes on, but a failed save still ends it.
        // Comparing the lists first avoids rewriting the state for an equal one.
        auto fetched = co_await client::fetch_proposals(context_.pass.client);
        if (!fetched) {
            LOG_WARN(pass_target, "drive proposals not refreshed; the last list stands", {"error", fetched.error().text()});
            co_return PassResult{};
        }
        auto open = proposals::open_proposals(fetched->proposals, state_);
        if (open == state_.proposals) co_return PassResult{};
        state_.proposals = std::move(open);
        co_return co_await save();
    }

    // Members are initialised in this order, whatever the constructor lists: folder_ and blocking_
    // read context_, and state_file_ reads folder_, so reordering them changes what the
    // constructor sees.
    DriveContext context_;
    std::filesystem::path folder_;
    std::filesystem::path state_file_;
    asio::any_io_executor blocking_;
    DriveState state_;
    DrivePassReport report_;
    pull::PullTally tally_;
    // Commits recorded in state_ but not yet on disk. first_unsaved_ is set when this leaves 0 and
    // means nothing while it is 0.
    std::size_t unsaved_commits_ = 0;
    std::chrono::steady_clock::time_point first_unsaved_{};
};

}  // namespace

std::string report_line(const DrivePassReport& report) {
    return fmt::format("drive synced: {} pulled, {} committed, {} merged, {} conflicts, {} pending", report.pulled,
                       report.committed, report.merged, report.pull_conflicts.size() + report.upload_conflicts.size(),
                       report.pending);
}

asio::awaitable<std::expected<DrivePassReport, DriveError>> sync_pass(DriveContext context) {
    // Both locks live in this frame until the pass has ended. The in-process one is taken first,
    // so passes sharing it wait as suspended coroutines and not on a blocking thread.
    auto held = co_await context.lock->lock();
    const auto lock_file = context.lock_file;
    auto locked = co_await tasks::run_blocking(
        context.pass.client.blocking, [&lock_file]() -> std::expected<platform::Fd, io::Error> {
            TRY(fsutil::create_private_dir_all(lock_file.parent_path()));
            return fsutil::hold_lock_file(lock_file);
        });
    if (!locked) co_return std::unexpected(DriveError{DriveError::Io{"lock drive", lock_file, std::move(locked).error()}});
    Pass pass(std::move(context));
    co_return co_await pass.run();
}

// Answers whether there is a folder to sync. An existing one is accepted without a call to the
// gateway; a missing one is created only when the store lists a document. A disabled store and an
// empty one both give false, but only the disabled one changes the status.
asio::awaitable<std::expected<bool, DriveError>> ensure_folder(std::filesystem::path folder, client::DriveClient client,
                                                               std::shared_ptr<status::DriveStatusHandle> status) {
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) co_return true;
    auto manifest = co_await client::fetch_manifest(client);
    if (!manifest) {
        if (manifest.error().is<DriveError::StoreDisabled>()) {
            status->set_disabled();
            co_return false;
        }
        co_return std::unexpected(std::move(manifest).error());
    }
    if (manifest->entries.empty()) co_return false;
    std::filesystem::create_directories(folder, ec);
    // The error code decides, not the returned bool, which is false also when the folder already
    // exists.
    if (ec) co_return std::unexpected(DriveError{DriveError::Io{"create Drive folder", folder, io::os_error(ec.value())}});
    LOG_INFO(pass_target, "drive folder created", {"root", folder.string()},
             {"documents", std::to_string(manifest->entries.size())});
    status->set_enabled(folder);
    co_return true;
}

}  // namespace ostrel::drive::run
