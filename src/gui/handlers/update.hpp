// The self-update state the GUI keeps and shows: one phase, with the facts of that phase. The
// update handlers move it from phase to phase; the page reads it flattened (gui::payload).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/strict.hpp"

namespace ostrel::gui::handlers::update {

struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
};
struct Current {
    friend bool operator==(const Current&, const Current&) = default;
};
struct Available {
    std::string version;
    std::optional<std::string> notes_url;
    friend bool operator==(const Available&, const Available&) = default;
};
struct Downloading {
    std::string version;
    std::uint8_t percent = 0;
    friend bool operator==(const Downloading&, const Downloading&) = default;
};
struct Installing {
    std::string version;
    friend bool operator==(const Installing&, const Installing&) = default;
};
struct Ready {
    std::string version;
    friend bool operator==(const Ready&, const Ready&) = default;
};
struct Failed {
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
};

struct UpdateUiState {
    std::variant<Unknown, Current, Available, Downloading, Installing, Ready, Failed> phase;
    friend bool operator==(const UpdateUiState&, const UpdateUiState&) = default;
};

// "unknown", "current", "available", "downloading", "installing", "ready", "failed".
std::string_view phase_word(const UpdateUiState& state);

// {"phase": word, then the phase's fields in declaration order}; notes_url null when absent.
void to_json(json::Value& out, const UpdateUiState& state);

// A progress step's label: the item alone below a total of 2, else "{item} ({current}/{total})".
std::string progress_label(std::string_view item, std::uint64_t current, std::uint64_t total);

}  // namespace ostrel::gui::handlers::update
