/*
 * Resolves a path whose local file and head revision differ by keeping both. keep_both moves the
 * local file to a free copy name, moves the fetched head into its place, then records the entry
 * and one notice per copy and saves the state. The order matters: no move replaces an existing
 * file, so the path must be emptied before the head can go in, and the state is written only after
 * the files are in place. prune_resolved later drops the notices whose copy is gone.
 */
#include "drive/conflict.hpp"

#include <sys/stat.h>

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "drive/confined.hpp"
#include "drive/pass_context.hpp"
#include "drive/pull.hpp"
#include "drive/run.hpp"
#include "json/try.hpp"
#include "obs/event.hpp"

namespace ostrel::drive::conflict {

namespace fs = std::filesystem;

namespace {

constexpr auto target = "nimbrel_ostrel::drive::conflict";

DriveError conflict_io(std::string context, fs::path path, io::Error source) {
    return DriveError{DriveError::Io{std::move(context), std::move(path), std::move(source)}};
}

// The local place of a relative path, walked without links; none when a folder is missing.
std::expected<std::optional<confined::Place>, DriveError> copy_place(int root, const fs::path& drive_folder,
                                                                     std::string_view path, confined::Parents parents) {
    // The path's text is checked and split before the disk is touched, so an unacceptable path
    // fails here.
    const auto components = TRY(pull::safe_components(path));
    return confined::open_place(root, drive_folder, components, path, parents);
}

// Tries numbered names upwards until one is free, with no upper limit. Nothing is reserved: the
// name can be taken right after, which is why move_aside moves without replacing and tries again.
std::expected<std::string, DriveError> first_free_copy(int root, const fs::path& drive_folder, std::string_view path,
                                                       std::string_view who, unsigned from_attempt) {
    for (unsigned attempt = from_attempt;; ++attempt) {
        auto candidate = conflict_copy_name(path, who, attempt);
        const auto place = TRY(copy_place(root, drive_folder, candidate, confined::Parents::Existing));
        // A missing folder on the way means nothing can be at the candidate, so the name is free.
        if (!place) return candidate;
        auto seen = confined::look(*place, candidate);
        if (seen && !*seen) return candidate;
        // A link at the candidate is something there: try the next name.
        if (!seen && !seen.error().is<DriveError::PathOutsideFolder>()) return std::unexpected(std::move(seen).error());
    }
}

// A step a test's fault hook may fail instead.
std::expected<void, io::Error> hooked(const PassContext& context, KeepBothStep step) {
    if (!context.fault_hook) return {};
    // The hook returns an error number, which is turned into the same kind of error a real failed
    // step would give.
    if (const auto fault = context.fault_hook(step)) return std::unexpected(io::os_error(*fault));
    return {};
}

// An edit that has been moved out of the way. The place keeps its folder open, so keep_both can
// move the file back without walking the path again.
struct MovedAside {
    std::string name;  // relative path of the copy
    confined::Place place;
};

// Moves whatever is at `target_place` to the first free copy name from `attempt` on; a name
// taken meanwhile moves on to the next. None when the file vanished before it could move.
std::expected<std::optional<MovedAside>, DriveError> move_aside(const PassContext& context, int root,
                                                               const confined::Place& target_place,
                                                               std::string_view path, unsigned& attempt) {
    for (;;) {
        // Searching and moving are separate steps, so another process may take the name in
        // between; the loop exists for that case.
        auto name = TRY(first_free_copy(root, context.drive_folder, path, context.who, attempt));
        auto place = TRY(copy_place(root, context.drive_folder, name, confined::Parents::Create));
        auto moved = confined::move_into(target_place.dir.get(), target_place.name, *place, false);
        if (moved) return std::optional<MovedAside>(MovedAside{std::move(name), std::move(*place)});
        if (moved.error().kind == io::ErrorKind::NotFound) return std::optional<MovedAside>{};
        if (moved.error().kind != io::ErrorKind::AlreadyExists)
            return std::unexpected(conflict_io("move", target_place.path, std::move(moved).error()));
        // If names 1 and 2 are taken and 3 is lost to another process, the count goes from 1 to 2
        // and the search then passes 2 and 3 to reach 4. The caller's counter moves along, so
        // later calls start from there.
        ++attempt;
    }
}

}  // namespace

std::expected<ConflictNotice, json::Error> json_read(const json::Value& v, json::Tag<ConflictNotice>) {
    const auto f = TRY(json::Fields::open(v, "ConflictNotice"));
    auto path = TRY(f.required<std::string>("path"));
    auto sibling = TRY(f.required<std::string>("sibling"));
    auto head = TRY(f.required<identifiers::DocumentRevisionId>("head_revision_id"));
    const auto detected_text = TRY(f.required<std::string>("detected_at"));
    // The time is stored as RFC 3339 text, so it is read as a string first and then parsed. A bad
    // time fails the whole notice, as a missing field does.
    const auto detected_at = TRY(rfc3339::read_json(detected_text));
    return ConflictNotice{std::move(path), std::move(sibling), std::move(head), detected_at};
}

void to_json(json::Value& j, const ConflictNotice& notice) {
    // The keys must stay the same as those json_read requires, or saved notices can no longer be
    // read.
    j = json::Value::object();
    j["path"] = notice.path;
    j["sibling"] = notice.sibling;
    j["head_revision_id"] = notice.head_revision_id;
    j["detected_at"] = rfc3339::format(notice.detected_at);
}

}  // namespace ostrel::drive::conflict

