// How Claude Desktop is found on this machine: its app descriptor for the installed-app lookup.
#pragma once

#include "integration/app_launch/lookup.hpp"
#include "platform/environment.hpp"

namespace ostrel::integration::claude_desktop {

// Display and menu name "Claude", process name "claude"; the executable candidates
// "Microsoft/WindowsApps/Claude.exe" and "AnthropicClaude/Claude.exe" below LOCALAPPDATA when it
// is set, none otherwise.
app_launch::AppDescriptor app_descriptor(const platform::Environment& env = {});

// The installed-app lookup asked with that descriptor.
InstalledState app_installed(const AppLookup& lookup);

}  // namespace ostrel::integration::claude_desktop
