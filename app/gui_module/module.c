/* The GUI module: GTK 3's main loop, the settings window and the status icon behind the table of
 * src/gui/toolkit/abi.h. */
#include <stdatomic.h>
#include <stdbool.h>
#include <string.h>

#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "gui/toolkit/abi.h"

#ifndef OSTREL_GUI_MODULE_BUILD_VERSION
/* A build may define its own number; otherwise the table reports OSTREL_GUI_MODULE_VERSION. */
#define OSTREL_GUI_MODULE_BUILD_VERSION OSTREL_GUI_MODULE_VERSION
#endif

/* Keeps a symbol visible to the dynamic loader even when the module is built with hidden
   visibility. */
#define EXPORTED __attribute__((visibility("default")))

/* Borrowed, not copied: the callbacks must stay valid for as long as the main loop can run a wake
   or a timer tick. */
static const ostrel_gui_callbacks *given;
/* Set by a wake that scheduled the idle call, cleared by that call before it answers, so a
 * wake arriving during the answer schedules another one. */
static atomic_bool wake_pending;

/* Cuts the text to fit and always ends it, because strncpy leaves no terminator when the text
   fills the space. With error_size 4, "no image" becomes "no " and the terminator. A size of 0
   leaves the buffer untouched. */
static void copy_error(char *error, size_t error_size, const char *text) {
    if (error_size == 0) return;
    strncpy(error, text, error_size - 1);
    error[error_size - 1] = '\0';
}

/* Has to come before the other calls that use GTK, since it opens the display. Returns 0 on
   success, or 1 with the reason in error; the functions below that take an error buffer also
   report success as 0. */
static int module_initialise(const ostrel_gui_callbacks *callbacks, char *error, size_t error_size) {
    given = callbacks;
    if (callbacks->app_name) g_set_application_name(callbacks->app_name);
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

/* Blocks until module_quit ends the loop; wakes, timer ticks and window signals are all delivered
   from inside this call. */
static void module_run(void) { gtk_main(); }

static void module_quit(void) { gtk_main_quit(); }

static gboolean answer_wake(gpointer unused) {
    (void)unused;
    atomic_store(&wake_pending, false);
    given->woken(given->user);
    return G_SOURCE_REMOVE;
}

/* May be called from another thread: the flag is atomic and g_idle_add may be used from any
   thread, while the answer runs in the main loop. The exchange returns the former value, so of
   three wakes before the idle call runs only the first adds a source, and woken is called once. */
static void module_wake(void) {
    if (!atomic_exchange(&wake_pending, true)) g_idle_add(answer_wake, NULL);
}

static gboolean tick(gpointer unused) {
    (void)unused;
    given->timer(given->user);
    return G_SOURCE_CONTINUE;
}

/* Adds a source that keeps running, as tick returns G_SOURCE_CONTINUE and the source id is not
   kept. A second call would add a second tick each second. */
static void module_start_timer(void) { g_timeout_add_seconds(1, tick, NULL); }

/* Copies the failure's words and frees it; 1 when there was one. */
static int failed_with(GError *failure, const char *fallback, char *error, size_t error_size) {
    /* A NULL failure is how callers report success, so they can pass their GError on without
       testing it first. */
    if (!failure) return 0;
    copy_error(error, error_size, failure->message ? failure->message : fallback);
    g_error_free(failure);
    return 1;
}

/* Both steps share one GError: the launch runs only when the path became a URI, so the error is
   still unset when the launch may fill it. A relative path fails in the first step, because
   g_filename_to_uri accepts absolute paths only. */
static int module_open_path(const char *path, char *error, size_t error_size) {
    GError *failure = NULL;
    gchar *uri = g_filename_to_uri(path, NULL, &failure);
    if (uri) {
        g_app_info_launch_default_for_uri(uri, NULL, &failure);
        g_free(uri);
    }
    return failed_with(failure, "cannot open", error, error_size);
}

/* Asks the desktop's file manager to show the file selected in its folder and falls back to
   opening the folder. Only a path that cannot become a URI, or a failure of that fallback, is
   reported; a missing bus or a refused call just leads to the fallback. */
static int module_reveal(const char *path, char *error, size_t error_size) {
    GError *failure = NULL;
    gchar *uri = g_filename_to_uri(path, NULL, &failure);
    if (!uri) return failed_with(failure, "cannot reveal", error, error_size);
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, NULL);
    GVariant *answer = NULL;
    if (bus) {
        const gchar *uris[] = {uri, NULL};
        /* Blocks the main loop for at most five seconds. The ^as format copies the array into the
           message, so uri can be freed after the call. */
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
    /* For /home/me/a.toml this opens /home/me. */
    const int opened = module_open_path(folder, error, error_size);
    g_free(folder);
    return opened;
}

/* Whether the server reads notification bodies as markup: it says so with "body-markup". One
 * that cannot say counts as reading it, so nothing in a body is ever taken as markup. Asked
 * once; a server that did not answer is asked again next time. */
static int server_reads_markup(GDBusConnection *bus) {
    /* -1 means not asked yet; 0 and 1 are the server's answer and stay for the life of the
       process. */
    static int known = -1;
    if (known >= 0) return known;
    GVariant *answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "GetCapabilities", NULL, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, NULL, NULL);
    /* Leaves known at -1, so this cautious answer is not remembered. */
    if (!answer) return 1;
    GVariantIter *capabilities = NULL;
    const gchar *capability = NULL;
    int markup = 0;
    g_variant_get(answer, "(as)", &capabilities);
    /* The &s format lends each string from the answer without a copy, so the answer is released
       only after the loop. */
    while (g_variant_iter_next(capabilities, "&s", &capability))
        if (g_strcmp0(capability, "body-markup") == 0) markup = 1;
    g_variant_iter_free(capabilities);
    g_variant_unref(answer);
    known = markup;
    return markup;
}

