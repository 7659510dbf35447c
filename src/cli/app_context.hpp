// The application context as the command line holds it: built once per process after the
// grammar check (attach-only unless the process may own the local proxy), owned by the
// dispatcher, and handed on to the GUI.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace ostrel::cli {

class AppContext {
public:
    virtual ~AppContext() = default;
};

// Builds the context; the error's text is shown after "runtime init failed: ".
using BuildContext = std::function<std::expected<std::unique_ptr<AppContext>, std::string>(bool attach_only)>;

// The program's context builder.
std::expected<std::unique_ptr<AppContext>, std::string> build_context(bool attach_only);

}  // namespace ostrel::cli
