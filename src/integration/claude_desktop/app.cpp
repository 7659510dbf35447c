#include "integration/claude_desktop/app.hpp"

namespace ostrel::integration::claude_desktop {

app_launch::AppDescriptor app_descriptor(const platform::Environment& env) {
    app_launch::AppDescriptor descriptor{"Claude", "Claude", {}, "claude"};
    if (const auto local = env.get("LOCALAPPDATA")) {
        const std::filesystem::path base(*local);
        descriptor.executable_candidates = {base / "Microsoft" / "WindowsApps" / "Claude.exe",
                                            base / "AnthropicClaude" / "Claude.exe"};
    }
    return descriptor;
}

InstalledState app_installed(const AppLookup& lookup) {
    return app_launch::app_installed_state(lookup, app_descriptor(lookup.env()));
}

}  // namespace ostrel::integration::claude_desktop
