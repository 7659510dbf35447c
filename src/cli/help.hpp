// The texts the command line prints without running a command: the help text and the
// version line. Both are filled from the brand record in force.
#pragma once

#include <string>

#include "brand.hpp"

namespace ostrel::cli {

// The form of a personal access token as the gateway issues it: the token prefix and "...".
std::string pat_hint();

// The usage text, ending with one newline. Its layout is fixed: the description column does
// not move, whatever the length of the brand's names.
std::string help_text(const brand::Brand& brand = brand::current());

// "{app_slug} {version} ({short_sha}, {build_date})" and a newline.
std::string version_line(const brand::Brand& brand = brand::current());

}  // namespace ostrel::cli