/* Sends one notification over the session bus and waits for the server's reply. The returned
   notification id is dropped, so a notification cannot be replaced or closed later. */
static int module_notify(const char *title, const char *body, char *error, size_t error_size) {
    GError *failure = NULL;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &failure);
    if (!bus) return failed_with(failure, "no session bus", error, error_size);
    /* Plain text: a server that reads markup gets the body escaped, so host names and error
     * lines show as written; the call carries no actions. */
    gchar *shown = server_reads_markup(bus) ? g_markup_escape_text(body, -1) : g_strdup(body);
    const gchar *no_actions[] = {NULL};
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    const gchar *app = g_get_application_name();
    /* The arguments in order are application name, replaced id (0 for a new notification), icon,
       title, body, actions, hints and expiry, where -1 leaves the time to the server.
       g_variant_new consumes the hints builder, and the call consumes the floating tuple, so
       neither is freed here. */
    GVariant *answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify", g_variant_new("(susss^asa{sv}i)", app ? app : "", 0u, "", title, shown, no_actions, &hints, -1),
        NULL, G_DBUS_CALL_FLAGS_NONE, 5000, NULL, &failure);
    g_free(shown);
    g_object_unref(bus);
    if (answer) g_variant_unref(answer);
    return failed_with(failure, "notification refused", error, error_size);
}

/* ---- the desktop's colour scheme ---- */

#define PORTAL_NAME "org.freedesktop.portal.Desktop"
#define PORTAL_PATH "/org/freedesktop/portal/desktop"
#define PORTAL_SETTINGS "org.freedesktop.portal.Settings"

/* 1 dark, 2 light, else 0. `value` is the setting, or a variant of it as Read wraps it. */
static int color_scheme_of(GVariant *value) {
    /* ReadOne and the change signal give the number itself, while Read gives a variant holding it.
       Both branches yield a reference of their own, so the single unref below fits either case. */
    GVariant *inner = g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT) ? g_variant_get_variant(value)
                                                                            : g_variant_ref(value);
    int scheme = 0;
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
        /* Numbers other than 1 and 2, such as 0 or 3, leave the scheme at 0, as does a value of
           another type. */
        const guint32 number = g_variant_get_uint32(inner);
        if (number == 1 || number == 2) scheme = (int)number;
    }
    g_variant_unref(inner);
    return scheme;
}

/* Uses the numbering of color_scheme_of and also answers 0 when there is no bus, no portal or no
   such setting, so a caller cannot tell these cases from a desktop without a preference. */
static int module_system_theme(void) {
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, NULL);
    if (!bus) return 0;
    /* ReadOne since version 2 of the interface; older portals have only Read. */
    GVariant *answer = NULL;
    /* The second round runs only if the first brought no answer. Each may wait two seconds, so a
       silent portal can hold the caller for about four; NO_AUTO_START keeps the question from
       launching a portal. */
    for (int i = 0; i < 2 && !answer; ++i)
        answer = g_dbus_connection_call_sync(bus, PORTAL_NAME, PORTAL_PATH, PORTAL_SETTINGS, i == 0 ? "ReadOne" : "Read",
                                             g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                                             G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, NULL, NULL);
    g_object_unref(bus);
    if (!answer) return 0;
    GVariant *value = NULL;
    g_variant_get(answer, "(v)", &value);
    const int scheme = color_scheme_of(value);
    g_variant_unref(value);
    g_variant_unref(answer);
    return scheme;
}

/* ---- the settings window ---- */

static const ostrel_gui_window_spec *window_spec;
/* Both pointers are set together once module_window_open has succeeded and are not cleared
   afterwards, so a NULL means that the window was never opened. */
