/* The GUI module: GTK 3's main loop behind the table of src/gui/toolkit/abi.h. */
#include <stdatomic.h>
#include <stdbool.h>
#include <string.h>

#include <gtk/gtk.h>

#include "gui/toolkit/abi.h"

#ifndef OSTREL_GUI_MODULE_BUILD_VERSION
#define OSTREL_GUI_MODULE_BUILD_VERSION OSTREL_GUI_MODULE_VERSION
#endif

#define EXPORTED __attribute__((visibility("default")))

static const ostrel_gui_callbacks *given;
/* Set by a wake that scheduled the idle call, cleared by that call before it answers, so a
 * wake arriving during the answer schedules another one. */
static atomic_bool wake_pending;

static void copy_error(char *error, size_t error_size, const char *text) {
    if (error_size == 0) return;
    strncpy(error, text, error_size - 1);
    error[error_size - 1] = '\0';
}

static int module_initialise(const ostrel_gui_callbacks *callbacks, char *error, size_t error_size) {
    given = callbacks;
    /* The program reads and writes TOML and JSON numbers: the locale stays C. */
    gtk_disable_setlocale();
    GError *failure = NULL;
    /* gtk_init_check's work, with GTK's reason when it fails. */
    if (!gtk_init_with_args(NULL, NULL, NULL, NULL, NULL, &failure)) {
        copy_error(error, error_size, failure ? failure->message : "cannot open display");
        if (failure) g_error_free(failure);
        return 1;
    }
    return 0;
}

static void module_run(void) { gtk_main(); }

static void module_quit(void) { gtk_main_quit(); }

static gboolean answer_wake(gpointer unused) {
    (void)unused;
    atomic_store(&wake_pending, false);
    given->woken(given->user);
    return G_SOURCE_REMOVE;
}

static void module_wake(void) {
    if (!atomic_exchange(&wake_pending, true)) g_idle_add(answer_wake, NULL);
}

static gboolean tick(gpointer unused) {
    (void)unused;
    given->timer(given->user);
    return G_SOURCE_CONTINUE;
}

static void module_start_timer(void) { g_timeout_add_seconds(1, tick, NULL); }

/* Copies the failure's words and frees it; 1 when there was one. */
static int failed_with(GError *failure, const char *fallback, char *error, size_t error_size) {
    if (!failure) return 0;
    copy_error(error, error_size, failure->message ? failure->message : fallback);
    g_error_free(failure);
    return 1;
}

static int module_open_path(const char *path, char *error, size_t error_size) {
    GError *failure = NULL;
    gchar *uri = g_filename_to_uri(path, NULL, &failure);
    if (uri) {
        g_app_info_launch_default_for_uri(uri, NULL, &failure);
        g_free(uri);
    }
    return failed_with(failure, "cannot open", error, error_size);
}

static int module_reveal(const char *path, char *error, size_t error_size) {
    GError *failure = NULL;
    gchar *uri = g_filename_to_uri(path, NULL, &failure);
    if (!uri) return failed_with(failure, "cannot reveal", error, error_size);
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, NULL);
    GVariant *answer = NULL;
    if (bus) {
        const gchar *uris[] = {uri, NULL};
        answer = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                             "org.freedesktop.FileManager1", "ShowItems",
                                             g_variant_new("(^ass)", uris, ""), NULL, G_DBUS_CALL_FLAGS_NONE, 5000,
                                             NULL, NULL);
        g_object_unref(bus);
    }
    g_free(uri);
    if (answer) {
        g_variant_unref(answer);
        return 0;
    }
    /* No file manager on the bus: its folder, opened. */
    gchar *folder = g_path_get_dirname(path);
    const int opened = module_open_path(folder, error, error_size);
    g_free(folder);
    return opened;
}

static int module_notify(const char *title, const char *body, char *error, size_t error_size) {
    GError *failure = NULL;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &failure);
    if (!bus) return failed_with(failure, "no session bus", error, error_size);
    /* Plain text: the body's markup characters are not interpreted by servers that honour
     * the missing "body-markup" capability, and the call carries no actions. */
    const gchar *no_actions[] = {NULL};
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    const gchar *app = g_get_application_name();
    GVariant *answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify", g_variant_new("(susss^asa{sv}i)", app ? app : "", 0u, "", title, body, no_actions, &hints, -1),
        NULL, G_DBUS_CALL_FLAGS_NONE, 5000, NULL, &failure);
    g_object_unref(bus);
    if (answer) g_variant_unref(answer);
    return failed_with(failure, "notification refused", error, error_size);
}

static const ostrel_gui_module table = {
    OSTREL_GUI_MODULE_BUILD_VERSION, module_initialise, module_run, module_quit, module_wake, module_start_timer,
    module_open_path, module_reveal, module_notify,
};

EXPORTED const ostrel_gui_module *ostrel_gui_module_entry(void) { return &table; }
