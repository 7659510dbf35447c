// The hook entries a managed plugin's hook file is built from, and the local proxy's hook URLs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "integration/claude_code_cli/bundle.hpp"

namespace ostrel::sync::apply::loopback {

namespace bundle = integration::claude_code_cli::bundle;

// {matcher "*", hooks [entry]}
bundle::HookMatcher wildcard_matcher(bundle::HookEntry entry);

// A command entry with that event.
bundle::HookEntry command_hook(std::string command, std::string event, std::optional<bool> async,
                               std::optional<std::uint32_t> timeout);

// "{base}/api/public/hooks/govern?plugin_id={id}" and ".../track?plugin_id={id}", the id
// percent-encoded (every byte but A-Z a-z 0-9 "-" "." "_" "~"), so an id holding "&", "#",
// "=" or "%" still names itself.
std::string governance_url(std::string_view base, std::string_view plugin_id);
std::string tracking_url(std::string_view base, std::string_view plugin_id);

}  // namespace ostrel::sync::apply::loopback
