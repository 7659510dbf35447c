// A stand-in for the panel side of the notification area on a private session bus, in two
// modes:
//   status-watcher serve
//       owns org.kde.StatusNotifierWatcher and prints "registered <bus name> <object path>" for
//       each item that registers; runs until killed.
//   status-watcher show <bus name> <object path>
//       prints the item's "menu=", "title=" and "icon=" properties, then its menu's layout, one
//       line per entry: "<id>|<type>|<label>|<enabled 0/1>|<toggle-state or ->".
//   status-watcher click <bus name> <menu path> <id>
//       sends the menu entry's "clicked" event.
// Exits 1 with the bus's words on stderr when a call fails.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// GDBus checks incoming calls against this description, so what reaches watcher_call already has a
// declared method name and exactly one string argument. The properties are read-only, which is why
// the vtable in serve has no setter.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Handles both declared methods. A host's registration needs nothing but the reply at the end; an
// item's is also printed and announced to the bus.
void watcher_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    const gchar* service = nullptr;
    // The & borrows the string from parameters: it must not be freed, and it may be used only
    // while the invocation still holds them.
    g_variant_get(parameters, "(&s)", &service);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        // An item names either its object path (on the caller's connection) or a bus name.
        const bool is_path = service[0] == '/';
        // Sender ":1.42" with "/demo/item" prints "registered :1.42 /demo/item"; the name
        // "org.demo.Item" prints "registered org.demo.Item /StatusNotifierItem", the path assumed
        // when only a name is given.
        std::printf("registered %s %s\n", is_path ? sender : service, is_path ? service : "/StatusNotifierItem");
        // Output to a pipe is buffered and serve ends by being killed, so a line left unflushed
        // could be lost.
        std::fflush(stdout);
        // The signal carries name and path joined, ":1.42/demo/item", but a bare bus name goes out
        // without the assumed path.
        const std::string full = std::string(is_path ? sender : service) + (is_path ? service : "");
        g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierItemRegistered", g_variant_new("(s)", full.c_str()), nullptr);
    }
    // The null value sends an empty reply. The call also takes over the invocation, so it comes
    // after the last use of sender and service.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// GDBus takes ownership of the value returned. The last return answers
// RegisteredStatusNotifierItems with an empty array; the explicit length 0 is what permits the
// null pointer.
GVariant* watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                           gpointer) {
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
}

// The object is exported before the name is requested, so whoever sees the name appear finds the
// object there. Calls that arrive before the main loop runs wait in its context.
int serve() {
    GError* failure = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
    if (!bus) {
        std::fprintf(stderr, "no session bus: %s\n", failure->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {watcher_call, watcher_property, nullptr, {}};
    if (!g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr,
                                           nullptr, &failure)) {
        std::fprintf(stderr, "cannot export the watcher: %s\n", failure->message);
        return 1;
    }
    // With flag 4 a name that is already owned gives an immediate refusal instead of a place in
    // the queue. Only reply 1 means this connection became the owner.
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &failure);
    // Stays 0 when the call itself fails, so the one test below catches both cases; failure is set
    // only in that one, hence "taken" for the other.
    guint32 reply = 0;
    if (owned) g_variant_get(owned, "(u)", &reply);
    if (reply != 1) {
        std::fprintf(stderr, "cannot own the watcher's name: %s\n", failure ? failure->message : "taken");
        return 1;
    }
    g_variant_unref(owned);
    // Printed once the name is owned, so a reader that waits for this line can start registering
    // items.
    std::printf("serving\n");
    std::fflush(stdout);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    return 0;
}

// Never returns null: a failed call, or one unanswered for 10 seconds, ends the process. The
// caller owns the answer. No reply type is demanded, so each caller's format string must match
// what the method returns.
GVariant* call_or_exit(GDBusConnection* bus, const char* name, const char* path, const char* interface,
                       const char* method, GVariant* parameters) {
    GError* failure = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(bus, name, path, interface, method, parameters, nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &failure);
    if (!answer) {
        std::fprintf(stderr, "%s.%s failed: %s\n", interface, method, failure->message);
        std::exit(1);
    }
    return answer;
}

