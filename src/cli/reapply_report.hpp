// The report `login` and `install --apply` print after re-applying stale host profiles.
#pragma once

#include <string>
#include <vector>

#include "integration/reapply/host.hpp"

namespace ostrel::cli {

// "host profiles: all installed profiles are current" (no newline) without outcomes; else
// "host profiles re-applied:" and, per outcome in order, its line and then its warning lines,
// every line ending with a newline.
std::string reapply_report(const std::vector<integration::reapply::ReapplyOutcome>& outcomes);

}  // namespace ostrel::cli
