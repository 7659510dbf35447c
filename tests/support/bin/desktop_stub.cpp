// Stand-ins for the desktop's services on a private session bus, one per run; each prints
// "ready" once it owns its name and then serves until killed:
//   desktop-stub portal SCHEME
//       org.freedesktop.portal.Desktop with the Settings interface answering
//       "org.freedesktop.appearance" "color-scheme" with SCHEME (0 none, 1 dark, 2 light);
//       the test interface org.ostrel.test.Portal's SetColorScheme(u) changes it and emits
//       SettingChanged as a portal does.
//   desktop-stub notifications RECORD [CAPABILITY...]
//       org.freedesktop.Notifications answering GetCapabilities with the CAPABILITYs; each call
//       appends a line to RECORD: "capabilities" for GetCapabilities, and for Notify
//       "notify\t<app name>\t<summary>\t<body>".
//   desktop-stub file-manager RECORD
//       org.freedesktop.FileManager1; ShowItems appends "show\t<uri>" for each URI to RECORD.
// A name held by another connection is waited for in the bus's queue.
#include <gio/gio.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// GDBus checks incoming calls against this description and rejects unknown methods and wrong
// argument types itself, so portal_call can unpack each call with a fixed format string. Both
// interfaces are served by that one handler.
constexpr const char* kPortalXml = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadOne">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <method name="Read">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.ostrel.test.Portal">
    <method name="SetColorScheme"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// The Notify arguments count from 0, so the app name is child 0, the summary child 3 and the body
// child 4. notifications_call depends on those positions.
constexpr const char* kNotificationsXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// With one method declared, file_manager_call has no need to look at the method name. A second
// method here would need that check.
constexpr const char* kFileManagerXml = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

// The state the handlers get as their user pointer. It lives in main's frame, which stays alive
// because the main loop is not left. A mode leaves the fields it has no use for at their defaults.
struct Stub {
    std::string mode;
    std::string record;
    std::vector<std::string> capabilities;
    guint32 color_scheme = 0;
    guint32 notifications = 0;
};

// Opens, writes and closes the file on each call. The handlers call it before they reply, so a
// caller that has its answer can already read the line.
void append(const Stub& stub, const std::string& line) {
    std::ofstream(stub.record, std::ios::app) << line << '\n';
}

// Answers both portal interfaces by method name: SetColorScheme is handled first, and what remains
// is ReadOne or Read, which take the same two strings.
void portal_call(GDBusConnection* bus, const gchar*, const gchar* path, const gchar*, const gchar* method,
                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user) {
    auto& stub = *static_cast<Stub*>(user);
    if (g_strcmp0(method, "SetColorScheme") == 0) {
        g_variant_get(parameters, "(u)", &stub.color_scheme);
        // Sent before the reply, so the signal goes out on the connection ahead of the answer to
        // SetColorScheme. The null destination broadcasts it, and the path is that of the object
        // called.
        g_dbus_connection_emit_signal(bus, nullptr, path, "org.freedesktop.portal.Settings", "SettingChanged",
                                      g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                                    g_variant_new_uint32(stub.color_scheme)),
                                      nullptr);
        // A null value is the reply of a method without out arguments.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    const gchar *space = nullptr, *key = nullptr;
    // The "&s" form borrows the strings from parameters, so they are not freed here and must not
    // be kept after the call.
    g_variant_get(parameters, "(&s&s)", &space, &key);
    if (g_strcmp0(space, "org.freedesktop.appearance") != 0 || g_strcmp0(key, "color-scheme") != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                                   "Requested setting not found");
        return;
    }
    // A new variant has a floating reference, which the container built around it takes over, so
    // there is no unref on either path below.
    GVariant* value = g_variant_new_uint32(stub.color_scheme);
    // Read wraps the value once more than ReadOne.
    if (g_strcmp0(method, "Read") == 0) value = g_variant_new_variant(value);
    // With scheme 1, ReadOne answers a variant holding uint32 1, and Read answers a variant
    // holding a variant holding uint32 1.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
}

// Needs no look at the property name, because "version" is the one property the descriptions
// declare. The other two modes share this getter but declare no property.
GVariant* portal_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                          gpointer) {
    return g_variant_new_uint32(2);
}

