// The GUI module: the shared object that links the toolkit, carried as bytes inside the
// executable (registered by its entry unit; test programs carry none) and loaded at GUI start.
//
// It is loaded only from those bytes, never through the loader's search path, LD_LIBRARY_PATH
// or a file another account could replace: written to an anonymous memory file and opened as
// "/proc/self/fd/<n>"; where memory files are refused, written to a file created exclusively
// (mode 0500, not following links) in the private runtime folder, opened and removed at once.
// The library stays loaded for the process's life. Every failure reads
// "cannot load the GUI module: <cause>".
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>

#include "gui/toolkit/abi.h"
#include "gui/toolkit/toolkit.hpp"
#include "platform/environment.hpp"

namespace ostrel::gui::toolkit {

// The module's bytes for `load`; called once by the executable's entry unit before the program
// starts. The bytes must live as long as the process.
void register_module(std::span<const unsigned char> bytes);
// What was registered; empty when nothing was.
std::span<const unsigned char> registered_module();

struct LoadOptions {
    // The seam for the fallback: false loads through the runtime-folder file as when the
    // system refuses memory files.
    bool memory_file = true;
    // Where the private runtime folder is found.
    platform::Environment env;
};

// Loads `bytes` as the GUI module and returns the toolkit over its table, after checking that
// the module speaks this build's interface version.
std::expected<std::unique_ptr<Toolkit>, std::string> load(std::span<const unsigned char> bytes,
                                                          const LoadOptions& options = {});

}  // namespace ostrel::gui::toolkit