// Get wraps the property in a variant, which is unpacked first. The text belongs to value, so it
// is copied before the references are dropped.
std::string item_property(GDBusConnection* bus, const char* name, const char* path, const char* property) {
    GVariant* answer = call_or_exit(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", "org.kde.StatusNotifierItem", property));
    GVariant* value = nullptr;
    g_variant_get(answer, "(v)", &value);
    std::string text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(answer);
    return text;
}

// Returns the fallback when the key is absent or its value is not a string; the borrowed text is
// copied into the result.
std::string entry_string(GVariant* properties, const char* key, const char* fallback) {
    const gchar* text = nullptr;
    if (g_variant_lookup(properties, key, "&s", &text)) return text;
    return fallback;
}

// Prints one menu level: submenu entries are unpacked with their parent but not printed. An entry
// with id 3 and only the label "Quit" gives "3|standard|Quit|1|-".
void print_entries(GVariant* children) {
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    while (GVariant* boxed = g_variant_iter_next_value(&iter)) {
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* properties = nullptr;
        GVariant* grandchildren = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &id, &properties, &grandchildren);
        // A menu may leave out properties that have their default value, and a failed lookup
        // leaves the variable untouched, so this must start as TRUE.
        gboolean enabled = TRUE;
        g_variant_lookup(properties, "enabled", "b", &enabled);
        gint32 toggle = 0;
        // Presence is kept apart from the value so that a toggle-state of 0 prints "0" and an
        // entry without one prints "-".
        const bool has_toggle = g_variant_lookup(properties, "toggle-state", "i", &toggle);
        std::printf("%d|%s|%s|%d|%s\n", id, entry_string(properties, "type", "standard").c_str(),
                    entry_string(properties, "label", "").c_str(), enabled ? 1 : 0,
                    has_toggle ? std::to_string(toggle).c_str() : "-");
        g_variant_unref(properties);
        g_variant_unref(grandchildren);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
}

// The item's Menu property holds the object path of its menu, which is then queried under the same
// bus name.
int show(GDBusConnection* bus, const char* name, const char* path) {
    GVariant* menu_answer = call_or_exit(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    GVariant* menu_value = nullptr;
    g_variant_get(menu_answer, "(v)", &menu_value);
    const std::string menu = g_variant_get_string(menu_value, nullptr);
    std::printf("menu=%s\n", menu.c_str());
    std::printf("title=%s\n", item_property(bus, name, path, "Title").c_str());
    std::printf("icon=%s\n", item_property(bus, name, path, "IconName").c_str());
    const gchar* no_properties[] = {nullptr};
    // Asks for the children of entry 0, the root, at every depth (-1); the empty name list
    // requests all properties.
    GVariant* layout = call_or_exit(bus, name, menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                    g_variant_new("(ii^as)", 0, -1, no_properties));
    guint32 revision = 0;
    gint32 root = 0;
    GVariant* root_properties = nullptr;
    GVariant* children = nullptr;
    // The root entry comes back with the layout, but only its children are printed.
    g_variant_get(layout, "(u(i@a{sv}@av))", &revision, &root, &root_properties, &children);
    print_entries(children);
    std::fflush(stdout);
    return 0;
}

// The event carries a placeholder 0 as data and 0 as timestamp. Returning 0 means that the menu
// answered the call, since call_or_exit exits on an error.
int click(GDBusConnection* bus, const char* name, const char* menu, int id) {
    GVariant* answer = call_or_exit(bus, name, menu, "com.canonical.dbusmenu", "Event",
                                    g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    g_variant_unref(answer);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    // Handled before the connection below because serve opens the bus itself.
    if (mode == "serve" && argc == 2) return serve();
    GError* failure = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
    if (!bus) {
        std::fprintf(stderr, "no session bus: %s\n", failure ? failure->message : "");
        return 1;
    }
    if (mode == "show" && argc == 4) return show(bus, argv[2], argv[3]);
    if (mode == "click" && argc == 5) return click(bus, argv[2], argv[3], std::atoi(argv[4]));
    // Reached only with a session bus; without one, even a wrong command line exits 1 above.
    std::fprintf(stderr, "usage: status-watcher serve | show <name> <path> | click <name> <menu> <id>\n");
    return 64;
}
