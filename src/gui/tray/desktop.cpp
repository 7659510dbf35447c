/*
 * Connects the tray record to the desktop toolkit. Menu and icon calls are forwarded to the
 * toolkit, while clicks come back through a queue: the toolkit's callback stores the item number
 * and wakes the loop, and the next `take_clicks` hands the numbers out. The toolkit takes its icon
 * as a file path, so each picture is encoded as PNG and written to the backend's own folder before
 * the icon is created or switched. `build_desktop_tray` makes the folder and backend, then gives
 * the backend to `build_menu`; if a later step fails, the backend is destroyed and takes its
 * folder with it.
 */
#include "gui/tray/desktop.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <system_error>
#include <utility>

#include "brand.hpp"
#include "fsutil/unique_name.hpp"
#include "install/apply/schedule.hpp"
#include "io/error.hpp"
#include "obs/fd_write.hpp"
#include "platform/known_folders.hpp"
#include "platform/owner_only.hpp"
#include "stdio.hpp"

namespace ostrel::gui::tray {

namespace {

namespace fs = std::filesystem;
using icon::IconChoice;
using icon::Item;

std::uint32_t tray_item_id(Item item) { return static_cast<std::uint32_t>(item); }

// Clicks arrive on the loop's thread from the toolkit and wait here for the next drain.
struct TrayClickQueue {
    std::deque<std::uint32_t> clicks;
    // May be empty; a click is then still queued and waits for a drain started by something else.
    std::function<void()> wake;
};

class ToolkitTrayBackend final : public icon::TrayBackend {
public:
    ToolkitTrayBackend(toolkit::Toolkit& toolkit, fs::path icon_dir, std::function<void()> wake)
        : toolkit_(toolkit), icon_dir_(std::move(icon_dir)), queue_(std::make_shared<TrayClickQueue>()) {
        queue_->wake = std::move(wake);
    }
    ~ToolkitTrayBackend() override {
        // Removal is best effort: a destructor has nobody to report to, and the overload taking an
        // error code does not throw on filesystem errors.
        std::error_code ignored;
        fs::remove_all(icon_dir_, ignored);
    }

    std::expected<icon::RgbaImage, std::string> decode(std::span<const unsigned char> bytes) override {
        return toolkit_.decode_image(bytes);
    }
    std::expected<void, std::string> prepare_icon(IconChoice which, const icon::RgbaImage& image) override {
        auto png = toolkit_.encode_png(image);
        if (!png) return std::unexpected(png.error());
        const auto path = icon_dir_ / (which == IconChoice::Badged ? "badged.png" : "normal.png");
        // O_EXCL makes the open fail when the name already exists, so each of the two icons can be
        // prepared only once per backend.
        const platform::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // The path is recorded only after the whole PNG is written, so a failed write leaves that
        // choice's path empty.
        if (fd.get() < 0 || !obs::write_all(fd.get(), *png))
            return std::unexpected(path.string() + ": " + io::last_os_error().text());
        (which == IconChoice::Badged ? badged_path_ : normal_path_) = path.string();
        return {};
    }
    std::expected<void, std::string> append_item(const icon::MenuItemSpec& item) override {
        return toolkit_.tray_append_item(tray_item_id(item.id), item.label, item.enabled, item.check, item.checked);
    }
    std::expected<void, std::string> append_separator() override { return toolkit_.tray_append_separator(); }
    std::expected<void, std::string> create(const std::string& tooltip, IconChoice icon) override {
        // The click callback shares ownership of the queue instead of pointing at the backend, so
        // a copy the toolkit still holds after the backend is gone does not dangle. The middle
        // click is given the id of the settings item, 7, and so takes the same route as a menu
        // click on it.
        return toolkit_.tray_create(toolkit::TraySpec{
            .id = std::string(brand::current().short_slug),
            .title = tooltip,
            .icon_path = path_of(icon),
            .secondary_item = tray_item_id(Item::Settings),
            .menu_clicked =
                [queue = queue_](std::uint32_t item) {
                    // Queued before the wake, so the drain that the wake leads to finds the click.
                    // Merged wakes lose nothing, because one drain takes the whole queue.
                    queue->clicks.push_back(item);
                    if (queue->wake) queue->wake();
                },
        });
    }
    std::expected<void, std::string> set_label(Item item, const std::string& label) override {
        return toolkit_.tray_set_label(tray_item_id(item), label);
    }
    std::expected<void, std::string> set_enabled(Item item, bool enabled) override {
        return toolkit_.tray_set_enabled(tray_item_id(item), enabled);
    }
    std::expected<void, std::string> set_checked(Item item, bool checked) override {
        return toolkit_.tray_set_checked(tray_item_id(item), checked);
    }
    std::expected<void, std::string> set_tooltip(const std::string& tooltip) override {
        return toolkit_.tray_set_title(tooltip);
    }
    std::expected<void, std::string> set_icon(IconChoice icon) override { return toolkit_.tray_set_icon(path_of(icon)); }
    std::vector<std::uint32_t> take_clicks() override {
        // Copies the clicks in arrival order and then empties the queue, so each click is handed
        // out once.
        std::vector<std::uint32_t> clicks(queue_->clicks.begin(), queue_->clicks.end());
        queue_->clicks.clear();
        return clicks;
    }
    // The status icon reports no click of its own: its middle click arrives as the settings
    // item's.
    std::uint32_t take_activations() override { return 0; }

private:
    // Empty until `prepare_icon` has succeeded for that choice, hence both icons are prepared
    // before `create`.
    const std::string& path_of(IconChoice icon) const { return icon == IconChoice::Badged ? badged_path_ : normal_path_; }

