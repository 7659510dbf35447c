#include "install/mdm/sync.hpp"

#include <fmt/format.h>

#include "basedirs.hpp"
#include "fsutil/files.hpp"
#include "sync/state_files.hpp"

namespace ostrel::install::mdm::sync {

std::expected<std::optional<ostrel::sync::manifest_cache::EnvelopeFragment>, io::Error> read_manifest_envelope(
    const platform::Environment& env) {
    using ostrel::sync::manifest_cache::EnvelopeFragment;
    const auto dir = basedirs::metadata_dir(env);
    if (!dir) return std::nullopt;
    const auto path = *dir / ostrel::sync::state_files::kManifestEnvelopeFile;
    auto text = fsutil::read_to_string_if_exists(path);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return std::nullopt;
    auto fragment = json::read_text<EnvelopeFragment>(**text);
    if (!fragment)
        return std::unexpected(io::error(io::ErrorKind::InvalidData,
                                         fmt::format("parse {}: {}", path.string(), fragment.error().text())));
    return std::move(*fragment);
}

}  // namespace ostrel::install::mdm::sync
