/*
 * Builds the text report for a list of re-applied host profiles, one status line per outcome
 * followed by its warnings, and leaves the printing to the caller.
 */
#include "cli/reapply_report.hpp"

#include <fmt/format.h>

namespace ostrel::cli {

std::string reapply_report(const std::vector<integration::reapply::ReapplyOutcome>& outcomes) {
    using Kind = integration::reapply::ReapplyOutcome::Kind;
    using integration::enrol::report_line;
    // This early form has no closing newline, unlike the full report, so a caller has to treat the
    // two differently when printing.
    if (outcomes.empty()) return "host profiles: all installed profiles are current";
    std::string out = "host profiles re-applied:\n";
    for (const auto& outcome : outcomes) {
        switch (outcome.kind) {
            case Kind::Reapplied: out += report_line("ok", outcome.host, "profile refreshed"); break;
            case Kind::Pending:
                out += report_line("pending", outcome.host,
                                   fmt::format("handed to the OS; approve it to finish ({})", outcome.label));
                break;
            case Kind::Declined:
                out += report_line("declined", outcome.host, "administrator approval refused; re-run to retry");
                break;
            case Kind::Failed:
                // A failure without an error attached still gets its line, with empty detail.
                out += report_line("failed", outcome.host, outcome.error ? outcome.error->text() : std::string());
                break;
        }
        // Outside the switch, so warnings are listed for successful outcomes as well as failed
        // ones.
        for (const auto& warning : outcome.warnings) out += report_line("warning", outcome.host, warning);
    }
    return out;
}

}  // namespace ostrel::cli