static GtkWidget *window;
static WebKitWebView *webview;

/* Serves every request for the app's own scheme by asking the program for status, type, body and
   headers, then handing WebKit a finished response. */
static void answer_scheme(WebKitURISchemeRequest *request, gpointer unused) {
    (void)unused;
    /* The answer when the program fills in nothing: a 404 whose body is the 9 bytes of "not
       found". */
    ostrel_gui_scheme_response response = {404, "text/plain; charset=utf-8", "not found", 9, NULL};
    window_spec->scheme_request(window_spec->user, webkit_uri_scheme_request_get_uri(request), &response);
    /* The body is copied because WebKit reads the stream after this function has returned; the
       program's buffer need not outlive this call. The stream frees the copy with g_free. */
    GInputStream *stream =
        g_memory_input_stream_new_from_data(g_memdup2(response.body, response.size), (gssize)response.size, g_free);
    WebKitURISchemeResponse *answer = webkit_uri_scheme_response_new(stream, (gint64)response.size);
    webkit_uri_scheme_response_set_status(answer, (guint)response.status, NULL);
    webkit_uri_scheme_response_set_content_type(answer, response.content_type);
    if (response.headers) {
        SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        /* The list alternates names and values and ends at a NULL: {"A", "1", "B", "2", NULL}
           gives two headers. A name without a value ends it too. */
        for (const char *const *header = response.headers; header[0] && header[1]; header += 2)
            soup_message_headers_append(headers, header[0], header[1]);
        /* The response takes ownership of the headers, so they are not released here. */
        webkit_uri_scheme_response_set_http_headers(answer, headers);
    }
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
    g_object_unref(stream);
}

static void take_ipc_message(WebKitUserContentManager *manager, WebKitJavascriptResult *message, gpointer unused) {
    (void)manager;
    (void)unused;
    /* Only the app's own page speaks to the program. */
    const gchar *page = webkit_web_view_get_uri(webview);
    /* Compares the address of the view's current page, not one carried by the message. A message
       from another page is dropped, and the program is told only that this happened. */
    if (!page || !g_str_has_prefix(page, window_spec->app_prefix)) {
        window_spec->ipc_dropped(window_spec->user);
        return;
    }
    JSCValue *value = webkit_javascript_result_get_js_value(message);
    /* A value that is not a string is ignored without a call to ipc_dropped. */
    if (!jsc_value_is_string(value)) return;
    gchar *text = jsc_value_to_string(value);
    window_spec->ipc_message(window_spec->user, text);
    g_free(text);
}

/* Lets the program decide on every navigation and every request for a new window. TRUE tells
   WebKit that the decision has been made here; response decisions return FALSE and keep WebKit's
   default handling. */
