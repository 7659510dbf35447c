// The configuration as a diagnostics bundle may carry it: without secret values.
#pragma once

#include <toml++/toml.h>

namespace ostrel::update {

// Replaces, in every table at any depth (arrays walked element by element), the value of each
// secret-like key (diagnostics_state::is_secret_like_key), whatever it is, by "***REDACTED***".
void redact_secret_values(::toml::table& document);

}  // namespace ostrel::update
