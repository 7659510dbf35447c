// The Claude Desktop managed-policy configuration an administrator distributes with a
// device-management tool: a registry export (Windows), a configuration profile (macOS), or the
// machine policy file `install --apply` writes as root (Linux, this build's platform). `install`
// prints it when it does not apply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "brand.hpp"
#include "install/outcome.hpp"

namespace ostrel::install::apply {

// The program's own managed-preference domain on macOS: this prefix, a full stop, the short slug.
inline constexpr std::string_view kManagedDomainPrefix = "example.nimbrel";

// The text of `platform`, every line ending in a line feed. `url` (the proxy's base URL) fills
// the macOS text; none stands for the brand's default gateway. The Linux text names the machine
// policy folder of this process's environment. None for Platform::None.
std::string mdm_template(Platform platform, const std::optional<std::string>& url,
                         const brand::Brand& brand = brand::current());

}  // namespace ostrel::install::apply
