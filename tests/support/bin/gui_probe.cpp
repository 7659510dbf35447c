// What the GUI tests see of an X display, from outside the program under test:
//   gui-probe screenshot PATH   saves the root window as a PNG at PATH
//   gui-probe windows           prints the title of each mapped top-level window, one a line
//   gui-probe close TITLE       sends the window titled TITLE the close request a window manager
//                               sends (WM_DELETE_WINDOW); exits 1 when no such window is mapped
// The display is the one DISPLAY names; exit 2 when it cannot be opened.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtk/gtk.h>

namespace {

std::optional<std::string> window_title(Display* display, Window window) {
    const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        std::string title(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
        std::string title(name);
        XFree(name);
        return title;
    }
    return std::nullopt;
}

// Mapped, managed top-level windows with their titles; with no window manager running these are
// the root's own children.
std::vector<std::pair<Window, std::string>> top_level_windows(Display* display) {
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned int count = 0;
    std::vector<std::pair<Window, std::string>> found;
    if (!XQueryTree(display, root, &root, &parent, &children, &count)) return found;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
        if (attributes.map_state != IsViewable || attributes.override_redirect) continue;
        if (auto title = window_title(display, children[i])) found.emplace_back(children[i], std::move(*title));
    }
    if (children) XFree(children);
    return found;
}

int screenshot(const char* path) {
    if (!gtk_init_check(nullptr, nullptr)) return 2;
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* image =
        gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    GError* error = nullptr;
    if (!image || !gdk_pixbuf_save(image, path, "png", &error, nullptr)) {
        std::fprintf(stderr, "gui-probe: cannot save %s: %s\n", path, error ? error->message : "no image");
        return 1;
    }
    g_object_unref(image);
    return 0;
}

int close_window(Display* display, const char* title) {
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    for (const auto& [window, name] : top_level_windows(display)) {
        if (name != title) continue;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(delete_window);
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
        XFlush(display);
        return 0;
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "screenshot" && argc == 3) return screenshot(argv[2]);
    if ((command == "windows" && argc == 2) || (command == "close" && argc == 3)) {
        Display* display = XOpenDisplay(nullptr);
        if (!display) return 2;
        int status = 0;
        if (command == "windows")
            for (const auto& [window, title] : top_level_windows(display)) std::printf("%s\n", title.c_str());
        else
            status = close_window(display, argv[2]);
        XCloseDisplay(display);
        return status;
    }
    std::fprintf(stderr, "usage: gui-probe screenshot PATH | windows | close TITLE\n");
    return 64;
}