static gboolean decide_policy(WebKitWebView *view, WebKitPolicyDecision *decision, WebKitPolicyDecisionType type,
                              gpointer unused) {
    (void)view;
    (void)unused;
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction *action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar *uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const int new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    /* The program is asked about new windows as well, but its answer cannot allow one: such a
       request is ignored in either case, so the callback is the place to open the address
       elsewhere. */
    if (window_spec->navigation(window_spec->user, uri ? uri : "", new_window) && !new_window)
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

/* Only reports the wish to close. Returning TRUE stops GTK from destroying the window, which keeps
   window and webview valid; the program hides the window or quits as it sees fit. */
static gboolean on_delete(GtkWidget *widget, GdkEvent *event, gpointer unused) {
    (void)widget;
    (void)event;
    (void)unused;
    window_spec->window_event(window_spec->user, OSTREL_GUI_WINDOW_CLOSE, 0, 0);
    return TRUE;
}

/* GTK allocates in logical units while the program is told device pixels: 800 by 600 at scale 2 is
   reported as 1600 by 1200. */
static void on_size_allocate(GtkWidget *widget, GdkRectangle *allocation, gpointer unused) {
    (void)unused;
    const int scale = gtk_widget_get_scale_factor(widget);
    window_spec->window_event(window_spec->user, OSTREL_GUI_WINDOW_RESIZED, allocation->width * scale,
                              allocation->height * scale);
}

/* Serves both focus signals; event->in tells gain from loss. FALSE lets GTK carry on with its own
   focus handling. */
static gboolean on_focus(GtkWidget *widget, GdkEventFocus *event, gpointer unused) {
    (void)widget;
    (void)unused;
    window_spec->window_event(window_spec->user, OSTREL_GUI_WINDOW_FOCUS, event->in ? 1 : 0, 0);
    return FALSE;
}

static void on_setting_changed(GDBusConnection *bus, const gchar *sender, const gchar *path, const gchar *interface,
                               const gchar *signal_name, GVariant *parameters, gpointer unused) {
    (void)bus;
    (void)sender;
    (void)path;
    (void)interface;
    (void)signal_name;
    (void)unused;
    if (!window || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
    /* The two strings are borrowed from parameters, but the v format hands over a new reference,
       hence the single unref at the end. */
    const gchar *space = NULL, *key = NULL;
    GVariant *value = NULL;
    g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
    /* The event carries 1 for dark and 0 for light. Only scheme 2 counts as light, so a desktop
       without a preference is reported as dark. */
    if (g_strcmp0(space, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0)
        window_spec->window_event(window_spec->user, OSTREL_GUI_WINDOW_THEME, color_scheme_of(value) != 2, 0);
    g_variant_unref(value);
}

/* The portal's change signal for the window's lifetime (the window is never destroyed). */
static void watch_system_theme(void) {
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, NULL);
    if (!bus) return;
    g_dbus_connection_signal_subscribe(bus, PORTAL_NAME, PORTAL_SETTINGS, "SettingChanged", PORTAL_PATH,
                                       "org.freedesktop.appearance", G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, NULL,
                                       NULL);
    g_object_unref(bus);
}

/* Carries no numbers; the new factor can be read through module_window_geometry. */
static void on_scale(GObject *object, GParamSpec *param, gpointer unused) {
    (void)object;
    (void)param;
    (void)unused;
    window_spec->window_event(window_spec->user, OSTREL_GUI_WINDOW_SCALE, 0, 0);
}

/* Declared early because set_icon needs it; the body stands with the other image functions. */
static GdkPixbuf *decode_bytes(const unsigned char *bytes, size_t size, GError **failure);

/* The program has decoded the image already and told of a failure. */
static void set_icon(GtkWindow *target, const unsigned char *png, size_t size) {
    if (!png || size == 0) return;
    GdkPixbuf *icon = decode_bytes(png, size, NULL);
    if (!icon) return;
    gtk_window_set_icon(target, icon);
    g_object_unref(icon);
}

#ifdef OSTREL_GUI_AUTOMATION
/* WebDriver's new session asks for a browsing context: the settings webview is the only one. */
static WebKitWebView *automated_view(WebKitAutomationSession *session, gpointer unused) {
    (void)session;
    (void)unused;
    return webview;
}

static void automation_started(WebKitWebContext *context, WebKitAutomationSession *session, gpointer unused) {
    (void)context;
    (void)unused;
    g_signal_connect(session, "create-web-view", G_CALLBACK(automated_view), NULL);
}
#endif

/* Builds the view from the outside in: data manager, context with the app's scheme, content
   manager with scripts and message handler, then the view. Context and content manager are passed
   as construction properties, so both must be complete objects before the view exists. */
static WebKitWebView *build_webview(const ostrel_gui_window_spec *spec) {
    WebKitWebsiteDataManager *data =
        webkit_website_data_manager_new("base-data-directory", spec->data_dir, "base-cache-directory", spec->data_dir,
                                        NULL);
    WebKitWebContext *context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    /* WebKit takes this property only at construction, so it is settled before the view is made. */
    gboolean automated = FALSE;
#ifdef OSTREL_GUI_AUTOMATION
    if (spec->automation) {
        automated = TRUE;
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(automation_started), NULL);
    }
#endif
    /* Registered before any page is loaded, because the start page may itself use this scheme. */
    webkit_web_context_register_uri_scheme(context, spec->scheme, answer_scheme, NULL, NULL);
    WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, spec->scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, spec->scheme);

    WebKitUserContentManager *content = webkit_user_content_manager_new();
    /* The list ends with NULL and may itself be NULL. Each script runs in the top frame only,
       before the page's own scripts. */
    for (const char *const *script = spec->user_scripts; script && *script; ++script) {
        WebKitUserScript *user_script =
            webkit_user_script_new(*script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
        webkit_user_content_manager_add_script(content, user_script);
        webkit_user_script_unref(user_script);
    }
    /* The handler is connected before the name is registered, so no message can arrive without a
       receiver. */
    g_signal_connect(content, "script-message-received::ipc", G_CALLBACK(take_ipc_message), NULL);
    webkit_user_content_manager_register_script_message_handler(content, "ipc");

    GtkWidget *view = g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                   "is-controlled-by-automation", automated, NULL);
    /* The view holds its own references to both, so the local ones can go. */
    g_object_unref(context);
    g_object_unref(content);
    const GdkRGBA background = {15 / 255.0, 17 / 255.0, 21 / 255.0, 1.0};
    /* Shown until the page paints its own background, which avoids a white flash on opening. */
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), NULL);
    return WEBKIT_WEB_VIEW(view);
}

