/*
 * Turns the bytes of a shared object into a working Toolkit. load opens the bytes as a library,
 * through a memory file or a short-lived file on disk, asks its entry function for a table of C
 * functions, checks the table's version and wraps it in ModuleToolkit. Calls then go from C++
 * through that table, with errors coming back as text in a buffer, while events come the other way
 * through static functions that recover their object from the `user` pointer. The C structures
 * handed over hold only borrowed pointers, so the objects behind them are kept in members for as
 * long as the module may use them.
 */
#include "gui/toolkit/module.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "fsutil/unique_name.hpp"
#include "io/error.hpp"
#include "obs/fd_write.hpp"
#include "platform/known_folders.hpp"
#include "platform/owner_only.hpp"
#include "shared_library.hpp"

namespace ostrel::gui::toolkit {

namespace {

namespace fs = std::filesystem;

// Set once by the entry unit before the program starts; read-only afterwards.
std::span<const unsigned char> registered_bytes;

// Gives each refusal from load the same opening, as in "cannot load the GUI module: it returned no
// interface".
std::string module_failure(std::string_view cause) { return fmt::format("cannot load the GUI module: {}", cause); }

// Views the same storage without copying it, so the result is valid only as long as the bytes are.
std::string_view as_text(std::span<const unsigned char> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::expected<shared_library::Library, std::string> open_library(const std::string& path) {
    auto library = shared_library::Library::open(path);
    if (!library) return std::unexpected(library.error().cause);
    return std::move(*library);
}

// The bytes as an anonymous memory file, opened through its descriptor; the mapping the
// loader makes outlives the descriptor.
std::expected<shared_library::Library, std::string> open_from_memory(std::span<const unsigned char> bytes) {
    platform::Fd fd(::memfd_create("ostrel-gui-module", MFD_CLOEXEC));
    // Any failure here or in the write is returned to open_module, which then tries the runtime
    // file.
    if (fd.get() < 0) return std::unexpected(io::last_os_error().text());
    if (!obs::write_all(fd.get(), as_text(bytes))) return std::unexpected(io::last_os_error().text());
    // The path names the descriptor itself, so descriptor 7 is opened as /proc/self/fd/7. The
    // loader must therefore open it while fd is still in scope.
    return open_library(fmt::format("/proc/self/fd/{}", fd.get()));
}

// The bytes as a file of our own in the private runtime folder: created exclusively without
// following links, readable and executable by us only, removed once opened.
std::expected<shared_library::Library, std::string> open_from_runtime_file(std::span<const unsigned char> bytes,
                                                                           const platform::Environment& env) {
    const auto dir = platform::private_runtime_dir(env);
    if (!dir) return std::unexpected(dir.error().text());
    auto created = fsutil::create_with_unique_name(*dir, "gui-module-", [](const fs::path& candidate)
                                                       -> std::expected<platform::Fd, io::Error> {
        // O_EXCL makes an existing name an error instead of opening what is there. Mode 0500 has
        // no write bit, yet the bytes can still be written through this descriptor, since
        // permissions are checked when a file is opened and not at each write.
        platform::Fd fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0500));
        if (fd.get() < 0) return std::unexpected(io::last_os_error());
        return fd;
    });
    if (!created) return std::unexpected(created.error().text());
    const auto& [path, fd] = *created;
    // The fsync runs only after a complete write, so the error code read below belongs to
    // whichever of the two failed.
    const bool written = obs::write_all(fd.get(), as_text(bytes)) && ::fsync(fd.get()) == 0;
    // Both outcomes are settled before the unlink: the loader needs the name to still exist, and a
    // failed write's error code must be read before another system call can replace it.
    auto library = written ? open_library(path.string())
                           : std::expected<shared_library::Library, std::string>(
                                 std::unexpected(io::last_os_error().text()));
    ::unlink(path.c_str());
    // The name is gone by now whether or not the library opened, so a failed load leaves no file
    // under it.
    return library;
}

// Tries the memory file first when the options allow it. If that fails, its error is dropped and
// the caller sees only the outcome of the runtime file.
std::expected<shared_library::Library, std::string> open_module(std::span<const unsigned char> bytes,
                                                                const LoadOptions& options) {
    if (options.memory_file) {
        if (auto library = open_from_memory(bytes)) return library;
    }
    return open_from_runtime_file(bytes, options.env);
}

// Carries each Toolkit call over to the module's C table, turning strings into C pointers and
// bools into 0 or 1. The module is given the addresses of this object and its members, so the
// object must stay where it is; load creates it on the heap.
class ModuleToolkit final : public Toolkit {
public:
    explicit ModuleToolkit(const ostrel_gui_module* table) : table_(table) {}

