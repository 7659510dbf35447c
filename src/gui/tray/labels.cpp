/*
 * Turns snapshots of application, update and drive state into the texts and flags a tray menu
 * shows. The functions keep no state and change nothing, so a caller has to ask again after each
 * state change. Where several conditions hold at once the order of the tests decides, and the
 * first match supplies the text. An update item also carries the event that its click posts, which
 * links the label to the action behind it.
 */
#include "gui/tray/labels.hpp"

#include <type_traits>
#include <variant>

#include "i18n.hpp"

namespace ostrel::gui::tray {

std::string status_label(const state::AppState& state) {
    using payload::GatewayStatus;
    const auto& status = state.gateway_status.value;
    // The gateway is tested before the identity, so a user verified earlier still reads "Gateway
    // unreachable" while the gateway is down. The sign-in texts below need a Reachable status.
    if (std::holds_alternative<GatewayStatus::Unreachable>(status)) return "Gateway unreachable";
    if (!std::holds_alternative<GatewayStatus::Reachable>(status)) return "Checking gateway…";
    if (const auto& identity = state.verified_identity) {
        if (identity->email) return "Signed in as " + *identity->email;
        if (identity->user_id) return "Signed in as " + *identity->user_id;
        return "Signed in as (verified)";
    }
    return state.pat_present ? "PAT stored — verifying…" : "Not signed in";
}

std::string last_sync_label(const state::AppState& state) {
    return "Last sync: " + state.last_sync_summary.value_or("never");
}

std::string tooltip(const state::AppState& state) { return status_label(state) + "\n" + last_sync_label(state); }

UpdateItem update_item(const handlers::update::UpdateUiState& update) {
    namespace u = handlers::update;
    namespace e = ui_event;
    // Each phase type picks its branch at compile time, and a phase not named here falls to the
    // final "check for updates" branch. The two disabled items still fill in an event because
    // UpdateItem has a field for one.
    return std::visit(
        [](const auto& phase) -> UpdateItem {
            using P = std::decay_t<decltype(phase)>;
            if constexpr (std::is_same_v<P, u::Available>)
                return {i18n::t_args("tray-update-to", {{"version", phase.version}}), true,
                        UiEvent{e::UpdateInstallRequested{}}};
            else if constexpr (std::is_same_v<P, u::Downloading>)
                return {i18n::t_args("tray-update-downloading",
                                     {{"version", phase.version}, {"percent", std::to_string(phase.percent)}}),
                        false, UiEvent{e::UpdateCheckRequested{}}};
            else if constexpr (std::is_same_v<P, u::Installing>)
                return {i18n::t_args("tray-update-installing", {{"version", phase.version}}), false,
                        UiEvent{e::UpdateCheckRequested{}}};
            else if constexpr (std::is_same_v<P, u::Ready>)
                return {i18n::t("tray-restart-update"), true, UiEvent{e::UpdateRestartRequested{}}};
            else if constexpr (std::is_same_v<P, u::Failed>)
                return {i18n::t("tray-update-check-failed"), true, UiEvent{e::UpdateCheckRequested{}}};
            else
                return {i18n::t("tray-check-updates"), true, UiEvent{e::UpdateCheckRequested{}}};
        },
        update.phase);
}

SyncItem sync_item(bool sync_in_flight) {
    if (sync_in_flight) return {i18n::t("tray-syncing"), false};
    return {i18n::t("tray-sync-now"), true};
}

// A stored token is enough, so sign-out is already offered while status_label still says "PAT
// stored — verifying…".
bool sign_out_enabled(const state::AppState& state) { return state.verified_identity.has_value() || state.pat_present; }

AutostartItem autostart_item(context::TaskPresence presence) {
    // Undetermined gives {false, false}, Present gives {true, true}, and any other presence gives
    // {true, false}: clickable but unchecked.
    return {presence != context::TaskPresence::Undetermined, presence == context::TaskPresence::Present};
}

std::string drive_line(const drive::status::DriveStatus& status, std::uint64_t editing) {
    // The code completes a message id: enabled, without error or conflicts, with 0 pending uploads
    // but no synced_at gives "pending", hence "tray-drive-pending". A new code needs a catalog
    // entry of that form.
    const char* code = "synced";
    if (!status.enabled) code = "off";
    else if (status.last_error) code = "error";
    else if (!status.conflicts.empty()) code = "conflicts";
    else if (status.pending_uploads > 0 || !status.synced_at) code = "pending";
    auto line = i18n::t(std::string("tray-drive-") + code);
    if (editing == 0) return line;
    return i18n::t_args("tray-editing-count", {{"line", line}, {"count", std::to_string(editing)}});
}

}  // namespace ostrel::gui::tray
