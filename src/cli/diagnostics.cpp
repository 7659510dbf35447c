/*
 * Joins the build information, the rendered report and the registry state with newlines into one
 * string and writes it in a single call.
 */
#include "cli/diagnostics.hpp"

#include "cli/exit_code.hpp"
#include "diagnostics_report.hpp"
#include "diagnostics_state.hpp"
#include "stdio.hpp"

namespace ostrel::cli::diagnostics {

std::uint8_t run(const context::OstrelContext& app) {
    stdio::out(diagnostics_report::build_info() + "\n" + diagnostics_report::render_report(app) + "\n" +
               diagnostics_state::registry::render());
    return exit_code::success;
}

}  // namespace ostrel::cli::diagnostics
