// The GUI application's side of host resolution: kept out of resolve.cpp, which lower layers
// (enrolment, the doctor) link without the application.
#include <fmt/format.h>

#include "gui/app.hpp"
#include "gui/hosts/resolve.hpp"
#include "overloaded.hpp"
#include "registry.hpp"

namespace ostrel::gui::hosts::resolve {

// After a non-null result the request is still unanswered and the caller owes the reply. After
// null the reply, if one was wanted, has already gone out, so the caller must stop without
// answering again.
const integration::HostApp* refresh_host(GuiApp& app, HostKind kind, std::string_view label, const ReplyTo& reply_to,
                                         const std::vector<const integration::HostApp*>& adapters,
                                         const std::vector<HostKind>& excluded) {
    const auto host_id = std::string(models::host_kind::id(kind));
    // The reference captures hold because the visit below runs to its end before this function
    // returns.
    const auto answer = [&](std::expected<json::Value, ipc_runtime::OstrelError> value) {
        if (reply_to) app.finish_request_value(std::move(value), reply_to);
    };
    // Each branch spells out its return type because std::visit needs one common type, and a bare
    // nullptr would deduce a different one. An alternative added to Resolved does not compile
    // until it gets a branch here.
    return std::visit(
        Overloaded{
            [&](const integration::HostApp* adapter) -> const integration::HostApp* {
                app.emit_host_changed(kind);
                return adapter;
            },
            [&](const HostDescriptor* descriptor) -> const integration::HostApp* {
                app.log_info(fmt::format(
                    "[{}] {}: nothing to do — {} is governed through the gateway and installs nothing on this computer",
                    host_id, label, descriptor->display_name));
                // Having nothing to do is answered as a successful value with "changed" false,
                // here and for a kind that is not offered. Only the unknown kind becomes an error
                // reply.
                answer(json::Value{{"host_id", descriptor->host_id},
                                   {"changed", false},
                                   {"reason", "sync-only"},
                                   {"detail", descriptor->description}});
                return nullptr;
            },
            [&](NotOffered) -> const integration::HostApp* {
                app.log_info(fmt::format("[{}] {}: nothing to do — this agent is not offered on this installation",
                                         host_id, label));
                answer(json::Value{{"host_id", host_id}, {"changed", false}, {"reason", "not-offered"}});
                return nullptr;
            },
            [&](Unknown) -> const integration::HostApp* {
                app.log_error(fmt::format("{}: unknown host '{}'", label, host_id));
                answer(std::unexpected(ipc_runtime::OstrelError::of(
                    ipc_runtime::ErrorScope::Host, ipc_runtime::ErrorCode::NotFound, "unknown host: " + host_id)));
                return nullptr;
            },
        },
        resolve_host(kind, adapters, excluded));
}

const integration::HostApp* refresh_host(GuiApp& app, HostKind kind, std::string_view label, const ReplyTo& reply_to) {
    // The adapters and the exclusion list are fetched on each call, then handed to the overload
    // that does the work.
    return refresh_host(app, kind, label, reply_to, app.adapters(), registry::not_offered_kinds().values());
}

}  // namespace ostrel::gui::hosts::resolve
