/*
 * Stages the artifacts as HTML pages plus a manifest in the user's workspace folder. stage_bundle
 * asks up_to_date whether the pages and manifest on disk already match; if not, it removes stale
 * pages, writes the current ones and finishes with the manifest. Artifacts whose id fails the id
 * check are left out of both. With no workspace folder or no artifacts it logs that and succeeds
 * without writing.
 */
#include "integration/cowork_artifacts/workspace_sink.hpp"

#include "basedirs.hpp"
#include "fsutil/files.hpp"
#include "integration/cowork_artifacts/sink.hpp"
#include "json/host_object.hpp"
#include "obs/event.hpp"

namespace ostrel::integration::cowork_artifacts::workspace_sink {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "nimbrel_ostrel::integration::cowork_artifacts::workspace_sink";

using sink::io_failure;

bool up_to_date(const fs::path& dir, const std::vector<ArtifactEntry>& artifacts) {
    std::error_code ec;
    // symlink_status does not follow links, so a link named manifest.json makes the bundle stale,
    // just as a missing file does.
    if (!fs::is_regular_file(fs::symlink_status(dir / "manifest.json", ec))) return false;
    // Only safe ids get a page: counting the others would rewrite the bundle on every sync.
    std::set<std::string> ids;
    for (const auto& artifact : artifacts)
        if (is_safe_artifact_id(artifact.id.str())) ids.insert(artifact.id.str());
    // Set equality catches a leftover page as well as a missing one.
    if (sink::stems(dir, ".html") != ids) return false;
    const auto text = fsutil::read_to_string_if_exists(dir / "manifest.json");
    if (!text || !*text) return false;
    const auto bundle = json::read_text<CoworkArtifactBundleManifest>(**text);
    if (!bundle) return false;
    // Page text is not compared; a changed artifact shows by its version. If manifest.json records
    // a at version 1 and the list has a at version 2, no record matches and the bundle is staged
    // again.
    return std::ranges::all_of(artifacts, [&](const ArtifactEntry& artifact) {
        return !is_safe_artifact_id(artifact.id.str()) || std::ranges::any_of(bundle->artifacts, [&](const auto& record) {
                   return record.id == artifact.id.str() && record.version == artifact.version;
               });
    });
}

}  // namespace

std::optional<fs::path> workspace_dir(const platform::Environment& env) {
    auto workspace = basedirs::workspace_dir(env);
    if (!workspace) return std::nullopt;
    return *workspace / "nimbrel" / "artifacts";
}

std::expected<void, IntegrationError> stage_bundle(const std::vector<ArtifactEntry>& artifacts,
                                                   const platform::Environment& env) {
    const auto dir = workspace_dir(env);
    if (!dir) {
        LOG_INFO(kTarget, "cowork artifacts: no workspace dir on this host; bundle not staged");
        return {};
    }
    // Has to come before the comparison: with no artifacts the set of wanted ids is empty, and the
    // stale-page loop below would delete the pages already staged.
    if (artifacts.empty()) {
        LOG_WARN(kTarget,
                 "cowork artifacts: enabled host sent an empty artifact set — preserving staged workspace bundle (not "
                 "clearing); check gateway marketplace scoping/gating",
                 {"workspace_dir", dir->string()});
        return {};
    }
    // Counts all artifacts passed in, including those skipped below because of their id.
    const auto count = static_cast<std::uint64_t>(artifacts.size());
    if (up_to_date(*dir, artifacts)) {
        LOG_INFO(kTarget, "cowork artifacts: workspace bundle up to date, skipping", {"count", count},
                 {"workspace_dir", dir->string()});
        return {};
    }
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return std::unexpected(io_failure("create " + dir->string(), io::os_error(ec.value())));
    std::set<std::string> ids;
    for (const auto& artifact : artifacts) ids.insert(artifact.id.str());
    for (const auto& stem : sink::stems(*dir, ".html")) {
        if (ids.contains(stem)) continue;
        const auto page = *dir / (stem + ".html");
        if (auto removed = fsutil::remove_file_if_exists(page); !removed)
            return std::unexpected(io_failure("remove stale staged page " + page.string(), std::move(removed.error())));
    }
    CoworkArtifactBundleManifest bundle;
    for (const auto& artifact : artifacts) {
        const auto& id = artifact.id.str();
        if (!is_safe_artifact_id(id)) {
            LOG_WARN(kTarget, "cowork artifacts: unsafe id; not staged in the workspace", {"artifact_id", id});
            continue;
        }
        const auto page = *dir / (id + ".html");
        if (auto written = fsutil::write_file_atomic(page, artifact.content); !written)
            return std::unexpected(io_failure("write " + page.string(), std::move(written.error())));
        // Reached only once the page is written, so the manifest lists no artifact whose page was
        // skipped or failed.
        bundle.artifacts.push_back(CoworkArtifactBundleRecord::of(artifact));
    }
    std::string text;
    try {
        text = json::host_file_text(json::Value(bundle));
    } catch (const json::Value::exception& ex) {
        return std::unexpected(IntegrationError{IntegrationError::Serialize{"manifest.json", ex.what()}});
    }
    // The manifest comes last because up_to_date trusts its versions. If a page write fails after
    // an artifact's version changed, the old manifest still carries the earlier version and the
    // next sync stages again.
    const auto manifest = *dir / "manifest.json";
    if (auto written = fsutil::write_file_atomic(manifest, text); !written)
        return std::unexpected(io_failure("write " + manifest.string(), std::move(written.error())));
    LOG_INFO(kTarget, "cowork artifacts: workspace bundle staged", {"count", count}, {"workspace_dir", dir->string()});
    return {};
}

}  // namespace ostrel::integration::cowork_artifacts::workspace_sink
