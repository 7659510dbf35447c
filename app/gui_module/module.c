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

static const ostrel_gui_module table = {
    OSTREL_GUI_MODULE_BUILD_VERSION, module_initialise, module_run, module_quit, module_wake, module_start_timer,
};

EXPORTED const ostrel_gui_module *ostrel_gui_module_entry(void) { return &table; }
