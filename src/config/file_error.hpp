// ConfigFileError: why the configuration file, or the gateway in force, could not be had.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include "identifiers/error.hpp"
#include "io/error.hpp"
#include "json/strict.hpp"

namespace ostrel::config {

struct ConfigFileError {
    // "config path unresolvable on this platform"
    struct PathUnresolvable {};
    // "read {path}: {source}"
    struct Read {
        std::filesystem::path path;
        io::Error source;
    };
    // "{path} is not valid TOML: {source}"
    struct Malformed {
        std::filesystem::path path;
        json::Error source;
    };
    // The brand's built-in default gateway fails the validated-URL check: a build fault after
    // which the process must not go on (the entry ends it with the internal-error exit code).
    // "config: brand default_gateway_url failed validation: {source}"
    struct InvalidDefaultGateway {
        identifiers::IdError source;
    };

    std::variant<PathUnresolvable, Read, Malformed, InvalidDefaultGateway> value;

    std::string text() const;

    template <class V>
    const V* as() const {
        return std::get_if<V>(&value);
    }
};

}  // namespace ostrel::config
