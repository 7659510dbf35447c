// `validate`: the machine's self-check as text.
#pragma once

#include <cstdint>

#include "context.hpp"

namespace ostrel::cli::validate {

// validate::report_text on standard output, unchanged; 1 when a line failed, else 0.
std::uint8_t run(context::OstrelContext& app);

}  // namespace ostrel::cli::validate