    std::expected<void, std::string> initialise(Callbacks callbacks) override {
        // Moved into the member first, because the C structure below borrows app_name's characters
        // from it and the module goes on using that structure after this call.
        callbacks_ = std::move(callbacks);
        c_callbacks_ = ostrel_gui_callbacks{this, &ModuleToolkit::on_woken, &ModuleToolkit::on_timer,
                                            callbacks_.app_name.c_str()};
        // Zeroed, so an error the module leaves unwritten reads as an empty string.
        char error[512] = {};
        if (table_->initialise(&c_callbacks_, error, sizeof error) != 0) return std::unexpected(std::string(error));
        return {};
    }
    void run() override { table_->run(); }
    void quit() override { table_->quit(); }
    // The interface lets this one call come from any thread. It reads only table_, which is not
    // changed after construction.
    void wake() override { table_->wake(); }
    void start_timer() override { table_->start_timer(); }
    std::expected<void, std::string> open_path(const std::string& path) override {
        return answered([&](char* error, std::size_t size) { return table_->open_path(path.c_str(), error, size); });
    }
    std::expected<void, std::string> reveal(const std::string& path) override {
        return answered([&](char* error, std::size_t size) { return table_->reveal(path.c_str(), error, size); });
    }
    std::expected<void, std::string> notify(const std::string& title, const std::string& body) override {
        return answered(
            [&](char* error, std::size_t size) { return table_->notify(title.c_str(), body.c_str(), error, size); });
    }

    // Fills a heap-held OpenWindow and passes its address as `user`, so the pointers stay good
    // after this returns. Call it only with no window open, since it replaces window_ and with it
    // the spec an earlier window calls back through.
    std::expected<void, WindowOpenError> open_window(WindowSpec spec) override {
        window_ = std::make_unique<OpenWindow>();
        // The spec must be in its final place before any c_str() is taken: a short string may keep
        // its characters inside the object, and moving it later would leave the pointer behind.
        window_->spec = std::move(spec);
        for (const auto& script : window_->spec.user_scripts) window_->scripts.push_back(script.c_str());
        // Ends the list for the C side. It is the last push_back, so scripts.data() taken below no
        // longer changes; without scripts the list is just this null.
        window_->scripts.push_back(nullptr);
        const auto& w = window_->spec;
        // Filled by position, so the values must follow the order of the structure's fields.
        // Without a saved position, has_position is 0 and x and y are placeholders.
        window_->c_spec = ostrel_gui_window_spec{
            window_.get(), w.title.c_str(), w.width, w.height, w.min_width, w.min_height, w.position ? 1 : 0,
            w.position ? w.position->first : 0, w.position ? w.position->second : 0, w.maximized ? 1 : 0,
            w.icon_png.data(), w.icon_png.size(), w.start_uri.c_str(), w.scheme.c_str(), w.app_prefix.c_str(),
            w.data_dir.c_str(), window_->scripts.data(), &OpenWindow::on_scheme, &OpenWindow::on_ipc,
            &OpenWindow::on_navigation, &OpenWindow::on_event, w.automation ? 1 : 0,
            &OpenWindow::on_ipc_dropped,
        };
        char error[512] = {};
        const int status = table_->window_open(&window_->c_spec, error, sizeof error);
        if (status == 0) return {};
        window_.reset();
        // Status 2 is the webview's own failure and sets the first field to true; any other
        // nonzero status, such as 1, gives false with the same kind of text.
        return std::unexpected(WindowOpenError{status == 2, std::string(error)});
    }
    void window_present() override { table_->window_present(); }
    void window_hide() override { table_->window_hide(); }
    std::expected<void, std::string> window_focus_webview() override {
        return answered([&](char* error, std::size_t size) { return table_->window_focus_webview(error, size); });
    }
    void window_set_dark(bool dark) override { table_->window_set_dark(dark ? 1 : 0); }
    std::optional<NativeGeometry> window_geometry() const override {
        if (!window_) return std::nullopt;
        int x = 0, y = 0, width = 0, height = 0, scale = 1, maximized = 0;
        NativeGeometry geometry;
        // A zero return only leaves the position empty; the size, scale and maximized state are
        // taken from the call either way.
        if (table_->window_geometry(&x, &y, &width, &height, &scale, &maximized)) geometry.position.emplace(x, y);
        geometry.width = width;
        geometry.height = height;
        geometry.scale = scale;
        geometry.maximized = maximized != 0;
        return geometry;
    }
    void window_eval(const std::string& script) override { table_->window_eval(script.c_str()); }