void notifications_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user) {
    auto& stub = *static_cast<Stub*>(user);
    if (g_strcmp0(method, "GetCapabilities") == 0) {
        append(stub, "capabilities");
        GVariantBuilder list;
        // The type is given up front so that a run without capabilities still yields a valid empty
        // string array.
        g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
        for (const auto& capability : stub.capabilities) g_variant_builder_add(&list, "s", capability.c_str());
        // Building the "(as)" tuple consumes the builder, so it is not cleared separately.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &list));
    } else if (g_strcmp0(method, "Notify") == 0) {
        const gchar *app = nullptr, *summary = nullptr, *body = nullptr;
        g_variant_get_child(parameters, 0, "&s", &app);
        g_variant_get_child(parameters, 3, "&s", &summary);
        g_variant_get_child(parameters, 4, "&s", &body);
        append(stub, std::string("notify\t") + app + "\t" + summary + "\t" + body);
        // Ids count up from 1 within a run. The id of a notification to replace, argument 1, is
        // not read, so a replacing call gets a new id too.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++stub.notifications));
    } else {
        // GetServerInformation is the one declared method left for this branch.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "desktop-stub", "ostrel", "1", "1.2"));
    }
}

void file_manager_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       GDBusMethodInvocation* invocation, gpointer user) {
    const auto& stub = *static_cast<Stub*>(user);
    GVariantIter* uris = nullptr;
    const gchar* uri = nullptr;
    // "as" allocates an iterator that must be freed below, and the null skips the second argument.
    // The URIs read from it are borrowed from parameters.
    g_variant_get(parameters, "(as&s)", &uris, nullptr);
    while (g_variant_iter_next(uris, "&s", &uri)) append(stub, std::string("show\t") + uri);
    g_variant_iter_free(uris);
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// The objects are registered before the name is requested, so whoever reads "ready" can call at
// once. The flush matters because stdout is buffered in full when it is a pipe.
void name_acquired(GDBusConnection*, const gchar*, gpointer) {
    std::printf("ready\n");
    std::fflush(stdout);
}

// Also while waiting in the queue behind a stub that is going away.
void name_lost(GDBusConnection*, const gchar* name, gpointer) {
    // Goes to stderr to keep "ready" the sole output on stdout.
    std::fprintf(stderr, "desktop-stub: %s is not ours (yet)\n", name);
}

int usage() {
    std::fprintf(stderr,
                 "usage: desktop-stub portal SCHEME | notifications RECORD [CAPABILITY...] | file-manager RECORD\n");
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    // Each mode needs one argument after its name, so argv[2] can be read below without another
    // check.
    if (argc < 3) return usage();
    Stub stub;
    stub.mode = argv[1];
    const char *name = nullptr, *path = nullptr, *xml = nullptr;
    GDBusInterfaceMethodCallFunc call = nullptr;
    if (stub.mode == "portal") {
        stub.color_scheme = static_cast<guint32>(std::stoul(argv[2]));
        name = "org.freedesktop.portal.Desktop";
        path = "/org/freedesktop/portal/desktop";
        xml = kPortalXml;
        call = portal_call;
    } else if (stub.mode == "notifications") {
        stub.record = argv[2];
        for (int i = 3; i < argc; ++i) stub.capabilities.emplace_back(argv[i]);
        name = "org.freedesktop.Notifications";
        path = "/org/freedesktop/Notifications";
        xml = kNotificationsXml;
        call = notifications_call;
    } else if (stub.mode == "file-manager" && argc == 3) {
        stub.record = argv[2];
        name = "org.freedesktop.FileManager1";
        path = "/org/freedesktop/FileManager1";
        xml = kFileManagerXml;
        call = file_manager_call;
    } else {
        return usage();
    }
    // Filled in when the call returns null, which is why the message is read in that branch alone.
    GError* failure = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
    if (!bus) {
        std::fprintf(stderr, "desktop-stub: no session bus: %s\n", failure->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    const GDBusInterfaceVTable vtable{call, portal_property, nullptr, {}};
    // The interface list ends with a null pointer. The portal has two entries, both registered at
    // the same path with the same handler and stub.
    for (GDBusInterfaceInfo** interface = node->interfaces; *interface; ++interface)
        g_dbus_connection_register_object(bus, path, *interface, &vtable, &stub, nullptr, nullptr);
    // With no flags set the stub waits its turn for a held name. The callbacks run from the main
    // loop, so nothing is printed until it starts.
    g_bus_own_name_on_connection(bus, name, G_BUS_NAME_OWNER_FLAGS_NONE, name_acquired, name_lost, nullptr,
                                 nullptr);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    return 0;
}
