// A service that failed to start while the application context was built: its label and the
// error's display text. The GUI shows them and the command line prints them.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::context {

// Start-up fault labels, in the order the build records them.
inline constexpr std::string_view kFaultLogFile = "log file";
inline constexpr std::string_view kFaultActivityLog = "activity log";
inline constexpr std::string_view kFaultMcpRegistryCache = "mcp registry cache";
inline constexpr std::string_view kFaultInstallIdentity = "install identity";
// Recorded by the local proxy's serve and attach steps.
inline constexpr std::string_view kFaultConfig = "config";
inline constexpr std::string_view kFaultLoopbackSecret = "loopback secret";
inline constexpr std::string_view kFaultProxyPortFile = "proxy port file";
inline constexpr std::string_view kFaultProxyPort = "proxy port";

struct StartupFault {
    std::string_view label;
    std::string detail;

    friend bool operator==(const StartupFault&, const StartupFault&) = default;
};

}  // namespace ostrel::context
