#include "gui/handlers/update.hpp"

#include <array>

#include <fmt/format.h>

#include "overloaded.hpp"

namespace ostrel::gui::handlers::update {

namespace {

constexpr std::array<std::string_view, 7> kUpdatePhaseWords = {"unknown",    "current", "available", "downloading",
                                                               "installing", "ready",   "failed"};

}  // namespace

std::string_view phase_word(const UpdateUiState& state) { return kUpdatePhaseWords[state.phase.index()]; }

void to_json(json::Value& out, const UpdateUiState& state) {
    out = json::Value::object();
    out["phase"] = phase_word(state);
    std::visit(Overloaded{
                   [](const Unknown&) {},
                   [](const Current&) {},
                   [&](const Available& p) {
                       out["version"] = p.version;
                       out["notes_url"] = p.notes_url ? json::Value(*p.notes_url) : json::Value(nullptr);
                   },
                   [&](const Downloading& p) {
                       out["version"] = p.version;
                       out["percent"] = p.percent;
                   },
                   [&](const Installing& p) { out["version"] = p.version; },
                   [&](const Ready& p) { out["version"] = p.version; },
                   [&](const Failed& p) { out["message"] = p.message; },
               },
               state.phase);
}

std::string progress_label(std::string_view item, std::uint64_t current, std::uint64_t total) {
    if (total < 2) return std::string(item);
    return fmt::format("{} ({}/{})", item, current, total);
}

}  // namespace ostrel::gui::handlers::update
