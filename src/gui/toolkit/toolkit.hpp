// The desktop toolkit as the GUI code sees it: GTK's main loop inside the GUI module, or a
// test's fake. Every call but `wake` is made on the thread that called `initialise`, where the
// callbacks arrive too.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace ostrel::gui::toolkit {

struct Callbacks {
    // After one or more wakes; wakes may merge, none is lost.
    std::function<void()> woken;
    // Once a second after `start_timer`.
    std::function<void()> timer;
};

class Toolkit {
public:
    virtual ~Toolkit() = default;
    // Initialises the toolkit in the C locale; without a display the error is the toolkit's own
    // words, e.g. "Cannot open display: ".
    virtual std::expected<void, std::string> initialise(Callbacks callbacks) = 0;
    // Runs the loop until `quit` is called from one of its callbacks.
    virtual void run() = 0;
    virtual void quit() = 0;
    // Asks for a `woken` callback; callable from any thread.
    virtual void wake() = 0;
    virtual void start_timer() = 0;

    // The desktop: the system's default handler for a file or folder, the file manager showing
    // one file, a plain-text notification. Each fails with the desktop's own words.
    virtual std::expected<void, std::string> open_path(const std::string& path) = 0;
    virtual std::expected<void, std::string> reveal(const std::string& path) = 0;
    virtual std::expected<void, std::string> notify(const std::string& title, const std::string& body) = 0;
};

}  // namespace ostrel::gui::toolkit