/* Builds the window without showing it; module_window_present does that. Returns 2 when only the
   webview failed and 1 for the other errors, so the caller can tell them apart. */
static int module_window_open(const ostrel_gui_window_spec *spec, char *error, size_t error_size) {
    if (window) {
        copy_error(error, error_size, "the settings window is open already");
        return 1;
    }
    /* The signal handlers read this pointer for the whole life of the window, so the caller must
       keep spec alive that long. */
    window_spec = spec;
    GtkWidget *built = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!built) {
        copy_error(error, error_size, "the toolkit made no window");
        return 1;
    }
    gtk_window_set_title(GTK_WINDOW(built), spec->title);
    gtk_window_set_default_size(GTK_WINDOW(built), spec->width, spec->height);
    GdkGeometry minimum = {0};
    minimum.min_width = spec->min_width;
    minimum.min_height = spec->min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(built), NULL, &minimum, GDK_HINT_MIN_SIZE);
    if (spec->has_position) gtk_window_move(GTK_WINDOW(built), spec->x, spec->y);
    set_icon(GTK_WINDOW(built), spec->icon_png, spec->icon_png_size);
    WebKitWebView *view = build_webview(spec);
    if (!view) {
        gtk_widget_destroy(built);
        copy_error(error, error_size, "the webview could not be made");
        return 2;
    }
    /* The container takes over the view's floating reference; from here on the window owns the
       view. */
    gtk_container_add(GTK_CONTAINER(built), GTK_WIDGET(view));
    g_signal_connect(built, "delete-event", G_CALLBACK(on_delete), NULL);
    g_signal_connect(built, "size-allocate", G_CALLBACK(on_size_allocate), NULL);
    g_signal_connect(built, "focus-in-event", G_CALLBACK(on_focus), NULL);
    g_signal_connect(built, "focus-out-event", G_CALLBACK(on_focus), NULL);
    g_signal_connect(built, "notify::scale-factor", G_CALLBACK(on_scale), NULL);
    if (spec->maximized) gtk_window_maximize(GTK_WINDOW(built));
    /* Set only after everything has been built, so a failed attempt leaves both NULL and another
       open can be tried. */
    window = built;
    webview = view;
    watch_system_theme();
    /* Comes last, since loading calls back into answer_scheme and decide_policy, and
       take_ipc_message reads webview. */
    webkit_web_view_load_uri(view, spec->start_uri);
    return 0;
}

/* Shows the window for the first time or brings a hidden one back, then puts the keyboard into the
   page. */
static void module_window_present(void) {
    if (!window) return;
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    gtk_widget_grab_focus(GTK_WIDGET(webview));
}

static void module_window_hide(void) {
    if (window) gtk_widget_hide(window);
}

static int module_window_focus_webview(char *error, size_t error_size) {
    if (!webview) {
        copy_error(error, error_size, "no webview");
        return 1;
    }
    gtk_widget_grab_focus(GTK_WIDGET(webview));
    /* This asks whether the view is the focus widget of its window; it does not require the window
       itself to be the active one. */
    if (!gtk_widget_is_focus(GTK_WIDGET(webview))) {
        copy_error(error, error_size, "the webview did not take the keyboard focus");
        return 1;
    }
    return 0;
}

/* Lets the window manager move the window, for a page that draws its own title bar. It starts from
   the pointer's present root position and acts as if button 1 were held. */
static int module_window_drag(char *error, size_t error_size) {
    if (!window || !gtk_widget_get_visible(window)) {
        copy_error(error, error_size, "the window is not shown");
        return 1;
    }
    GdkSeat *seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
    GdkDevice *pointer = seat ? gdk_seat_get_pointer(seat) : NULL;
    if (!pointer) {
        copy_error(error, error_size, "no pointer");
        return 1;
    }
    int x = 0, y = 0;
    gdk_device_get_position(pointer, NULL, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window), 1, x, y, GDK_CURRENT_TIME);
    return 0;
}

static void module_window_toggle_maximize(void) {
    if (!window) return;
    if (gtk_window_is_maximized(GTK_WINDOW(window)))
        gtk_window_unmaximize(GTK_WINDOW(window));
    else
        gtk_window_maximize(GTK_WINDOW(window));
}

static void module_window_set_dark(int dark) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, NULL);
}

/* Returns whether the position is known, not whether the call succeeded. Without a window it
   returns 0 and leaves all outputs untouched, so the caller must set them beforehand. */
