/*
 * Fills a staging folder with one plugin's files, preferring a single archive download and falling
 * back to separate files when the gateway answers that it has none. The archive is unpacked on the
 * blocking executor, while the fallback is awaited directly. Either way the result is just the
 * plugin id and the folder, returned only after the files are in place.
 */
#include "sync/apply/stage.hpp"

#include <fmt/format.h>

#include "gateway/conditional.hpp"
#include "obs/event.hpp"
#include "tasks/blocking.hpp"

namespace ostrel::sync::apply::stage {

namespace {
constexpr std::string_view kTarget = "nimbrel_ostrel::sync::fetch";
}  // namespace

// The reference arguments are used after suspension points, so the caller must keep them alive
// until the coroutine finishes.
boost::asio::awaitable<std::expected<StagedPlugin, ApplyError>> stage_plugin(
    const fetch::Source& source, const manifest::PluginEntry& plugin, const std::filesystem::path& staging,
    const std::filesystem::path& installed, boost::asio::any_io_executor blocking) {
    using Outcome = gateway::conditional::PluginArchiveOutcome;
    std::error_code ec;
    // A folder that already exists is no error, and its contents are not cleared here.
    std::filesystem::create_directories(staging, ec);
    if (ec) {
        co_return std::unexpected(
            ApplyError{ApplyError::Io{fmt::format("create stage {}", staging.string()), io::os_error(ec.value())}});
    }
    StagedPlugin staged{plugin.id.str(), staging};
    auto fetched = co_await gateway::conditional::fetch_plugin_archive(source.client, plugin.id, plugin.version,
                                                                       source.bearer, fetch::archive_limit(plugin));
    if (!fetched) co_return std::unexpected(ApplyError{ApplyError::PluginFetch{std::move(fetched).error()}});
    // A conflict ends the staging as a stale manifest, with no attempt at the file-by-file route.
    if (std::holds_alternative<Outcome::Conflict>(fetched->value))
        co_return std::unexpected(ApplyError{ApplyError::StaleManifest{plugin.id.str()}});
    if (std::holds_alternative<Outcome::NotFound>(fetched->value)) {
        LOG_DEBUG(kTarget, "gateway serves no plugin archives; fetching file by file", {"plugin_id", plugin.id.str()});
        auto files = co_await fetch::stage_files(source, plugin, staging, installed);
        if (!files) co_return std::unexpected(std::move(files).error());
        co_return staged;
    }
    // With the two outcomes above already returned, the archive is what remains; std::get would
    // throw on anything else.
    auto archive = std::make_shared<std::string>(std::move(std::get<Outcome::Archive>(fetched->value).bytes));
    auto entry = std::make_shared<manifest::PluginEntry>(plugin);
    // The job shares ownership of the bytes and of a copied entry, so copying the closure does not
    // duplicate the archive.
    auto unpack = [archive, entry, staging] { return fetch::unpack_archive(*archive, *entry, staging); };
    auto unpacked = co_await tasks::run_blocking(std::move(blocking), std::move(unpack));
    if (!unpacked) co_return std::unexpected(std::move(unpacked).error());
    co_return staged;
}

}  // namespace ostrel::sync::apply::stage
