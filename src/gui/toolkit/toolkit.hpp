// The desktop toolkit as the GUI code sees it: GTK's main loop inside the GUI module, or a
// test's fake. Every call but `wake` is made on the thread that called `initialise`, where the
// callbacks arrive too.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::gui::toolkit {

struct Callbacks {
    // After one or more wakes; wakes may merge, none is lost.
    std::function<void()> woken{};
    // Once a second after `start_timer`.
    std::function<void()> timer{};
    // The name the desktop shows for the program, e.g. on its notifications.
    std::string app_name{};
};

// The desktop's colour scheme.
enum class Theme { Unknown, Dark, Light };

// The settings window to build: what it shows and where its events go (all on the loop's thread).
struct WindowSpec {
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    // The outer frame's position in logical pixels; the system's choice when absent.
    std::optional<std::pair<int, int>> position;
    bool maximized = false;
    std::span<const unsigned char> icon_png;
    std::string start_uri;
    std::string scheme;
    // IPC messages are taken only while the page's address begins with it.
    std::string app_prefix;
    std::string data_dir;
    // Top frame only, at document start, in this order.
    std::vector<std::string> user_scripts;
    struct SchemeAnswer {
        int status = 404;
        std::string content_type;
        std::string body;
        // Every header of the answer, Content-Type included.
        std::vector<std::pair<std::string, std::string>> headers;
    };
    std::function<SchemeAnswer(std::string_view uri)> scheme_request;
    std::function<void(std::string text)> ipc_message;
    // A message from a page outside `app_prefix`, dropped.
    std::function<void()> ipc_dropped;
    // True: the webview may go there. A new window is never opened whatever it answers.
    std::function<bool(std::string_view uri, bool new_window)> navigation;
    enum class Event { Resized, Close, Focus, Scale, Theme };
    std::function<void(Event event, int a, int b)> window_event;
    // WebKit automation (WebDriver) may drive the webview; only a test build's module obeys.
    bool automation = false;
};

struct WindowOpenError {
    bool webview = false;  // the window was made but its webview was not (and it is gone again)
    std::string text;
};

// A monitor's area.
struct Area {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Physical pixels; no position where the system cannot tell one.
struct NativeGeometry {
    std::optional<std::pair<int, int>> position;
    int width = 0;
    int height = 0;
    int scale = 1;
    bool maximized = false;
};

// Straight (not premultiplied) RGBA, rows top to bottom, 4 bytes a pixel.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// The notification-area icon; its menu is built with `tray_append_*` before `tray_create`.
struct TraySpec {
    std::string id;
    std::string title;
    std::string icon_path;
    std::uint32_t secondary_item = 0;  // the item a middle click on the icon clicks
    std::function<void(std::uint32_t item)> menu_clicked;
};

class Toolkit {
public:
    virtual ~Toolkit() = default;
    // Initialises the toolkit in the C locale; without a display the error is the toolkit's own
    // words, e.g. "Cannot open display: ".
    virtual std::expected<void, std::string> initialise(Callbacks callbacks) = 0;
    // Runs the loop until `quit` is called from one of its callbacks.
    virtual void run() = 0;
    virtual void quit() = 0;
    // Asks for a `woken` callback; callable from any thread.
    virtual void wake() = 0;
    virtual void start_timer() = 0;

    // The desktop: the system's default handler for a file or folder, the file manager showing
    // one file, a plain-text notification. Each fails with the desktop's own words.
    virtual std::expected<void, std::string> open_path(const std::string& path) = 0;
    virtual std::expected<void, std::string> reveal(const std::string& path) = 0;
    virtual std::expected<void, std::string> notify(const std::string& title, const std::string& body) = 0;

    // The one settings window, built hidden. A toolkit without windows refuses.
    virtual std::expected<void, WindowOpenError> open_window(WindowSpec /*spec*/) {
        return std::unexpected(WindowOpenError{false, "this toolkit has no windows"});
    }
    virtual void window_present() {}
    virtual void window_hide() {}
    virtual std::expected<void, std::string> window_focus_webview() { return {}; }
    virtual void window_set_dark(bool /*dark*/) {}
    virtual std::optional<NativeGeometry> window_geometry() const { return std::nullopt; }
    virtual void window_eval(const std::string& /*script*/) {}
    // The monitors' areas in logical pixels; none for a toolkit without a display.
    virtual std::vector<Area> monitors() const { return {}; }
    virtual Theme system_theme() const { return Theme::Unknown; }
    // A move of the window with the pointer; refused by a toolkit without windows.
    virtual std::expected<void, std::string> window_drag() {
        return std::unexpected(std::string("this toolkit has no windows"));
    }
    virtual void window_toggle_maximize() {}

    // Images and the status icon; a toolkit without them refuses each call.
    virtual std::expected<RgbaImage, std::string> decode_image(std::span<const unsigned char> /*bytes*/) {
        return std::unexpected(std::string(kNoTray));
    }
    virtual std::expected<std::string, std::string> encode_png(const RgbaImage& /*image*/) {
        return std::unexpected(std::string(kNoTray));
    }
    virtual std::expected<void, std::string> tray_append_item(std::uint32_t /*item*/, const std::string& /*label*/,
                                                              bool /*enabled*/, bool /*check*/, bool /*checked*/) {
        return std::unexpected(std::string(kNoTray));
    }
    virtual std::expected<void, std::string> tray_append_separator() { return std::unexpected(std::string(kNoTray)); }
    virtual std::expected<void, std::string> tray_create(TraySpec /*spec*/) {
        return std::unexpected(std::string(kNoTray));
    }
    virtual std::expected<void, std::string> tray_set_label(std::uint32_t /*item*/, const std::string& /*label*/) {
        return std::unexpected(std::string(kNoTray));
    }
    virtual std::expected<void, std::string> tray_set_enabled(std::uint32_t /*item*/, bool /*enabled*/) {
        return std::unexpected(std::string(kNoTray));
    }
    virtual std::expected<void, std::string> tray_set_checked(std::uint32_t /*item*/, bool /*checked*/) {
        return std::unexpected(std::string(kNoTray));
    }
    virtual std::expected<void, std::string> tray_set_title(const std::string& /*title*/) {
        return std::unexpected(std::string(kNoTray));
    }
    virtual std::expected<void, std::string> tray_set_icon(const std::string& /*icon_path*/) {
        return std::unexpected(std::string(kNoTray));
    }

private:
    static constexpr std::string_view kNoTray = "this toolkit has no status icon";
};

}  // namespace ostrel::gui::toolkit
