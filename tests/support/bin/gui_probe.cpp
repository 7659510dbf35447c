// What the GUI tests see of an X display, from outside the program under test:
//   gui-probe screenshot PATH   saves the root window as a PNG at PATH
//   gui-probe windows           prints the title of each mapped top-level window, one a line
//   gui-probe close TITLE       sends the window titled TITLE the close request a window manager
//                               sends (WM_DELETE_WINDOW); exits 1 when no such window is mapped
//   gui-probe state TITLE       prints the states that window asks the window manager for
//                               (_NET_WM_STATE, e.g. _NET_WM_STATE_MAXIMIZED_HORZ), one a line;
//                               exits 1 when no such window is mapped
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

// The window's property of that type: its items' bytes and their number; none when absent.
std::optional<std::pair<std::string, unsigned long>> read_property(Display* display, Window window, Atom property,
                                                                   Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1024, False, type, &actual, &format, &count, &after, &data) !=
            Success ||
        !data)
        return std::nullopt;
    // Xlib hands 32-bit items out as longs.
    const std::size_t item = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    std::pair<std::string, unsigned long> read{std::string(reinterpret_cast<const char*>(data), count * item), count};
    XFree(data);
    return read;
}

std::optional<std::string> window_title(Display* display, Window window) {
    if (auto title = read_property(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                                   XInternAtom(display, "UTF8_STRING", False)))
        return std::move(title->first);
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

int print_states(Display* display, const char* title) {
    const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
    for (const auto& [window, name] : top_level_windows(display)) {
        if (name != title) continue;
        const auto states = read_property(display, window, state, XA_ATOM);
        for (unsigned long i = 0; states && i < states->second; ++i) {
            Atom atom = None;
            std::memcpy(&atom, states->first.data() + i * sizeof atom, sizeof atom);
            if (char* atom_name = XGetAtomName(display, atom)) {
                std::printf("%s\n", atom_name);
                XFree(atom_name);
            }
        }
        return 0;
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "screenshot" && argc == 3) return screenshot(argv[2]);
    if ((command == "windows" && argc == 2) || ((command == "close" || command == "state") && argc == 3)) {
        Display* display = XOpenDisplay(nullptr);
        if (!display) return 2;
        int status = 0;
        if (command == "windows")
            for (const auto& [window, title] : top_level_windows(display)) std::printf("%s\n", title.c_str());
        else if (command == "close")
            status = close_window(display, argv[2]);
        else
            status = print_states(display, argv[2]);
        XCloseDisplay(display);
        return status;
    }
    std::fprintf(stderr, "usage: gui-probe screenshot PATH | windows | close TITLE | state TITLE\n");
    return 64;
}
