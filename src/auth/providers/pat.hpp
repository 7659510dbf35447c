// The configured personal access token: `<PREFIX>_PAT` when the variable is set (even to
// nothing), else the file the configuration's `pat.file` names (a leading "~/" is the home
// folder), else none. The text is trimmed of white space at both ends.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "config/file.hpp"
#include "io/error.hpp"
#include "platform/environment.hpp"

namespace ostrel::auth::providers::pat {

// "read PAT {path}: {source}", the path as configured ("~/" included).
struct PatReadError {
    std::string path;
    io::Error source;
    std::string text() const;
};

struct PatError {
    // "environment variable {name} is not valid unicode"
    struct NotUnicode {
        std::string name;
    };
    // "configured PAT is empty"
    struct Empty {};

    std::variant<PatReadError, NotUnicode, Empty> kind;
    std::string text() const;
};

// `pat.file` with a leading "~/" replaced by the home folder (unchanged when none resolves);
// none when no file is configured.
std::optional<std::filesystem::path> configured_pat_file(const config::Config& config,
                                                         const platform::Environment& env = {});

// The trimmed PAT, none when none is configured, or why it cannot be had.
std::expected<std::optional<std::string>, PatError> configured_pat(const config::Config& config,
                                                                   const platform::Environment& env = {});

}  // namespace ostrel::auth::providers::pat
