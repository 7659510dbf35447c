// The `update` command: check the gateway for a newer build, confirm, download, verify and
// swap it; the next start runs it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "cli/grammar.hpp"
#include "context.hpp"
// Angle brackets: a quoted "update.hpp" would name this file.
#include <update.hpp>

namespace ostrel::cli::update {

struct Flags {
    bool check = false;
    bool yes = false;
    friend bool operator==(const Flags&, const Flags&) = default;
};

// The flags among `args` (from the one after the command word), repeats accepted; the first
// argument that is none of "--check", "--yes", "-y" otherwise.
std::variant<Flags, std::string> parse_flags(Args args);

// Exit codes: 0 up to date, installed or declined; 1 newer with --check, a configuration that
// does not load or a credential failure mapped to 1; 3 check or download failed; 5 and 10 from
// the credential mapping; 64 an unknown argument.
std::uint8_t run(std::shared_ptr<context::OstrelContext> app, Args args);

// Where the prompt reads and writes; a terminal check for the input.
struct Prompt {
    std::istream& in;
    std::ostream& out;
    bool in_is_terminal;
};

// True when the user answers "y" or "yes" (any case, surrounding blanks ignored) to
// "install {version}? [y/N] ". Without a terminal on standard input: WARN "not a terminal;
// re-run with --yes to install unattended" and no.
bool confirm(std::string_view version, const Prompt& prompt);
bool confirm(std::string_view version);

// The last percentage shown (255 before the first).
struct ProgressState {
    std::atomic<std::uint8_t> last{255};
};

// Writes "\rdownloading… {percent:>3}%" (a newline at 100) to `err` when the percentage
// changed; a write failure is warned about and the download goes on.
void show_progress(ProgressState& state, std::uint64_t received, std::uint64_t total, std::ostream& err);

// The download's progress sink: show_progress on standard error when it is a terminal, else
// one that shows nothing.
ostrel::update::DownloadProgress progress_reporter();

}  // namespace ostrel::cli::update