    // Borrowed, not owned: the toolkit must outlive this backend.
    toolkit::Toolkit& toolkit_;
    fs::path icon_dir_;
    std::string normal_path_;
    std::string badged_path_;
    std::shared_ptr<TrayClickQueue> queue_;
};

}  // namespace

std::expected<std::unique_ptr<icon::TrayBackend>, GuiError> toolkit_backend(toolkit::Toolkit& toolkit,
                                                                            const fs::path& runtime_dir,
                                                                            std::function<void()> wake) {
    auto made = fsutil::create_with_unique_name(runtime_dir, "tray-", [](const fs::path& candidate)
                                                    -> std::expected<void, io::Error> {
        // `mkdir` fails on an existing path, so success proves the folder is new. The backend
        // relies on that when its destructor deletes the folder with everything in it.
        if (::mkdir(candidate.c_str(), 0700) != 0) return std::unexpected(io::last_os_error());
        return {};
    });
    if (!made) return std::unexpected(GuiError{GuiError::Icon{made.error().text()}});
    return std::make_unique<ToolkitTrayBackend>(toolkit, *made, std::move(wake));
}

std::expected<std::unique_ptr<Tray>, GuiError> build_desktop_tray(GuiApp& app, const state::AppState& state) {
    const auto context = app.context();
    const auto runtime_dir = platform::private_runtime_dir(context->environment());
    if (!runtime_dir) return std::unexpected(GuiError{GuiError::Icon{runtime_dir.error().text()}});
    auto& toolkit = app.toolkit();
    // Captures the toolkit by reference and is kept in the click queue, so the app's toolkit must
    // outlive the tray.
    auto backend = toolkit_backend(toolkit, *runtime_dir, [&toolkit] { toolkit.wake(); });
    if (!backend) return std::unexpected(backend.error());
    const auto& brand = brand::current();
    // The autostart callback is stored in the record and called again at each refresh, long after
    // this function has returned; that is why it holds its own copy of `context`.
    auto built = icon::build_menu(
        icon::TraySources{
            .backend = std::move(*backend),
            .autostart = [context] {
                return install::apply::autostart_registered(context->scheduled_tasks(), context->environment());
            },
            .icon_ico = brand.app_icon_ico,
            .icon_png = brand.app_icon_png,
            .warn = [](std::string_view line) { stdio::warn_to_log(line); },
        },
        state);
    if (!built) return std::unexpected(built.error());
    return std::unique_ptr<Tray>(std::move(*built));
}

}  // namespace ostrel::gui::tray
