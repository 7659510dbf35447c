/*
 * Builds, logs and serializes the warnings a sync collects per host, and logs how each emitter
 * action ended. HostWarning's constructor is private, so new warnings go through one factory that
 * logs first; helpers with a fixed wording call that factory too.
 */
#include "host_sync.hpp"

#include <fmt/format.h>

#include "brand.hpp"
#include "obs/event.hpp"
#include "sync/apply_error.hpp"

namespace ostrel::host_sync {

// The enum value is the index into the text table, so both must keep the same order: UserItem is 8
// and reads "user_item". A new kind needs its text at the same position.
std::string_view text(HostWarningKind kind) { return kWarningKindTexts[static_cast<std::size_t>(kind)]; }

std::string_view plugin_scope_name(PluginTarget target) {
    // The org-plugins value 255 is handled first, because the cast below is meant only for values
    // that came from a HostKind.
    if (target == PluginTarget::org_plugins()) return "org-plugins";
    return models::host_kind::id(static_cast<models::HostKind>(target.value));
}

void to_json(json::Value& out, const HostWarning& warning) {
    out = json::Value::object();
    out["kind"] = text(warning.kind());
    out["host_id"] = plugin_scope_name(warning.host_id());
    out["message"] = warning.message();
}

HostWarning warning(HostWarningKind kind, PluginTarget target, std::string message) {
    // Logging comes before the return because the message is moved into the warning there.
    LOG_WARN(kTarget, "host sync warning", {"host", plugin_scope_name(target)}, {"kind", text(kind)},
             {"warning", message});
    return HostWarning(kind, target, std::move(message));
}

HostWarning user_item_kept(models::HostKind host, std::string_view path, std::string_view kind, std::string_view name) {
    return warning(HostWarningKind::UserItem, PluginTarget::host(host),
                   fmt::format("{} exists and was not written by {}; the organisation's {} {} was not installed", path,
                               brand::current().display_name, kind, name));
}

void log_outcome(models::HostKind host, std::string_view emitter, bool clear, const sync::apply_error::ApplyError* error) {
    const std::string_view action = clear ? "clear" : "apply";
    const auto host_id = models::host_kind::id(host);
    // A null `error` means success; the pointer is read only past this return.
    if (!error) {
        LOG_INFO(kTarget, "host sync ok", {"host", host_id}, {"emitter", emitter}, {"action", action});
        return;
    }
    LOG_ERROR(kTarget, "host sync failed — partial sync; see SyncSummary.host_failures", {"host", host_id},
              {"emitter", emitter}, {"action", action}, {"error", error->text()});
}

}  // namespace ostrel::host_sync