static int module_window_geometry(int *x, int *y, int *width, int *height, int *scale, int *maximized) {
    if (!window) return 0;
    GdkWindow *native = gtk_widget_get_window(window);
    /* Wayland does not tell a window where it is. */
    int has_position = 0;
    *x = *y = 0;
    /* A window that has not been realised yet has no native window, so its position is also
       reported as unknown, with x and y at 0. */
    if (native && GDK_IS_X11_DISPLAY(gdk_window_get_display(native))) {
        gdk_window_get_root_origin(native, x, y);
        has_position = 1;
    }
    /* Sizes come in logical units and are multiplied below: 800 by 600 at scale 2 becomes 1600 by
       1200, and the position is scaled likewise. */
    gtk_window_get_size(GTK_WINDOW(window), width, height);
    *scale = gtk_widget_get_scale_factor(window);
    *width *= *scale;
    *height *= *scale;
    *x *= *scale;
    *y *= *scale;
    *maximized = gtk_window_is_maximized(GTK_WINDOW(window)) ? 1 : 0;
    return has_position;
}

/* Runs without waiting: no callback is given, so the script's result and its errors are dropped. */
static void module_window_eval(const char *script) {
    if (webview) webkit_web_view_evaluate_javascript(webview, script, -1, NULL, NULL, NULL, NULL, NULL);
}

/* Writes x, y, width and height for at most max monitors, so areas needs room for 4 * max ints.
   The return value is the full count and may exceed max: with three monitors and max 2, eight ints
   are written and 3 is returned. */
static int module_monitors(int *areas, int max) {
    GdkDisplay *display = gdk_display_get_default();
    const int count = display ? gdk_display_get_n_monitors(display) : 0;
    for (int i = 0; i < count && i < max; ++i) {
        GdkRectangle area;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
        areas[4 * i] = area.x;
        areas[4 * i + 1] = area.y;
        areas[4 * i + 2] = area.width;
        areas[4 * i + 3] = area.height;
    }
    return count;
}

/* ---- images ---- */

/* One image file's bytes through the loader; NULL (with the loader's words when it has any)
 * when they do not decode. */
static GdkPixbuf *decode_bytes(const unsigned char *bytes, size_t size, GError **failure) {
    GdkPixbufLoader *loader = gdk_pixbuf_loader_new();
    /* A GError may be filled only once, so the close below gets failure only if the write left it
       unset. */
    const gboolean written = gdk_pixbuf_loader_write(loader, bytes, size, failure);
    /* Closed in every case: a loader dropped open complains. */
    const gboolean closed = gdk_pixbuf_loader_close(loader, written ? failure : NULL);
    GdkPixbuf *decoded = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : NULL;
    /* The loader owns its pixbuf; the extra reference keeps it alive after the loader is released. */
    if (decoded) g_object_ref(decoded);
    g_object_unref(loader);
    return decoded;
}

/* The largest frame an ICO holds; gdk-pixbuf's ICO loader picks one entry by its own rule. */
static GdkPixbuf *largest_ico_entry(const unsigned char *bytes, size_t size) {
    /* An ICO starts with the bytes 0 0 1 0, followed by the number of entries as two bytes, low
       byte first. Anything else returns NULL, and the caller decodes the bytes as an ordinary
       image. */
    if (size < 6 || bytes[0] != 0 || bytes[1] != 0 || bytes[2] != 1 || bytes[3] != 0) return NULL;
    const size_t count = (size_t)bytes[4] | ((size_t)bytes[5] << 8);
    GdkPixbuf *best = NULL;
    /* Stops at the last entry that lies wholly within the data: a 38-byte file claiming three
       entries has room for (38 - 6) / 16 = 2. */
    for (size_t i = 0; i < count && 6 + (i + 1) * 16 <= size; ++i) {
        const unsigned char *entry = bytes + 6 + i * 16;
        const size_t length = entry[8] | (entry[9] << 8) | (entry[10] << 16) | ((size_t)entry[11] << 24);
        const size_t offset = entry[12] | (entry[13] << 8) | (entry[14] << 16) | ((size_t)entry[15] << 24);
        /* Tested in this order so that size - offset cannot wrap below zero; adding offset and
           length could overflow where size_t is 32 bits. */
        if (offset > size || length > size - offset) continue;
        /* Only a frame that decodes on its own counts, such as one stored as PNG; the others are
           passed over. */
        GdkPixbuf *frame = decode_bytes(bytes + offset, length, NULL);
        if (!frame) continue;
        /* Compares areas, not the sizes in the entry: 48 by 48 (2304) beats 32 by 32 (1024). On a
           tie the earlier frame stays. */
        if (!best || gdk_pixbuf_get_width(frame) * gdk_pixbuf_get_height(frame) >
                         gdk_pixbuf_get_width(best) * gdk_pixbuf_get_height(best)) {
            if (best) g_object_unref(best);
            best = frame;
        } else {
            g_object_unref(frame);
        }
    }
    return best;
}

/* Turns image bytes into tightly packed RGBA. Without a usable ICO frame the whole input goes
   through the loader, which also covers an ICO whose frames do not decode singly. On success the
   caller owns out->pixels and gives it back through module_release. */
