// "__install-claude-policy <job-path> <result-path>": the elevated side of the elevated job,
// as pkexec starts it. pkexec hands over a bare environment, so the run builds no application
// context; the account it acts for comes from PKEXEC_UID and the password database, never
// from the job.
#pragma once

#include <cstdint>

#include "cli/grammar.hpp"
#include "platform/environment.hpp"

namespace ostrel::cli::install_policy {

// `words` are the arguments after the command. 0 done, 1 failed (logged; an unknown or
// unreadable PKEXEC_UID writes no result), 2 usage error.
std::uint8_t run(Args words, const platform::Environment& env = {});

}  // namespace ostrel::cli::install_policy
