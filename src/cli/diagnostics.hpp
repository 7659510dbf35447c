// The `diagnostics` command: the build block, the status report and the process and policy
// state block on standard output, whatever they hold.
#pragma once

#include <cstdint>

#include "context.hpp"

namespace ostrel::cli::diagnostics {

// Always 0: every part shows what it cannot read in its place.
std::uint8_t run(const context::OstrelContext& app);

}  // namespace ostrel::cli::diagnostics
