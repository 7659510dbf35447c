/*
 * Builds the tray menu from a state snapshot, keeps it in step with later snapshots and turns
 * clicks into events for the GUI. The item number ties these together: it goes to the backend with
 * the row, comes back with a click and is the key of the actions map. `build_menu` adds the rows,
 * fills that map, prepares the plain and the badged icon and only then shows the tray, handing the
 * backend to the record last. `refresh_menu` changes the existing rows in place, and
 * `drain_events` looks up the queued clicks.
 */
#include "gui/tray/icon.hpp"

#include <algorithm>
#include <utility>

#include "gui/tray/labels.hpp"
#include "i18n.hpp"

namespace ostrel::gui::tray::icon {

namespace {

// Must give the same number the backend reports for a click, or the lookup in `drain_events` finds
// nothing.
constexpr std::uint32_t item_key(Item item) { return static_cast<std::uint32_t>(item); }

constexpr std::uint8_t kBadgeRed = 0xDC;
constexpr std::uint8_t kBadgeGreenBlue = 0x26;

// The fixed part of the menu: each item's catalog label and what a click posts.
struct FixedAction {
    Item item;
    UiEvent event;
};

// Update is left out because its event depends on the state; `build_menu` and `refresh_menu` enter
// it themselves. Status, LastSync and Drive have no event, as their rows are disabled and only
// show text.
std::vector<FixedAction> fixed_actions() {
    namespace e = ui_event;
    return {
        {Item::SyncNow, UiEvent{e::SyncRequested{}}},
        {Item::Validate, UiEvent{e::ValidateRequested{}}},
        {Item::Settings, UiEvent{e::OpenSettings{}}},
        {Item::ConfigFolder, UiEvent{e::OpenConfigFolder{}}},
        {Item::Autostart, UiEvent{e::AutostartToggleRequested{}}},
        {Item::SignOut, UiEvent{e::LogoutRequested{}}},
        {Item::Disconnect, UiEvent{e::OpenDeviceAction{payload::DeviceAction::Disconnect}}},
        {Item::Purge, UiEvent{e::OpenDeviceAction{payload::DeviceAction::Purge}}},
        {Item::RemoveApplication, UiEvent{e::OpenDeviceAction{payload::DeviceAction::RemoveApplication}}},
        {Item::Quit, UiEvent{e::Quit{}}},
    };
}

// The items in menu order, a separator following each item flagged so.
struct MenuRow {
    MenuItemSpec spec;
    bool separator_after = false;
};

// The braces fill id, label, enabled, check and checked in that order, then the separator flag;
// what is omitted stays false. Autostart is the only check item. Drive starts with the "off" text,
// and since `refresh_menu` does not touch that row, a text from `set_drive_line` survives
// refreshes.
std::vector<MenuRow> menu_rows(const state::AppState& state, context::TaskPresence autostart) {
    const auto sync = sync_item(state.sync_in_flight);
    const auto update = update_item(state.update);
    const auto start = autostart_item(autostart);
    return {
        {{Item::Status, status_label(state), false}},
        {{Item::LastSync, last_sync_label(state), false}},
        {{Item::Drive, i18n::t("tray-drive-off"), false}, true},
        {{Item::SyncNow, sync.label, sync.enabled}},
        {{Item::Validate, i18n::t("tray-validate"), true}},
        {{Item::Update, update.label, update.enabled}, true},
        {{Item::Settings, i18n::t("tray-open-settings"), true}},
        {{Item::ConfigFolder, i18n::t("tray-open-config"), true}},
        {{Item::Autostart, i18n::t("tray-autostart"), start.enabled, true, start.checked}, true},
        {{Item::SignOut, i18n::t("tray-sign-out"), sign_out_enabled(state)}},
        {{Item::Disconnect, i18n::t("tray-disconnect"), true}},
        {{Item::Purge, i18n::t("tray-purge"), true}},
        {{Item::RemoveApplication, i18n::t("tray-remove-application"), true}},
        {{Item::Quit, i18n::t("tray-quit"), true}},
    };
}

// The image both icons start from: the ICO's largest entry, else the large PNG.
std::expected<RgbaImage, GuiError> tray_source_image(TraySources& sources) {
    // The ICO's own error is dropped in favour of the warning; only when the PNG fails as well
    // does the caller get an error, and it carries the PNG's text.
    auto ico = sources.backend->decode(sources.icon_ico);
    if (ico) return std::move(*ico);
    if (sources.warn) sources.warn("app icon ICO undecodable; falling back to the window icon");
    auto png = sources.backend->decode(sources.icon_png);
    if (!png) return std::unexpected(GuiError{GuiError::IconImage{png.error()}});
    return std::move(*png);
}

}  // namespace

BadgeDisc badge_disc(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t radius = std::max<std::uint32_t>(3, std::min(width, height) / 4);
    // For a 32 x 32 image the radius is 8 and the centre 32 - 8 - 1 = 23, so the disc covers 15 to
    // 31 and ends on the last pixel. A side of 3 has radius 3, where the unsigned subtraction
    // would wrap around, so the centre becomes 0.
    const auto centre = [radius](std::uint32_t side) { return side <= radius ? 0 : side - radius - 1; };
    return {radius, centre(width), centre(height)};
}

void draw_badge(RgbaImage& image) {
    const auto disc = badge_disc(image.width, image.height);
    // Distances are signed 64-bit because pixels left of or above the centre give negative
    // differences. With radius 8 the limit is 64: an offset of (8, 0) is painted, (8, 1) gives 65
    // and is not.
    const auto r2 = static_cast<std::int64_t>(disc.radius) * disc.radius;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const auto dy = static_cast<std::int64_t>(y) - disc.centre_y;
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const auto dx = static_cast<std::int64_t>(x) - disc.centre_x;
            if (dx * dx + dy * dy > r2) continue;
            // Needs `pixels` to hold width * height * 4 bytes. In an image 32 wide, x = 31 and y =
            // 23 give (23 * 32 + 31) * 4 = 3068.
            auto* pixel = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
            pixel[0] = kBadgeRed;
            pixel[1] = kBadgeGreenBlue;
            pixel[2] = kBadgeGreenBlue;
            // Full alpha keeps the badge visible where the icon itself is transparent.
            pixel[3] = 0xFF;
        }
    }
}

