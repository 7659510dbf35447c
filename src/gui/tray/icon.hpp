// The tray record: the notification-area icon with its menu, built once from a snapshot and
// refreshed from later ones. The platform side (menu, icon, image decoding) sits behind
// `TrayBackend`, so the rules here are the same for the desktop and for tests.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/scheduled_task_cache.hpp"
#include "gui/app.hpp"
#include "gui/error.hpp"
#include "gui/events.hpp"
#include "gui/state.hpp"
#include "gui/toolkit/toolkit.hpp"

namespace ostrel::gui::tray::icon {

using toolkit::RgbaImage;

// The badge disc: radius max(3, min(w, h) / 4), centred r + 1 in from the lower right corner
// (0 on a side no longer than r).
struct BadgeDisc {
    std::uint32_t radius = 0;
    std::uint32_t centre_x = 0;
    std::uint32_t centre_y = 0;
};
BadgeDisc badge_disc(std::uint32_t width, std::uint32_t height);
// Paints the disc opaque red (DC 26 26 FF); pixels outside it are left as they are.
void draw_badge(RgbaImage& image);

// The menu's items, in menu order; the value is the item's id on the platform.
enum class Item : std::uint32_t {
    Status = 1,
    LastSync,
    Drive,
    SyncNow,
    Validate,
    Update,
    Settings,
    ConfigFolder,
    Autostart,
    SignOut,
    Disconnect,
    Purge,
    RemoveApplication,
    Quit,
};
inline constexpr std::uint32_t kItemCount = 14;

struct MenuItemSpec {
    Item id = Item::Status;
    std::string label;
    bool enabled = true;
    bool check = false;  // a check item, shown ticked when `checked`
    bool checked = false;
};

enum class IconChoice : std::uint8_t { Normal, Badged };

// The platform's notification-area icon. Failures carry the platform's own words.
class TrayBackend {
public:
    virtual ~TrayBackend() = default;
    // The largest image of an ICO, or a PNG.
    virtual std::expected<RgbaImage, std::string> decode(std::span<const unsigned char> bytes) = 0;
    // Makes `image` available as the normal or the badged icon.
    virtual std::expected<void, std::string> prepare_icon(IconChoice which, const RgbaImage& image) = 0;
    virtual std::expected<void, std::string> append_item(const MenuItemSpec& item) = 0;
    virtual std::expected<void, std::string> append_separator() = 0;
    // Shows the icon with the menu built so far.
    virtual std::expected<void, std::string> create(const std::string& tooltip, IconChoice icon) = 0;
    virtual std::expected<void, std::string> set_label(Item item, const std::string& label) = 0;
    virtual std::expected<void, std::string> set_enabled(Item item, bool enabled) = 0;
    virtual std::expected<void, std::string> set_checked(Item item, bool checked) = 0;
    virtual std::expected<void, std::string> set_tooltip(const std::string& tooltip) = 0;
    virtual std::expected<void, std::string> set_icon(IconChoice icon) = 0;
    // Menu clicks since the last call, by platform item id, in arrival order.
    virtual std::vector<std::uint32_t> take_clicks() = 0;
    // How often the icon itself was activated since the last call.
    virtual std::uint32_t take_activations() = 0;
};

// What the build needs besides the snapshot.
struct TraySources {
    std::unique_ptr<TrayBackend> backend;
    // The start-at-login entry's presence (cached by the caller's context).
    std::function<context::TaskPresence()> autostart;
    std::span<const unsigned char> icon_ico;
    std::span<const unsigned char> icon_png;  // the fallback when the ICO does not decode
    std::function<void(std::string_view)> warn;
};

class TrayRecord final : public Tray {
public:
    // Menu clicks by the actions map (unknown ids ignored), then one OpenSettings per icon
    // activation.
    std::vector<UiEvent> drain_events() override;
    // Texts and states from `state`; the icon only when reachability changed. The first
    // failing platform call ends it; what was set before stays.
    std::expected<void, GuiError> refresh_menu(const state::AppState& state) override;
    void set_drive_line(const std::string& line) override;

    bool badge_shown() const { return badge_shown_; }

private:
    friend std::expected<std::unique_ptr<TrayRecord>, GuiError> build_menu(TraySources sources,
                                                                         const state::AppState& state);
    TrayRecord() = default;

    std::unique_ptr<TrayBackend> backend_;
    std::function<context::TaskPresence()> autostart_;
    std::map<std::uint32_t, UiEvent> actions_;
    bool badge_shown_ = false;
};

// TrayMenu when an item cannot be added, IconImage when no image decodes, Icon when an image
// cannot become an icon, TrayBuild when the icon cannot be shown.
std::expected<std::unique_ptr<TrayRecord>, GuiError> build_menu(TraySources sources, const state::AppState& state);

}  // namespace ostrel::gui::tray::icon
