/* The plain C interface between the program and its GUI module, the shared object that links
 * the desktop toolkit and is carried inside the executable. Only C types cross it: the
 * optimised executable carries its own C++ runtime while the toolkit libraries bring the
 * shared one.
 *
 * The module exports one function, OSTREL_GUI_MODULE_ENTRY, returning its table of functions;
 * the program checks `version` before calling anything else in it. Every function but `wake`
 * is called on the thread that called `initialise`, which becomes the loop's thread; the
 * callbacks arrive on that thread too. */
#ifndef OSTREL_GUI_TOOLKIT_ABI_H
#define OSTREL_GUI_TOOLKIT_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OSTREL_GUI_MODULE_VERSION 5u
#define OSTREL_GUI_MODULE_ENTRY "ostrel_gui_module_entry"

/* What the program gives the module; `user` is passed back to every callback. */
typedef struct ostrel_gui_callbacks {
    void *user;
    /* After one or more calls of `wake`: wakes may merge, but none made before this call
     * started goes unanswered. */
    void (*woken)(void *user);
    /* Once a second after `start_timer`. */
    void (*timer)(void *user);
    /* The application's name the desktop shows, e.g. on notifications. */
    const char *app_name;
} ostrel_gui_callbacks;

/* The program's answer to one request of the "nb" scheme; the module copies it before the
 * callback's caller returns. */
typedef struct ostrel_gui_scheme_response {
    int status;
    const char *content_type;
    const char *body;
    size_t size;
    /* Header names and values in turn, NULL-ended (may be NULL): what the page's fetch sees. */
    const char *const *headers;
} ostrel_gui_scheme_response;

enum ostrel_gui_window_event {
    OSTREL_GUI_WINDOW_RESIZED = 0,  /* a, b: the inner size in physical pixels */
    OSTREL_GUI_WINDOW_CLOSE = 1,    /* the window stays, hidden by the program */
    OSTREL_GUI_WINDOW_FOCUS = 2,    /* a: 1 focused, 0 focus lost */
    OSTREL_GUI_WINDOW_SCALE = 3,
    OSTREL_GUI_WINDOW_THEME = 4     /* a: 1 dark, 0 light (the desktop's setting changed) */
};

/* The settings window: what it shows and where its events go. */
typedef struct ostrel_gui_window_spec {
    void *user;
    const char *title;
    int width, height;                 /* inner size, logical pixels */
    int min_width, min_height;
    int has_position, x, y;            /* the outer frame's position when has_position */
    int maximized;
    const unsigned char *icon_png;     /* may be NULL */
    size_t icon_png_size;
    const char *start_uri;
    const char *scheme;                /* registered secure and CORS-enabled */
    const char *app_prefix;            /* IPC messages are taken only from pages under it */
    const char *data_dir;              /* the webview's own data (local storage) */
    const char *const *user_scripts;   /* NULL-ended, top frame, at document start, in order */
    void (*scheme_request)(void *user, const char *uri, ostrel_gui_scheme_response *response);
    void (*ipc_message)(void *user, const char *text);
    /* 1: the webview may go there; 0: refused, or `new_window` asked (never opened). */
    int (*navigation)(void *user, const char *uri, int new_window);
    void (*window_event)(void *user, int event, int a, int b);
    /* 1: WebKit automation may drive the webview (a module built for tests only; others
     * ignore it). */
    int automation;
    /* A message from a page outside `app_prefix`, not handed on. */
    void (*ipc_dropped)(void *user);
} ostrel_gui_window_spec;

/* An image as straight RGBA, rows top to bottom; `pixels` holds width * height * 4 bytes. */
typedef struct ostrel_gui_image {
    uint32_t width, height;
    unsigned char *pixels;
} ostrel_gui_image;

typedef struct ostrel_gui_bytes {
    unsigned char *data;
    size_t size;
} ostrel_gui_bytes;

/* The notification-area icon: a status item on the session bus with the menu built by
 * `tray_append_*`; `spec` must outlive the module. */
typedef struct ostrel_gui_tray_spec {
    void *user;
    const char *id;             /* the item's stable name on the bus */
    const char *title;          /* shown on hover */
    const char *icon_path;      /* a PNG file */
    uint32_t secondary_item;    /* the menu item a secondary activation (middle click) clicks */
    void (*menu_clicked)(void *user, uint32_t item);
} ostrel_gui_tray_spec;

