#include "proxy/mcp_probe.hpp"

#include "models/enum_text.hpp"

namespace ostrel::proxy::mcp_probe {

std::string_view text(McpAuthState state) { return models::detail::enum_text(state, kMcpAuthStateTexts); }

}  // namespace ostrel::proxy::mcp_probe
