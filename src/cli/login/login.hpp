// The `login` command: stores a PAT that reaches it typed as the argument, piped on standard
// input (`--stdin`, first line only) or redeemed from an exchange code (`--code`), then
// enrols this device for installation feedback and repairs the host profiles.
//
// `--stdin` wins over `--code`, which wins over a PAT argument; the PAT argument counts only
// at index 2, the first after the command word, non-empty and not starting with "-".
// Exit codes: 0 once a PAT is stored (whatever the enrolment and the repair did), 64 for a
// `--stdin` without a PAT or that cannot be read, 1 otherwise. Failures are warnings with the
// prefixes "login --stdin: ", "login: single sign-on failed: ", "login: could not redeem the
// exchange code: ", "login failed: " and "login: device enrolment skipped: ".
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "auth/loopback/error.hpp"
#include "auth/loopback/paste.hpp"
#include "cli/grammar.hpp"
#include "config/file_error.hpp"
#include "context.hpp"

namespace ostrel::cli::login {

// The failure of one of the command's own steps, as the user reads it after its prefix. The
// steps that run on the runtime carry their error's text, which is also what a step that
// panicked reports.
struct LoginError {
    // "could not read {what} from stdin: {error}"
    struct ReadStdin {
        std::string_view what;  // "the PAT" or "the pasted code"
        std::string error;
    };
    // "stdin carried no PAT"
    struct EmptyStdin {};
    // "signing in interactively needs a terminal. Unattended, redeem an administrator-issued
    // code with `{slug} login --code <exchange-code>`, or pipe a PAT into `{slug} login --stdin`"
    struct NeedsTerminal {};
    // "could not bind the loopback callback listener: {error}"
    struct CallbackListener {
        auth::loopback::LoopbackError error;
    };
    // The device link's own text.
    struct DeviceLink {
        std::string error;
    };
    // The paste parser's text.
    struct PastedCode {
        auth::loopback::PasteError error;
    };
    // The configuration error's own text.
    struct ConfigLoad {
        config::ConfigFileError error;
    };
    // "--gateway: invalid URL: {detail}"
    struct GatewayFlag {
        std::string detail;
    };
    // The gateway error's own text.
    struct Gateway {
        std::string error;
    };
    // "the install identity could not be read, so this device is not enrolled"
    struct InstallIdentity {};
    // The credential error's own text.
    struct Credential {
        std::string error;
    };
    // "whoami carried no user id"
    struct WhoamiNoUser {};
    // The enrolment error's own text.
    struct Enrolment {
        std::string error;
    };

    std::variant<ReadStdin, EmptyStdin, NeedsTerminal, CallbackListener, DeviceLink, PastedCode, ConfigLoad,
                 GatewayFlag, Gateway, InstallIdentity, Credential, WhoamiNoUser, Enrolment>
        kind;
    std::string text() const;
};

// With `--gateway`, its value trimmed and validated ("--gateway: invalid URL: {detail}");
// without, the gateway in force of the configuration with the brand's default filled in.
std::expected<std::string, LoginError> resolve_login_gateway(const std::optional<std::string>& gateway_flag);

// What the command reads from the terminal side; the process's standard input by default.
struct Console {
    std::function<bool()> stdin_is_terminal;
    // One line, up to and including the first newline; the read error's text otherwise.
    std::function<std::expected<std::string, std::string>()> read_line;
};
Console process_console();

// `args` is the whole argument vector: the program, "login", then the command's arguments.
std::uint8_t run(context::OstrelContext& app, Args args);
std::uint8_t run(context::OstrelContext& app, Args args, const Console& console);

// Stores `pat` (and `gateway_flag` as the gateway when given), prints where, enrols the device
// and repairs the host profiles unless `--no-reapply`.
std::uint8_t login_with_pat(context::OstrelContext& app, std::string_view pat,
                            const std::optional<std::string>& gateway_flag, Args args, const Console& console);

}  // namespace ostrel::cli::login