namespace ostrel::drive::conflict {

std::string conflict_copy_name(std::string_view path, std::string_view who, unsigned attempt) {
    const auto slash = path.rfind('/');
    // The folder part keeps its slash, or is empty for a name at the top, so the pieces can simply
    // be joined.
    const auto folder = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1);
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    // A dot at the start does not begin an extension: ".env" becomes ".env (conflict from
    // laptop)". Only the last dot counts, so "a.tar.gz" becomes "a.tar (conflict from laptop).gz".
    const bool has_extension = dot != std::string_view::npos && dot > 0;
    const auto stem = has_extension ? name.substr(0, dot) : name;
    // The first attempt carries no number: "notes/plan.txt" gives "notes/plan (conflict from
    // laptop).txt", and attempt 2 gives "notes/plan (conflict from laptop) 2.txt".
    const auto suffix = attempt <= 1 ? std::string() : fmt::format(" {}", attempt);
    if (has_extension)
        return fmt::format("{}{} (conflict from {}){}.{}", folder, stem, who, suffix, name.substr(dot + 1));
    return fmt::format("{}{} (conflict from {}){}", folder, stem, who, suffix);
}

std::expected<std::string, DriveError> free_copy_name(const fs::path& drive_folder, std::string_view path,
                                                      std::string_view who) {
    // The name is free only at the moment of the check; a caller that uses it must still move
    // without replacing.
    const auto root = TRY(confined::open_folder(drive_folder));
    return first_free_copy(root.get(), drive_folder, path, who, 1);
}

