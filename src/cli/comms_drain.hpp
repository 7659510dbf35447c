// The `comms-drain` command: the host app's "UserPromptSubmit" hook runs it with the hook's JSON
// on standard input; it takes the session's inbox journal (which the serving proxy appends to)
// and prints the messages as the hook's additional context. It never fails visibly: whatever
// goes wrong, standard output carries nothing (or only what was drained) and the exit code is 0,
// so a broken inbox never blocks a prompt. It needs no application context.
//
// The hand-over is a rename of the journal to "{journal}.{pid}.draining": only one drain can
// take a given journal, and messages the proxy appends afterwards start a new one. A drain file
// left by a run that ended before deleting it is appended back to its journal by the next run.
//
// Log target "nimbrel_ostrel::cli::comms_drain"; WARN "could not restore a stranded comms drain
// file" and "could not clear the drained comms inbox", the error as a field.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.hpp"

namespace ostrel::cli::comms_drain {

// Reads standard input and prints the hook output when there is something to say.
void run();

// The hook output (one compact JSON line and its newline) for the hook input `hook_input`, after
// the journal's hand-over; none when there is nothing to deliver or a step failed.
std::optional<std::string> drain(std::string_view hook_input, const platform::Environment& env = {});

// Appends every stranded drain file of the inbox folder to its session's journal and deletes it;
// a drain file whose process still runs is left to it. The number restored, or the first failure:
// "enumerate {folder}: {error}", "read {path}: {error}", "remove {path}: {error}" or the journal
// append's own error.
std::expected<std::size_t, std::string> restore_stranded(const platform::Environment& env = {});

}  // namespace ostrel::cli::comms_drain
