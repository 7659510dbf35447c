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

#define OSTREL_GUI_MODULE_VERSION 2u
#define OSTREL_GUI_MODULE_ENTRY "ostrel_gui_module_entry"

/* What the program gives the module; `user` is passed back to every callback. */
typedef struct ostrel_gui_callbacks {
    void *user;
    /* After one or more calls of `wake`: wakes may merge, but none made before this call
     * started goes unanswered. */
    void (*woken)(void *user);
    /* Once a second after `start_timer`. */
    void (*timer)(void *user);
} ostrel_gui_callbacks;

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
} ostrel_gui_module;

typedef const ostrel_gui_module *(*ostrel_gui_module_entry_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