std::expected<std::vector<ConflictNotice>, DriveError> keep_both(const PassContext& context, run::DriveState& state,
                                                                 const std::string& path, const fs::path& head_file,
                                                                 const pull::PullItem& item) {
    const auto root = TRY(confined::open_folder(context.drive_folder));
    const auto components = TRY(pull::safe_components(path));
    unsigned attempt = 1;
    // The copy's name is checked before anything is created or moved.
    TRY(first_free_copy(root.get(), context.drive_folder, path, context.who, attempt));
    // With Parents::Create the result is a place or an error, not none, so it can be dereferenced
    // below without a check.
    const auto target_place =
        TRY(confined::open_place(root.get(), context.drive_folder, components, path, confined::Parents::Create));

    // Empty when nothing was at the path, and one copy in the usual case. More are added when a
    // new file keeps appearing before the head gets in.
    std::vector<MovedAside> copies;
    for (;;) {
        if (TRY(confined::look(*target_place, path))) {
            if (auto aside = TRY(move_aside(context, root.get(), *target_place, path, attempt)))
                copies.push_back(std::move(*aside));
        }
        auto written = hooked(context, KeepBothStep::HeadWrite);
        // The head file is looked up by its bare name in the root descriptor, so it must lie
        // directly in the Drive folder.
        if (written) written = confined::move_into(root.get(), head_file.filename(), *target_place, false);
        if (written) break;
        // A file appeared at the path since it was emptied: it becomes another copy.
        if (written.error().kind == io::ErrorKind::AlreadyExists) continue;
        // The head could not be placed, so the newest copy goes back to the path. The path can
        // hold only one file; earlier copies stay under their copy names.
        if (!copies.empty()) {
            const auto& last = copies.back();
            auto restored = hooked(context, KeepBothStep::Restore);
            // Moves without replacing, so a file that has turned up at the path meanwhile is not
            // overwritten.
            if (restored) restored = confined::move_into(last.place.dir.get(), last.place.name, *target_place, false);
            if (!restored)
                LOG_ERROR(target, "drive could not restore a local edit after a failed head write",
                          {"restore", restored.error().text()}, {"path", path});
        }
        // The failed write is what the caller gets; a failed restore is only logged. The state has
        // not been touched yet.
        return std::unexpected(conflict_io("verified write", target_place->path, std::move(written).error()));
    }

    const auto detected_at = std::chrono::system_clock::now();
    std::vector<ConflictNotice> notices;
    for (const auto& copy : copies) notices.push_back(ConflictNotice{path, copy.name, item.head_revision_id, detected_at});
    // Remembers the entry, or that there was none, before record_entry changes it. Together with
    // the conflict count this is all the rollback needs.
    const auto entry_before = state.entries.find(path) == state.entries.end()
                                  ? std::optional<run::DriveEntryState>{}
                                  : std::optional<run::DriveEntryState>(state.entries.at(path));
    const auto conflicts_before = state.conflicts.size();
    auto recorded = pull::record_entry(state, *target_place, item);
    if (recorded) {
        state.conflicts.insert(state.conflicts.end(), notices.begin(), notices.end());
        // Notices and entry are saved together, so the stored state does not show the new head
        // without its conflicts.
        recorded = run::save_state(state, run::state_path(context.drive_folder));
    }
    if (!recorded) {
        // Cuts the list back to its old length: with 3 conflicts before and 2 added, the last 2
        // go. If record_entry failed, nothing was added and the range is empty. Only the state in
        // memory is put back; the files stay where they were moved.
        state.conflicts.erase(state.conflicts.begin() + static_cast<std::ptrdiff_t>(conflicts_before),
                              state.conflicts.end());
        if (entry_before)
            state.entries.insert_or_assign(path, *entry_before);
        else
            state.entries.erase(path);
        return std::unexpected(std::move(recorded).error());
    }
    // Logged only after the save, so each warning stands for a recorded conflict.
    for (const auto& notice : notices)
        LOG_WARN(target, "drive kept a conflicting local edit beside the head revision", {"path", notice.path},
                 {"sibling", notice.sibling}, {"head_revision_id", notice.head_revision_id.str()});
    return notices;
}

bool prune_resolved(const fs::path& drive_folder, run::DriveState& state) {
    const auto root = confined::open_folder(drive_folder);
    const auto before = state.conflicts.size();
    std::erase_if(state.conflicts, [&](const ConflictNotice& notice) {
        // If the Drive folder cannot be opened, no copy can be found and every notice is dropped.
        if (!root) return true;
        const auto place = copy_place(root->get(), drive_folder, notice.sibling, confined::Parents::Existing);
        // A failed walk, including one that meets a link, counts the same as a missing folder: the
        // notice goes.
        if (!place || !*place) return true;
        const auto seen = confined::look(**place, notice.sibling);
        // Only a regular file keeps its notice. A folder now standing at the copy's name counts as
        // resolved.
        return !seen || !*seen || !S_ISREG((*seen)->st_mode);
    });
    // Entries are only removed, so a different size is enough to show a change. The state is not
    // saved here; the result tells the caller whether it changed.
    return state.conflicts.size() != before;
}

}  // namespace ostrel::drive::conflict
