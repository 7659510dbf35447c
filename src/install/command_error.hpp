// Why a system tool run as a child process (the scheduler's commands) failed, and why removing
// one of the program's scheduled jobs failed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "io/error.hpp"

namespace ostrel::install {

struct CommandError {
    // "{what}: {source}" — the tool could not be started; `what` names it, e.g. "systemctl --user".
    struct Spawn {
        std::string what;
        io::Error source;
    };
    // "{what} exited with {code}", then ": " and the error output trimmed of surrounding white
    // space when that is not empty.
    struct Exited {
        std::string what;
        int code;
        std::string stderr_text;
    };
    // "read {path}: {source}" — a scheduler file could not be read.
    struct Read {
        std::filesystem::path path;
        io::Error source;
    };

    std::variant<Spawn, Exited, Read> value;

    std::string text() const;
    // The I/O error of Spawn and Read; nothing for Exited.
    const io::Error* source() const;

    template <class V>
    const V* as() const {
        return std::get_if<V>(&value);
    }
};

struct ScheduleRemoveError {
    // "cannot resolve the user's home directory"
    struct NoHome {};
    // The command's own text.
    struct Command {
        CommandError source;
    };
    // "remove {path}: {source}"
    struct Remove {
        std::filesystem::path path;
        io::Error source;
    };

    std::variant<NoHome, Command, Remove> value;

    std::string text() const;
    // The wrapped error's text; nothing for NoHome.
    std::optional<std::string> source() const;

    template <class V>
    const V* as() const {
        return std::get_if<V>(&value);
    }
};

}  // namespace ostrel::install
