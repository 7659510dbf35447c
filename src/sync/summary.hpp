// The last-sync summary "last-sync.json" (state_files::kLastSyncFile) in the metadata folder,
// as far as it is read so far: the gateway the last sync ran against.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/file_error.hpp"
#include "io/error.hpp"
#include "json/strict.hpp"

namespace ostrel::sync::summary {

// Every key is optional; keys not read are ignored.
struct LastSyncState {
    std::optional<std::string> gateway;  // the gateway URL the sync ran for
};

std::expected<LastSyncState, json::Error> json_read(const json::Value& v, json::Tag<LastSyncState>);

struct ReplayStateError {
    // The configuration file's error text.
    struct Config {
        config::ConfigFileError source;
    };
    // "read replay state {path}: {source}"
    struct Read {
        std::filesystem::path path;
        io::Error source;
    };
    // "parse replay state {path}: {source}"
    struct Parse {
        std::filesystem::path path;
        json::Error source;
    };
    // "ostrel metadata path unresolvable"
    struct MetadataPathUnresolvable {};

    std::variant<Config, Read, Parse, MetadataPathUnresolvable> value;

    std::string text() const;

    template <class V>
    const V* as() const {
        return std::get_if<V>(&value);
    }
};

// The summary at `path`; none when the file does not exist. Read for any other read failure,
// Parse for text that is not JSON or a value of the wrong type.
std::expected<std::optional<LastSyncState>, ReplayStateError> read_last_sync_state(const std::filesystem::path& path);

}  // namespace ostrel::sync::summary