    // Values other than 1 and 2 become Unknown, including 0 for no preference or no portal.
    Theme system_theme() const override {
        switch (table_->system_theme()) {
            case 1: return Theme::Dark;
            case 2: return Theme::Light;
            default: return Theme::Unknown;
        }
    }
    std::expected<void, std::string> window_drag() override {
        return answered([&](char* error, std::size_t size) { return table_->window_drag(error, size); });
    }
    void window_toggle_maximize() override { table_->window_toggle_maximize(); }

    std::vector<Area> monitors() const override {
        // Asked again with room for every monitor when the display has more than first thought.
        std::vector<int> areas(4 * 8);
        for (;;) {
            // The room is counted in monitors, four ints each: 32 ints make room for 8.
            const int count = table_->monitors(areas.data(), static_cast<int>(areas.size() / 4));
            if (count <= static_cast<int>(areas.size() / 4)) {
                std::vector<Area> found;
                for (int i = 0; i < count; ++i)
                    found.push_back(Area{areas[4 * i], areas[4 * i + 1], areas[4 * i + 2], areas[4 * i + 3]});
                return found;
            }
            // With 10 monitors the first answer is 10 against room for 8, so the buffer grows to
            // 40 ints and the display is asked again. The loop checks the new count too, as a
            // monitor may be added in between.
            areas.resize(4 * static_cast<std::size_t>(count));
        }
    }

