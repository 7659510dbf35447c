/*
 * Keeps a session's artifact store in step with a list of artifacts and reads it back. write_store
 * compares the recorded version and the ids on disk with the list and returns early if they all
 * agree; otherwise it writes the library, then the staged records, then version.json. That order
 * matters, because the version file is what tells a later call that the work was done. A store
 * file that cannot be read back is taken as absent, which leads to a rewrite rather than an error.
 */
#include "integration/cowork_artifacts/sink.hpp"

#include <sys/stat.h>

#include "fsutil/files.hpp"
#include "json/host_object.hpp"
#include "obs/event.hpp"

namespace ostrel::integration::cowork_artifacts::sink {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "nimbrel_ostrel::integration::cowork_artifacts::sink";

// Serializes before touching the disk, so a value that cannot be turned into text gives a
// Serialize error labelled with `what` and leaves any existing file as it was.
std::expected<void, IntegrationError> write_private(const fs::path& path, const json::Value& value, std::string_view what) {
    std::string text;
    try {
        text = json::host_file_text(value);
    } catch (const json::Value::exception& ex) {
        return std::unexpected(IntegrationError{IntegrationError::Serialize{std::string(what), ex.what()}});
    }
    if (auto written = fsutil::write_private_file(path, text); !written)
        return std::unexpected(io_failure("write " + path.string(), std::move(written.error())));
    return {};
}

// Missing, unreadable, unparsable and non-object files all give nullopt, so callers cannot tell
// them apart and treat each as nothing recorded.
std::optional<json::Value> read_object(const fs::path& path) {
    const auto text = fsutil::read_to_string_if_exists(path);
    if (!text || !*text) return std::nullopt;
    auto value = json::parse(**text, json::kLastWinsEverywhere);
    if (!value || !value->is_object()) return std::nullopt;
    return std::move(*value);
}

std::set<std::string> library_ids(const fs::path& store) {
    std::set<std::string> out;
    if (const auto library = read_object(store / "library.json"))
        for (const auto& [id, value] : library->items()) out.insert(id);
    return out;
}

// With safe_only false this is the id set library.json has to hold; with true it is the set of
// staged files, since an id that fails the check gets no file.
std::set<std::string> manifest_ids(const std::vector<ArtifactEntry>& artifacts, bool safe_only) {
    std::set<std::string> out;
    for (const auto& artifact : artifacts)
        if (!safe_only || is_safe_artifact_id(artifact.id.str())) out.insert(artifact.id.str());
    return out;
}

// lstat looks at the entry itself, so a symbolic link to a file or folder matches neither S_IFREG
// nor S_IFDIR and makes its sink count as stale.
bool is_kind(const fs::path& path, mode_t kind) {
    struct ::stat st {};
    return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

// Compares ids alone, in both directions: a missing id and a leftover one each make the library
// stale. A change inside a record is not seen here.
bool library_current(const fs::path& store, const std::vector<ArtifactEntry>& artifacts) {
    return is_kind(store / "library.json", S_IFREG) && library_ids(store) == manifest_ids(artifacts, false);
}

// Uses the filtered ids: for artifacts a and b where only a passes the id check, staging is
// current with a.json alone. Expecting b.json as well would force a rewrite on every sync.
bool staging_current(const fs::path& store, const std::vector<ArtifactEntry>& artifacts) {
    return is_kind(store / "staging", S_IFDIR) && stems(store / "staging", ".json") == manifest_ids(artifacts, true);
}

std::expected<void, IntegrationError> write_library(const fs::path& store, const std::vector<ArtifactEntry>& artifacts) {
    const auto wanted = manifest_ids(artifacts, false);
    std::string removed;
    // The old ids are read only for the log line; the object built below starts empty, so unwanted
    // records vanish with the rewrite.
    for (const auto& id : library_ids(store))
        if (!wanted.contains(id)) removed += (removed.empty() ? "" : ", ") + id;
    if (!removed.empty())
        LOG_INFO(kTarget, "cowork artifacts: dropping records the manifest no longer carries", {"removed", removed},
                 {"target_dir", store.string()});
    json::Value library = json::Value::object();
    for (const auto& artifact : artifacts) library[artifact.id.str()] = library_record(artifact);
    return write_private(store / "library.json", library, "artifact record");
}

std::expected<void, IntegrationError> write_staging(const fs::path& store, const std::vector<ArtifactEntry>& artifacts) {
    const auto staging = store / "staging";
    const auto wanted = manifest_ids(artifacts, false);
    for (const auto& stem : stems(staging, ".json")) {
        if (wanted.contains(stem)) continue;
        const auto path = staging / (stem + ".json");
        if (auto removed = fsutil::remove_file_if_exists(path); !removed)
            return std::unexpected(io_failure("remove stale staged artifact " + path.string(), std::move(removed.error())));
        LOG_INFO(kTarget, "cowork artifacts: removed staged record the manifest no longer carries", {"artifact_id", stem});
    }
    for (const auto& artifact : artifacts) {
        const auto& id = artifact.id.str();
        if (!is_safe_artifact_id(id)) {
            LOG_WARN(kTarget, "cowork artifacts: unsafe artifact id for staging filename; skipping", {"artifact_id", id});
            continue;
        }
        if (auto written = write_private(staging / (id + ".json"), library_record(artifact), "artifact record"); !written)
            return written;
    }
    return {};
}

}  // namespace

std::expected<StoredArtifactSummary, json::Error> json_read(const json::Value& v, json::Tag<StoredArtifactSummary>) {
    // A record without a name fails to read, and read_library then leaves its id out; the other
    // two keys may be absent.
    const auto f = TRY(json::Fields::open(v, "StoredArtifactSummary"));
    auto name = TRY(f.required<std::string>("name"));
    auto description = TRY(f.optional<std::string>("description"));
    auto plugins = TRY(f.optional<std::vector<std::string>>("plugins"));
    return StoredArtifactSummary{std::move(name), std::move(description), std::move(plugins)};
}

std::map<std::string, StoredArtifactSummary> read_library(const fs::path& store) {
    std::map<std::string, StoredArtifactSummary> out;
    if (const auto library = read_object(store / "library.json"))
        for (const auto& [id, value] : library->items())
            if (auto summary = json::read<StoredArtifactSummary>(value)) out.emplace(id, std::move(*summary));
    return out;
}

std::set<std::string> stems(const fs::path& dir, std::string_view extension) {
    std::set<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // increment(ec) reports a failure through ec, which ends the loop and keeps the stems found so
    // far. Only the last extension is cut off, so "a.b.json" gives "a.b", and `extension` has to
    // include its dot.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path().extension() == extension && is_kind(it->path(), S_IFREG)) out.insert(it->path().stem().string());
    return out;
}

std::expected<void, IntegrationError> write_store(const fs::path& store, const std::vector<ArtifactEntry>& artifacts) {
    // Returns before any comparison: carried on with an empty list, the steps below would write an
    // empty library and delete the staged records.
    if (artifacts.empty()) {
        LOG_WARN(kTarget,
                 "cowork artifacts: enabled host sent an empty artifact set — preserving existing store (not clearing); "
                 "check gateway marketplace scoping/gating",
                 {"target_dir", store.string()});
        return {};
    }
    const auto version = artifacts_version(artifacts);
    const auto count = static_cast<std::uint64_t>(artifacts.size());
    const auto recorded = read_object(store / "version.json");
    // Points into `recorded`, which therefore has to stay alive through the comparison; null when
    // version.json gave no object.
    const auto* held = recorded ? json::member(*recorded, "version") : nullptr;
    // The version alone is not enough, as it would still match after library.json or a staged file
    // had been deleted. Checking both sinks lets the next sync restore them.
    if (held && held->is_string() && held->get<std::string>() == version && library_current(store, artifacts) &&
        staging_current(store, artifacts)) {
        LOG_INFO(kTarget, "cowork artifacts: up to date, skipping", {"count", count}, {"target_dir", store.string()},
                 {"artifacts_version", version});
        return {};
    }
    std::error_code ec;
    fs::create_directories(store, ec);
    if (ec) return std::unexpected(io_failure("create " + store.string(), io::os_error(ec.value())));
    if (auto written = write_library(store, artifacts); !written) return written;
    if (auto written = write_staging(store, artifacts); !written) return written;
    // Written last: if a changed set fails part-way, the file still holds the earlier version and
    // the next call does the writes again.
    if (auto written = write_private(store / "version.json", json::Value{{"version", version}}, "version.json"); !written)
        return written;
    LOG_INFO(kTarget, "cowork artifacts: store written", {"count", count}, {"target_dir", store.string()},
             {"artifacts_version", version});
    return {};
}

IntegrationError io_failure(std::string context, io::Error source) {
    return IntegrationError{IntegrationError::Io{std::move(context), std::move(source)}};
}

}  // namespace ostrel::integration::cowork_artifacts::sink
