#include "cli/validate.hpp"

#include <utility>

#include "cli/exit_code.hpp"
#include "stdio.hpp"
#include "validate/validation.hpp"

namespace ostrel::cli::validate {

std::uint8_t run(context::OstrelContext& app) {
    auto validating = ostrel::validate::run_validation({.http = app.http_client(), .store = app.policy_store()});
    const auto report = app.block_on(std::move(validating));
    if (!report) {
        stdio::warn_to_log(report.error().text());
        return exit_code::failure;
    }
    stdio::out(ostrel::validate::report_text(*report));
    return report->any_failed ? exit_code::failure : exit_code::success;
}

}  // namespace ostrel::cli::validate
