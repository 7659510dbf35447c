// The command dispatcher: runs the command of a checked command line and returns its exit
// code. The command word is compared exactly; no word runs `run`; a word without a command
// (`dev-web` among them) is an unknown command: WARN "unknown command: {word}", the help text
// on standard error, exit 64.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "cli/grammar.hpp"
#include "context.hpp"

namespace ostrel::cli {

std::uint8_t dispatch(std::optional<std::string_view> command, Args args, std::shared_ptr<context::OstrelContext> app);

// The default command: a fresh gateway token envelope {"token","ttl","headers"} from the
// credential chain, under a new random session id, as one compact line on standard output
// (0). A configuration that does not load is a WARN and 1; a chain failure is WARN with its
// credential_failure message and code; an envelope that cannot be written is 2, silently.
std::uint8_t run(context::OstrelContext& app);

// The GUI entry with the single-instance rules; GUI mode and the `gui` command both come here.
std::uint8_t enter_gui(std::shared_ptr<context::OstrelContext> app);

// A command this build does not have: WARN "{command}: not available in this build", exit 70.
std::uint8_t not_available(std::string_view command);

}  // namespace ostrel::cli
