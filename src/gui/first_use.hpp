// The GUI's first-use records in the metadata folder. Without them the GUI treats the machine
// as a fresh installation; the full reset deletes both, in this order.
#pragma once

#include <string_view>

namespace ostrel::gui::first_use {

inline constexpr std::string_view kFirstRunFile = "first-run.json";
inline constexpr std::string_view kOnboardedFile = "onboarded.json";

}  // namespace ostrel::gui::first_use
