// Paths of what the build made: the test programs sit in <build>/tests/, the executable in
// <build>/app/ostrel. Found from the running test program rather than compiled in, so no object
// file carries the build folder's path and a clone in another folder reuses the compiler cache.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::testing {

// <build>/<relative>, e.g. build_path("tests/test-gateway").
std::string build_path(std::string_view relative);

// The program under test, <build>/app/ostrel.
inline std::string executable() { return build_path("app/ostrel"); }

}  // namespace ostrel::testing
