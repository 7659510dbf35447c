// The GUI's first-use records in the metadata folder. Without the first two the GUI treats the
// machine as a fresh installation; the full reset deletes both, in this order. The third marks
// the once-per-machine notice that the program keeps running when its window closes.
#pragma once

#include <string_view>

namespace ostrel::gui::first_use {

inline constexpr std::string_view kFirstRunFile = "first-run.json";
inline constexpr std::string_view kOnboardedFile = "onboarded.json";
inline constexpr std::string_view kTrayNoticeFile = "tray-notice.json";

}  // namespace ostrel::gui::first_use
