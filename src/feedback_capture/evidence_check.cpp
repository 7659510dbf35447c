/*
 * Gathers what a host's capture needs from the shared apply context and reduces the outcome to a
 * receipts report. check copies the fields into its own inputs, awaits capture_host and passes an
 * error on unchanged. run_receipts adds nothing of its own: it moves its arguments into the free
 * function of the same name and awaits that.
 */
#include "feedback_capture/evidence_check.hpp"

#include <boost/asio/this_coro.hpp>

#include "context.hpp"
#include "feedback_capture/capture.hpp"
#include "integration/claude_code_cli/emitter.hpp"
#include "sync/apply_context.hpp"

namespace ostrel::feedback_capture {

boost::asio::awaitable<std::expected<feedback::sync::ReceiptsReport, feedback::FeedbackError>>
OutboxEvidenceCheck::check(models::HostKind host, std::shared_ptr<const sync::ApplyContext> context) const {
    CaptureInputs inputs;
    inputs.host = host;
    inputs.manifest = context->manifest;
    inputs.gateway = context->gateway;
    // A marketplace without plugin ids still gets a record, with an empty list.
    for (const auto& marketplace : integration::claude_code_cli::marketplace_plans(*context->manifest)) {
        CodeMarketplace record{marketplace.id, {}};
        for (const auto& plugin : marketplace.plugin_ids) record.plugins.push_back(plugin.str());
        inputs.claude_code.push_back(std::move(record));
    }
    inputs.claude_desktop_plugins = context->org_plugins_dir;
    inputs.endpoint = context->endpoint;
    // Without an inner context, env keeps its default value and blocking becomes the executor this
    // coroutine runs on.
    if (context->context) {
        inputs.env = context->context->environment();
        inputs.blocking = context->context->blocking_executor();
    } else {
        inputs.blocking = co_await boost::asio::this_coro::executor;
    }
    // Named, not a temporary of the co_await: g++ 12 destroys those twice.
    auto capturing = capture_host(std::move(inputs));
    auto captured = co_await std::move(capturing);
    if (!captured) co_return std::unexpected(std::move(captured).error());
    // A delivery time-out travels as a field of a successful report, not as an error.
    co_return feedback::sync::ReceiptsReport{captured->recovered, captured->remaining, captured->delivery_timed_out};
}

boost::asio::awaitable<std::expected<void, feedback::FeedbackError>> OutboxEvidenceCheck::run_receipts(
    std::string gateway, platform::Environment env, boost::asio::any_io_executor blocking) const {
    auto pass = feedback::sync::run_receipts(std::move(gateway), std::move(env), std::move(blocking));
    co_return co_await std::move(pass);
}

}  // namespace ostrel::feedback_capture