static int module_image_decode(const unsigned char *bytes, size_t size, ostrel_gui_image *out, char *error,
                               size_t error_size) {
    GdkPixbuf *decoded = largest_ico_entry(bytes, size);
    if (!decoded) {
        GError *failure = NULL;
        decoded = decode_bytes(bytes, size, &failure);
        if (!decoded) {
            if (failed_with(failure, "no image", error, error_size)) return 1;
            copy_error(error, error_size, "no image");
            return 1;
        }
        if (failure) g_error_free(failure);
    }
    /* Either branch gives a new reference, so decoded can be released at once and rgba is always
       four bytes per pixel. */
    GdkPixbuf *rgba = gdk_pixbuf_get_has_alpha(decoded) ? g_object_ref(decoded) : gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
    g_object_unref(decoded);
    const int width = gdk_pixbuf_get_width(rgba), height = gdk_pixbuf_get_height(rgba);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar *source = gdk_pixbuf_read_pixels(rgba);
    out->width = (uint32_t)width;
    out->height = (uint32_t)height;
    out->pixels = g_malloc((gsize)width * (gsize)height * 4);
    /* Copied row by row because a pixbuf may pad its rows. In a 16 by 16 image, row 3 lands at
       byte 3 * 16 * 4 = 192, whatever the stride of the source. */
    for (int y = 0; y < height; ++y) memcpy(out->pixels + (size_t)y * width * 4, source + (size_t)y * stride, (size_t)width * 4);
    g_object_unref(rgba);
    return 0;
}

/* The pixbuf only borrows image->pixels, which must be packed RGBA with rows of width * 4 bytes
   and stay valid during the call. The PNG bytes in out belong to the caller until module_release. */
static int module_image_encode_png(const ostrel_gui_image *image, ostrel_gui_bytes *out, char *error,
                                   size_t error_size) {
    GdkPixbuf *pixbuf = gdk_pixbuf_new_from_data(image->pixels, GDK_COLORSPACE_RGB, TRUE, 8, (int)image->width,
                                                 (int)image->height, (int)image->width * 4, NULL, NULL);
    if (!pixbuf) {
        copy_error(error, error_size, "the image has no valid size");
        return 1;
    }
    GError *failure = NULL;
    gchar *data = NULL;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pixbuf, &data, &size, "png", &failure, NULL);
    g_object_unref(pixbuf);
    if (failed_with(failure, "png encoding failed", error, error_size)) return 1;
    out->data = (unsigned char *)data;
    out->size = size;
    return 0;
}

/* Frees the buffers handed out by the two image functions; both come from GLib's allocator, so
   they must not go to another one. */
static void module_release(void *data) { g_free(data); }

/* ---- the status icon ---- */

static const ostrel_gui_tray_spec *tray_spec;
/* NULL until module_tray_create succeeds. The menu is built first, by the append functions. */
static AppIndicator *indicator;
static GtkWidget *tray_menu;
/* The menu items by the program's id (GUINT_TO_POINTER keys). */
static GHashTable *tray_items;

/* Items can exist before module_tray_create has set tray_spec; until then an activation is
   ignored. */
static void on_tray_item(GtkMenuItem *item, gpointer id) {
    (void)item;
    if (tray_spec) tray_spec->menu_clicked(tray_spec->user, GPOINTER_TO_UINT(id));
}

/* Writes the error itself when the id is unknown or no menu exists, so callers only return 1. The
   item is borrowed from the menu. */
static GtkWidget *tray_item(uint32_t id, char *error, size_t error_size) {
    GtkWidget *item = tray_items ? g_hash_table_lookup(tray_items, GUINT_TO_POINTER(id)) : NULL;
    if (!item) copy_error(error, error_size, "no such menu item");
    return item;
}

/* The first call creates the menu and the id table, so items must be appended before
   module_tray_create. Ids must be unique, as the table is how later calls find an item. */
static int module_tray_append_item(uint32_t id, const char *label, int enabled, int check, int checked, char *error,
                                   size_t error_size) {
    if (!tray_menu) {
        tray_menu = gtk_menu_new();
        /* Turns the menu's floating reference into one that this module owns, since no indicator
           holds the menu yet. */
        g_object_ref_sink(tray_menu);
        tray_items = g_hash_table_new(g_direct_hash, g_direct_equal);
    }
    if (g_hash_table_contains(tray_items, GUINT_TO_POINTER(id))) {
        copy_error(error, error_size, "the menu has that item already");
        return 1;
    }
    GtkWidget *item = check ? gtk_check_menu_item_new_with_label(label) : gtk_menu_item_new_with_label(label);
    /* Set before the activate handler is connected, so the initial check mark is not reported as a
       click. */
    if (check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked != 0);
    gtk_widget_set_sensitive(item, enabled != 0);
    g_signal_connect(item, "activate", G_CALLBACK(on_tray_item), GUINT_TO_POINTER(id));
    gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu), item);
    gtk_widget_show(item);
    g_hash_table_insert(tray_items, GUINT_TO_POINTER(id), item);
    return 0;
}