typedef struct ostrel_gui_module {
    uint32_t version; /* OSTREL_GUI_MODULE_VERSION of the module's build */
    /* Keeps the C locale, then initialises the toolkit; `callbacks` must outlive the module.
     * 0 on success; otherwise nonzero with the toolkit's own words in `error` (always ended
     * with a NUL within `error_size` bytes). */
    int (*initialise)(const ostrel_gui_callbacks *callbacks, char *error, size_t error_size);
    /* Runs the main loop until `quit`. */
    void (*run)(void);
    /* Makes `run` return once the current callback is done. */
    void (*quit)(void);
    /* Asks for a `woken` callback; callable from any thread. */
    void (*wake)(void);
    /* Starts the repeating one-second timer. */
    void (*start_timer)(void);
    /* The desktop: 0 on success, else nonzero with the desktop's words in `error` as for
     * `initialise`. `open_path` hands a file or folder to its default handler; `reveal` asks
     * the file manager to show one file (else opens its folder); `notify` shows a plain-text
     * notification through the session bus. */
    int (*open_path)(const char *path, char *error, size_t error_size);
    int (*reveal)(const char *path, char *error, size_t error_size);
    int (*notify)(const char *title, const char *body, char *error, size_t error_size);
    /* The one settings window: built hidden; `spec` must outlive it. 0 on success, else the
     * words in `error`; the webview's failure (status 2) leaves no window behind. */
    int (*window_open)(const ostrel_gui_window_spec *spec, char *error, size_t error_size);
    void (*window_present)(void);  /* shown, focused, then its webview */
    void (*window_hide)(void);
    int (*window_focus_webview)(char *error, size_t error_size);
    void (*window_set_dark)(int dark);
    /* The outer position (0 when the system cannot tell), the inner size in physical pixels,
     * the scale factor and whether it is maximized. */
    int (*window_geometry)(int *x, int *y, int *width, int *height, int *scale, int *maximized);
    void (*window_eval)(const char *script);
    /* Up to `max` monitors' areas in logical pixels, x, y, width, height each (4 ints a
     * monitor, in `areas`); the number the display has. */
    int (*monitors)(int *areas, int max);
    /* The desktop's colour scheme (the portal's "org.freedesktop.appearance" "color-scheme"):
     * 1 dark, 2 light, 0 no preference or no portal. */
    int (*system_theme)(void);
    /* A move of the window with the pointer, from where the pointer is. */
    int (*window_drag)(char *error, size_t error_size);
    void (*window_toggle_maximize)(void);
    /* Images: `image_decode` takes a PNG, or the largest entry of an ICO; `image_encode_png`
     * the reverse. What they hand out is freed with `release`. 0 on success, else the words
     * in `error`. */
    int (*image_decode)(const unsigned char *bytes, size_t size, ostrel_gui_image *out, char *error,
                        size_t error_size);
    int (*image_encode_png)(const ostrel_gui_image *image, ostrel_gui_bytes *out, char *error, size_t error_size);
    void (*release)(void *data);
    /* The status icon's menu, item by item with the program's ids, before `tray_create`; a
     * check item is shown ticked when `checked`. Setting an item's state posts no click. */
    int (*tray_append_item)(uint32_t item, const char *label, int enabled, int check, int checked, char *error,
                            size_t error_size);
    int (*tray_append_separator)(char *error, size_t error_size);
    int (*tray_create)(const ostrel_gui_tray_spec *spec, char *error, size_t error_size);
    int (*tray_set_label)(uint32_t item, const char *label, char *error, size_t error_size);
    int (*tray_set_enabled)(uint32_t item, int enabled, char *error, size_t error_size);
    int (*tray_set_checked)(uint32_t item, int checked, char *error, size_t error_size);
    int (*tray_set_title)(const char *title, char *error, size_t error_size);
    int (*tray_set_icon)(const char *icon_path, char *error, size_t error_size);
} ostrel_gui_module;

typedef const ostrel_gui_module *(*ostrel_gui_module_entry_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