    std::expected<RgbaImage, std::string> decode_image(std::span<const unsigned char> bytes) override {
        ostrel_gui_image image{};
        if (auto decoded = answered([&](char* error, std::size_t size) {
                return table_->image_decode(bytes.data(), bytes.size(), &image, error, size);
            });
            !decoded)
            return std::unexpected(decoded.error());
        // Widened before multiplying, so the product is not worked out in 32 bits. A 2 by 3 image
        // gives 24 bytes.
        const std::size_t length = std::size_t{image.width} * image.height * 4;
        RgbaImage out{image.width, image.height, std::vector<std::uint8_t>(image.pixels, image.pixels + length)};
        // The pixels belong to the module's allocator, so they go back through release, and only
        // after the copy above has been made.
        table_->release(image.pixels);
        return out;
    }
    std::expected<std::string, std::string> encode_png(const RgbaImage& image) override {
        // The module is told only the width and height and reads width * height * 4 bytes, so a
        // shorter buffer would be read past its end. A 10 by 10 image must hold exactly 400.
        if (image.pixels.size() != std::size_t{image.width} * image.height * 4)
            return std::unexpected(std::string("the image's pixels do not match its size"));
        // Copied because the C structure takes a pointer to non-const pixels, while the caller's
        // image is const.
        auto pixels = image.pixels;
        const ostrel_gui_image c_image{image.width, image.height, pixels.data()};
        ostrel_gui_bytes encoded{};
        if (auto done = answered([&](char* error, std::size_t size) {
                return table_->image_encode_png(&c_image, &encoded, error, size);
            });
            !done)
            return std::unexpected(done.error());
        std::string png(reinterpret_cast<const char*>(encoded.data), encoded.size);
        table_->release(encoded.data);
        return png;
    }
    std::expected<void, std::string> tray_append_item(std::uint32_t item, const std::string& label, bool enabled,
                                                      bool check, bool checked) override {
        return answered([&](char* error, std::size_t size) {
            return table_->tray_append_item(item, label.c_str(), enabled ? 1 : 0, check ? 1 : 0, checked ? 1 : 0,
                                            error, size);
        });
    }
    std::expected<void, std::string> tray_append_separator() override {
        return answered([&](char* error, std::size_t size) { return table_->tray_append_separator(error, size); });
    }
    // Works like open_window: the spec settles on the heap before its strings are borrowed, and is
    // dropped again on failure. The menu items must have been appended by then.
    std::expected<void, std::string> tray_create(TraySpec spec) override {
        tray_ = std::make_unique<OpenTray>();
        tray_->spec = std::move(spec);
        const auto& t = tray_->spec;
        tray_->c_spec = ostrel_gui_tray_spec{tray_.get(), t.id.c_str(), t.title.c_str(), t.icon_path.c_str(),
                                             t.secondary_item, &OpenTray::on_click};
        auto created =
            answered([&](char* error, std::size_t size) { return table_->tray_create(&tray_->c_spec, error, size); });
        if (!created) tray_.reset();
        return created;
    }
    std::expected<void, std::string> tray_set_label(std::uint32_t item, const std::string& label) override {
        return answered(
            [&](char* error, std::size_t size) { return table_->tray_set_label(item, label.c_str(), error, size); });
    }
    std::expected<void, std::string> tray_set_enabled(std::uint32_t item, bool enabled) override {
        return answered(
            [&](char* error, std::size_t size) { return table_->tray_set_enabled(item, enabled ? 1 : 0, error, size); });
    }
    std::expected<void, std::string> tray_set_checked(std::uint32_t item, bool checked) override {
        return answered(
            [&](char* error, std::size_t size) { return table_->tray_set_checked(item, checked ? 1 : 0, error, size); });
    }
    // Changes only what the module shows; the spec held in tray_ keeps the title it was created
    // with.
    std::expected<void, std::string> tray_set_title(const std::string& title) override {
        return answered([&](char* error, std::size_t size) { return table_->tray_set_title(title.c_str(), error, size); });
    }
    std::expected<void, std::string> tray_set_icon(const std::string& icon_path) override {
        return answered(
            [&](char* error, std::size_t size) { return table_->tray_set_icon(icon_path.c_str(), error, size); });
    }

private:
    // The window's spec, kept as long as the module may call back through it.
    struct OpenWindow {
        WindowSpec spec;
        std::vector<const char*> scripts;
        ostrel_gui_window_spec c_spec{};
        // The latest answer, kept here because the response handed to the module points into it
        // after on_scheme returns. The next request overwrites it, so the module has to copy
        // before then.
        WindowSpec::SchemeAnswer answer;
        // Points into answer.headers, so it must be rebuilt whenever answer is replaced.
        std::vector<const char*> answer_headers;

        // Asks the program for the page's answer and lends it out as C pointers. An exception from
        // the program's handler ends the process here, since the function is noexcept and C code
        // is waiting above it.
        static void on_scheme(void* user, const char* uri, ostrel_gui_scheme_response* response) noexcept {
            auto& self = *static_cast<OpenWindow*>(user);
            self.answer = self.spec.scheme_request(uri);
            self.answer_headers.clear();
            for (const auto& [name, value] : self.answer.headers) {
                self.answer_headers.push_back(name.c_str());
                self.answer_headers.push_back(value.c_str());
            }
            // One header gives three entries, name, value and this null; no headers give the null
            // alone.
            self.answer_headers.push_back(nullptr);
            *response = ostrel_gui_scheme_response{self.answer.status, self.answer.content_type.c_str(),
                                                   self.answer.body.data(), self.answer.body.size(),
                                                   self.answer_headers.data()};
        }
        static void on_ipc(void* user, const char* text) noexcept { static_cast<OpenWindow*>(user)->spec.ipc_message(text); }
        static void on_ipc_dropped(void* user) noexcept {
            const auto& dropped = static_cast<OpenWindow*>(user)->spec.ipc_dropped;
            if (dropped) dropped();
        }
        static int on_navigation(void* user, const char* uri, int new_window) noexcept {
            // Any nonzero new_window counts as a request for a new window; the program's yes or no
            // goes back as 1 or 0.
            return static_cast<OpenWindow*>(user)->spec.navigation(uri, new_window != 0) ? 1 : 0;
        }
        static void on_event(void* user, int event, int a, int b) noexcept {
            // The number is cast without a check, so the values of WindowSpec::Event must match
            // those of ostrel_gui_window_event.
            static_cast<OpenWindow*>(user)->spec.window_event(static_cast<WindowSpec::Event>(event), a, b);
        }
    };