/* Separators get no id, so they cannot be changed later. */
static int module_tray_append_separator(char *error, size_t error_size) {
    if (!tray_menu) {
        copy_error(error, error_size, "a separator cannot start the menu");
        return 1;
    }
    GtkWidget *separator = gtk_separator_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu), separator);
    gtk_widget_show(separator);
    return 0;
}

static int module_tray_create(const ostrel_gui_tray_spec *spec, char *error, size_t error_size) {
    if (indicator) {
        copy_error(error, error_size, "the status icon exists already");
        return 1;
    }
    if (!tray_menu) {
        copy_error(error, error_size, "the status icon has no menu");
        return 1;
    }
    /* Kept for the menu handler, so spec must stay alive as long as the items can be clicked. */
    tray_spec = spec;
    indicator = app_indicator_new(spec->id, spec->icon_path, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) {
        copy_error(error, error_size, "the status icon could not be made");
        return 1;
    }
    app_indicator_set_title(indicator, spec->title);
    app_indicator_set_menu(indicator, GTK_MENU(tray_menu));
    /* An id that matches no item gives NULL and leaves the icon without a secondary action. */
    GtkWidget *secondary = g_hash_table_lookup(tray_items, GUINT_TO_POINTER(spec->secondary_item));
    if (secondary) app_indicator_set_secondary_activate_target(indicator, secondary);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return 0;
}

static int module_tray_set_label(uint32_t id, const char *label, char *error, size_t error_size) {
    GtkWidget *item = tray_item(id, error, error_size);
    if (!item) return 1;
    gtk_menu_item_set_label(GTK_MENU_ITEM(item), label);
    return 0;
}

static int module_tray_set_enabled(uint32_t id, int enabled, char *error, size_t error_size) {
    GtkWidget *item = tray_item(id, error, error_size);
    if (!item) return 1;
    gtk_widget_set_sensitive(item, enabled != 0);
    return 0;
}

/* Changing the mark makes GTK emit activate, the same signal as a click, so on_tray_item is
   blocked meanwhile. The block matches function and data, so the id must be wrapped just as it was
   when connected. */
static int module_tray_set_checked(uint32_t id, int checked, char *error, size_t error_size) {
    GtkWidget *item = tray_item(id, error, error_size);
    if (!item) return 1;
    if (!GTK_IS_CHECK_MENU_ITEM(item)) {
        copy_error(error, error_size, "the item has no check mark");
        return 1;
    }
    /* Showing the state is not a click. */
    g_signal_handlers_block_by_func(item, G_CALLBACK(on_tray_item), GUINT_TO_POINTER(id));
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked != 0);
    g_signal_handlers_unblock_by_func(item, G_CALLBACK(on_tray_item), GUINT_TO_POINTER(id));
    return 0;
}

static int module_tray_set_title(const char *title, char *error, size_t error_size) {
    if (!indicator) {
        copy_error(error, error_size, "no status icon");
        return 1;
    }
    app_indicator_set_title(indicator, title);
    return 0;
}

static int module_tray_set_icon(const char *icon_path, char *error, size_t error_size) {
    if (!indicator) {
        copy_error(error, error_size, "no status icon");
        return 1;
    }
    app_indicator_set_icon_full(indicator, icon_path, "");
    return 0;
}

/* Filled by position: the entries must stay in the order of the members of ostrel_gui_module, and
   a new function needs the same place in both. */
static const ostrel_gui_module table = {
    OSTREL_GUI_MODULE_BUILD_VERSION, module_initialise, module_run, module_quit, module_wake, module_start_timer,
    module_open_path, module_reveal, module_notify, module_window_open, module_window_present, module_window_hide,
    module_window_focus_webview, module_window_set_dark, module_window_geometry, module_window_eval, module_monitors,
    module_system_theme, module_window_drag, module_window_toggle_maximize,
    module_image_decode, module_image_encode_png, module_release, module_tray_append_item,
    module_tray_append_separator, module_tray_create, module_tray_set_label, module_tray_set_enabled,
    module_tray_set_checked, module_tray_set_title, module_tray_set_icon,
};

/* The module's single exported function. The table is static and constant, so the returned pointer
   stays valid while the module is loaded and is not to be freed. */
EXPORTED const ostrel_gui_module *ostrel_gui_module_entry(void) { return &table; }