std::expected<std::unique_ptr<TrayRecord>, GuiError> build_menu(TraySources sources, const state::AppState& state) {
    // The constructor is private and open to this friend function only, so `std::make_unique`
    // cannot be used.
    std::unique_ptr<TrayRecord> record(new TrayRecord());
    auto& backend = *sources.backend;
    const auto presence = sources.autostart ? sources.autostart() : context::TaskPresence::Undetermined;

    for (const auto& row : menu_rows(state, presence)) {
        auto added = backend.append_item(row.spec);
        // The separator is tried only after its item was added, and a failure of either ends in
        // the same TrayMenu error.
        if (added && row.separator_after) added = backend.append_separator();
        if (!added) return std::unexpected(GuiError{GuiError::TrayMenu{added.error()}});
    }

    for (auto& fixed : fixed_actions()) record->actions_.insert_or_assign(item_key(fixed.item), std::move(fixed.event));
    record->actions_.insert_or_assign(item_key(Item::Update), update_item(state.update).event);

    auto image = tray_source_image(sources);
    if (!image) return std::unexpected(image.error());
    // A copy, so that drawing the badge leaves the normal picture plain.
    auto badged = *image;
    draw_badge(badged);
    for (const auto& [which, picture] : {std::pair{IconChoice::Normal, &*image}, std::pair{IconChoice::Badged, &badged}}) {
        if (auto prepared = backend.prepare_icon(which, *picture); !prepared)
            return std::unexpected(GuiError{GuiError::Icon{prepared.error()}});
    }

    // Comes after the rows and both icons, which the backend needs by now. Starting with the
    // normal icon matches `badge_shown_` being false; if the gateway is already unreachable, the
    // first `refresh_menu` switches to the badge.
    if (auto created = backend.create(tooltip(state), IconChoice::Normal); !created)
        return std::unexpected(GuiError{GuiError::TrayBuild{created.error()}});

    // Until here `sources` owns the backend, so every early return above destroys it along with
    // the unfinished record.
    record->backend_ = std::move(sources.backend);
    record->autostart_ = std::move(sources.autostart);
    return record;
}

std::expected<void, GuiError> TrayRecord::refresh_menu(const state::AppState& state) {
    auto& backend = *backend_;
    const auto update = update_item(state.update);
    const auto sync = sync_item(state.sync_in_flight);
    // Asked once per refresh, so the enabled and the checked step work from the same answer.
    const auto start = autostart_item(autostart_ ? autostart_() : context::TaskPresence::Undetermined);
    // Each step in order; the first failure ends the refresh.
    const std::vector<std::function<std::expected<void, std::string>()>> steps = {
        [&] { return backend.set_label(Item::Status, status_label(state)); },
        [&] { return backend.set_label(Item::LastSync, last_sync_label(state)); },
        [&] { return backend.set_enabled(Item::SyncNow, sync.enabled); },
        [&] { return backend.set_label(Item::Update, update.label); },
        [&] { return backend.set_enabled(Item::Update, update.enabled); },
        [&]() -> std::expected<void, std::string> {
            // Runs after the label and enabled steps, so if either fails the map keeps the
            // previous event.
            actions_.insert_or_assign(item_key(Item::Update), update.event);
            return {};
        },
        [&] { return backend.set_enabled(Item::SignOut, sign_out_enabled(state)); },
        [&] { return backend.set_label(Item::SyncNow, sync.label); },
        [&] { return backend.set_enabled(Item::Autostart, start.enabled); },
        [&] { return backend.set_checked(Item::Autostart, start.checked); },
        [&] { return backend.set_tooltip(tooltip(state)); },
    };
    for (const auto& step : steps) {
        if (auto done = step(); !done) return std::unexpected(GuiError{GuiError::TrayMenu{done.error()}});
    }
    const bool badge = std::holds_alternative<payload::GatewayStatus::Unreachable>(state.gateway_status.value);
    if (badge == badge_shown_) return {};
    if (auto set = backend.set_icon(badge ? IconChoice::Badged : IconChoice::Normal); !set)
        return std::unexpected(GuiError{GuiError::Icon{set.error()}});
    // Set only after the icon was switched, so a failed switch is tried again at the next refresh.
    badge_shown_ = badge;
    return {};
}

std::vector<UiEvent> TrayRecord::drain_events() {
    std::vector<UiEvent> events;
    // The event is looked up at drain time, not at click time: a click on Update followed by a
    // refresh before the drain yields the refreshed event. It is copied, since the map entry must
    // serve later clicks too.
    for (const auto id : backend_->take_clicks()) {
        if (const auto action = actions_.find(id); action != actions_.end()) events.push_back(action->second);
    }
    for (auto n = backend_->take_activations(); n > 0; --n) events.push_back(UiEvent{ui_event::OpenSettings{}});
    return events;
}

// The interface returns nothing here, so a failed label change is dropped and the old text stays
// until the next call.
void TrayRecord::set_drive_line(const std::string& line) { (void)backend_->set_label(Item::Drive, line); }

}  // namespace ostrel::gui::tray::icon
