#include "gui/toolkit/alert.hpp"

#include <gtk/gtk.h>

#include "json/try.hpp"
#include "platform/console.hpp"
#include "shared_library.hpp"

namespace ostrel::gui::toolkit {

namespace {

#define OSTREL_GTK_ALERT_FUNCTIONS(X) \
    X(gtk_disable_setlocale)          \
    X(gtk_init_check)                 \
    X(gdk_display_get_default)        \
    X(gtk_message_dialog_new)         \
    X(gtk_window_set_title)           \
    X(gtk_dialog_run)                 \
    X(gtk_widget_destroy)             \
    X(gtk_events_pending)             \
    X(gtk_main_iteration)

OSTREL_SHARED_LIBRARY_TABLE(OSTREL_GTK_ALERT_FUNCTIONS)

// GTK keeps threads and type registrations that would outlive an unload: kept for good.
const Functions* gtk_alert_functions() {
    static const shared_library::Resident<Functions> library("libgtk-3.so.0", fill);
    return library.table();
}

}  // namespace

std::expected<void, std::string> GtkAlertDialog::show(std::string_view title, std::string_view message) {
    user_alert::StderrDialog fallback;
    if (!platform::display_present(env_)) return fallback.show(title, message);
    const auto* gtk = gtk_alert_functions();
    if (!gtk) return fallback.show(title, message);
    // The GUI may have initialised GTK already; otherwise the process keeps the C locale.
    if (!gtk->gdk_display_get_default()) {
        gtk->gtk_disable_setlocale();
        if (!gtk->gtk_init_check(nullptr, nullptr)) return fallback.show(title, message);
    }
    const std::string text(message);
    const std::string caption(title);
    GtkWidget* dialog =
        gtk->gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk->gtk_window_set_title(reinterpret_cast<GtkWindow*>(dialog), caption.c_str());
    gtk->gtk_dialog_run(reinterpret_cast<GtkDialog*>(dialog));
    gtk->gtk_widget_destroy(dialog);
    // Lets the display take the window down before the caller goes on.
    while (gtk->gtk_events_pending()) gtk->gtk_main_iteration();
    return {};
}

}  // namespace ostrel::gui::toolkit
