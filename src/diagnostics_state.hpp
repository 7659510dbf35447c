// The process and policy state block of the diagnostics: under which rights and user the
// program runs, what the managed-policy keys of Claude and of the program hold in both hives,
// and the web view runtime's version, without giving away a secret.
//
//   process: default token (no UAC split); sid S-1-22-1-1000
//   /etc/xdg/<short slug>/policy/SOFTWARE/Policies/Claude:
//     security: O:S-1-22-1-0 mode 0755
//     last write: 2026-03-01T09:30:00+00:00 (2 values)
//     inferenceProvider = gateway
//     inferenceGatewayApiKey = <40 chars, sha256 0a1b2c3d>
//   <empty line>
//   /etc/xdg/<short slug>/policy/SOFTWARE/Policies/<short slug>:
//     <absent>
//   ... (the same two keys in the user policy folder; each header is the key's folder)
//   webview2 runtime: 2.44.3
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/store/store.hpp"

namespace ostrel::diagnostics_state {

// True when the name, in ASCII lower case, contains "secret", "credential", "auth", "pat",
// "token", "password", "key", "pubkey" or "session" (so Compatibility and Monkey are too).
bool is_secret_like_key(std::string_view name);

namespace registry {

// The block for this process, the brand's policy layout and the installed runtime. Never
// fails: every failure becomes a line ("<...>" with the error's text).
std::string render();

// The block for the given policy layout and runtime version (none shows "<absent>").
std::string render(const config::store::StoreLayout& layout, const std::optional<std::string>& runtime_version);

// "process: {elevation}; sid {SID}", or "process: <{error}>" when the rights cannot be read.
std::string process_line();

// A last write time: RFC 3339 in UTC ("2026-03-01T09:30:00+00:00") while the year fits in
// four digits, else the whole seconds since 1970.
std::string format_last_write(std::int64_t seconds);

}  // namespace registry

}  // namespace ostrel::diagnostics_state
