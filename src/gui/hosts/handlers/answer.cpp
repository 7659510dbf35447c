/*
 * Ends a host request: a line goes to the app's log first, then the request is finished with an
 * error or a value; for a setting the gateway took, a sync request is emitted in between.
 */
#include "gui/hosts/handlers/answer.hpp"

#include "gui/app.hpp"

namespace ostrel::gui::hosts::handlers {

void answer_host_failure(const GuiApp& app, const std::string& message, const ReplyTo& reply_to) {
    app.log_error(message);
    app.finish_request_value(std::unexpected(ipc_runtime::OstrelError::of(ipc_runtime::ErrorScope::Host,
                                                                          ipc_runtime::ErrorCode::Internal, message)),
                             reply_to);
}

void answer_saved_and_resync(const GuiApp& app, const std::string& line, json::Value value, const ReplyTo& reply_to) {
    app.log_info(line);
    emit::emit(app.sink(), UiEvent{ui_event::SyncRequested{}});
    app.finish_request_value(std::move(value), reply_to);
}

}  // namespace ostrel::gui::hosts::handlers
