/*
 * Waits for the machine's self-check and turns its report into text and an exit code; a check that
 * could not run and one with failed lines both end in failure.
 */
#include "cli/validate.hpp"

#include <utility>

#include "cli/exit_code.hpp"
#include "integration/app_launch/lookup.hpp"
#include "integration/claude_desktop/app.hpp"
#include "stdio.hpp"
#include "validate/validation.hpp"

namespace ostrel::cli::validate {

std::uint8_t run(context::OstrelContext& app) {
    const auto desktop = integration::claude_desktop::app_installed(*app.host_lookup());
    auto validating = ostrel::validate::run_validation(
        {.http = app.http_client(), .store = app.policy_store(), .claude_desktop = desktop});
    const auto report = app.block_on(std::move(validating));
    if (!report) {
        stdio::warn_to_log(report.error().text());
        return exit_code::failure;
    }
    // Printed before the verdict is taken, so a report with failed lines still reaches standard
    // output.
    stdio::out(ostrel::validate::report_text(*report));
    return report->any_failed ? exit_code::failure : exit_code::success;
}

}  // namespace ostrel::cli::validate
