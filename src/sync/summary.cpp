#include "sync/summary.hpp"

#include <fmt/format.h>

#include "fsutil/files.hpp"

namespace ostrel::sync::summary {

namespace {

using E = ReplayStateError;

std::string show(const E::Config& e) { return e.source.text(); }
std::string show(const E::Read& e) {
    return fmt::format("read replay state {}: {}", e.path.string(), e.source.text());
}
std::string show(const E::Parse& e) {
    return fmt::format("parse replay state {}: {}", e.path.string(), e.source.text());
}
std::string show(const E::MetadataPathUnresolvable&) { return "ostrel metadata path unresolvable"; }

}  // namespace

std::string ReplayStateError::text() const {
    return std::visit([](const auto& e) { return show(e); }, value);
}

std::expected<LastSyncState, json::Error> json_read(const json::Value& v, json::Tag<LastSyncState>) {
    const auto f = TRY(json::Fields::open(v, "LastSyncState"));
    auto gateway = TRY(f.optional<std::string>("gateway"));
    return LastSyncState{std::move(gateway)};
}

std::expected<std::optional<LastSyncState>, ReplayStateError> read_last_sync_state(const std::filesystem::path& path) {
    auto text = fsutil::read_to_string_if_exists(path);
    if (!text) return std::unexpected(ReplayStateError{ReplayStateError::Read{path, std::move(text.error())}});
    if (!*text) return std::nullopt;
    auto state = json::read_text<LastSyncState>(**text);
    if (!state) return std::unexpected(ReplayStateError{ReplayStateError::Parse{path, std::move(state.error())}});
    return std::move(*state);
}

}  // namespace ostrel::sync::summary