    // The status icon's spec, kept as long as the module may call back through it.
    struct OpenTray {
        TraySpec spec;
        ostrel_gui_tray_spec c_spec{};

        static void on_click(void* user, std::uint32_t item) noexcept {
            const auto& clicked = static_cast<OpenTray*>(user)->spec.menu_clicked;
            if (clicked) clicked(item);
        }
    };

    // Runs one call of the table with a local error buffer and turns a nonzero status into its
    // text. The text is copied out before the buffer goes, and with the ending NUL it can hold at
    // most 511 characters.
    template <class Call>
    static std::expected<void, std::string> answered(Call call) {
        char error[512] = {};
        if (call(error, sizeof error) != 0) return std::unexpected(std::string(error));
        return {};
    }
    // Called from the toolkit's C code: nothing may unwind through it.
    static void on_woken(void* user) noexcept {
        const auto& woken = static_cast<ModuleToolkit*>(user)->callbacks_.woken;
        // The handler is optional: an empty one lets the wake pass without effect.
        if (woken) woken();
    }
    static void on_timer(void* user) noexcept {
        const auto& timer = static_cast<ModuleToolkit*>(user)->callbacks_.timer;
        if (timer) timer();
    }

    // Not owned: it points into the loaded module, which load keeps in the process for good.
    const ostrel_gui_module* table_;
    std::unique_ptr<OpenWindow> window_;
    std::unique_ptr<OpenTray> tray_;
    // Must stay unchanged after initialise, since c_callbacks_ holds a pointer to the app_name
    // inside it.
    Callbacks callbacks_;
    ostrel_gui_callbacks c_callbacks_{};
};

}  // namespace

// Stores only the view, so the bytes must outlive every later load. There is no lock, so call it
// before other threads can read.
void register_module(std::span<const unsigned char> bytes) { registered_bytes = bytes; }

// Empty when nothing was registered, which load refuses with a message of its own.
std::span<const unsigned char> registered_module() { return registered_bytes; }

// Checks in a fixed order: bytes, library, entry function, table, version. The library is kept for
// good only once all have passed, and only then is a Toolkit made.
std::expected<std::unique_ptr<Toolkit>, std::string> load(std::span<const unsigned char> bytes,
                                                          const LoadOptions& options) {
    if (bytes.empty()) return std::unexpected(module_failure("this build carries none"));
    auto library = open_module(bytes, options);
    if (!library) return std::unexpected(module_failure(library.error()));
    const auto entry = library->function<ostrel_gui_module_entry_fn>(OSTREL_GUI_MODULE_ENTRY);
    if (!entry) return std::unexpected(module_failure(entry.error().text()));
    const ostrel_gui_module* table = (*entry)();
    if (!table) return std::unexpected(module_failure("it returned no interface"));
    // Must be an exact match and come before any other field is used, because a table of another
    // version may have its functions at different places.
    if (table->version != OSTREL_GUI_MODULE_VERSION)
        return std::unexpected(module_failure(fmt::format("it speaks interface version {} where this build speaks {}",
                                                          table->version, OSTREL_GUI_MODULE_VERSION)));
    // The toolkit keeps threads and type registrations that would outlive an unload.
    std::move(*library).keep();
    return std::make_unique<ModuleToolkit>(table);
}

}  // namespace ostrel::gui::toolkit
