// The error of a locked configuration edit: one variant per failure with its context, each
// rendering its own message.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include "io/error.hpp"
#include "toml/document.hpp"

namespace ostrel::config {

namespace edit_error {
struct GatewayChanged {
    std::string expected;
    std::string configured;
};
// `source` is the text of the canonical-form error: the trust error type itself wraps this
// one, so it cannot be held here.
struct GatewayUnparseable {
    std::string configured;
    std::string source;
};
struct PathUnresolvable {};
struct ConcurrentEdit {
    std::filesystem::path path;
};
struct Read {
    std::filesystem::path path;
    io::Error source;
};
struct Malformed {
    std::filesystem::path path;
    toml::ParseError source;
};
struct Write {
    std::filesystem::path path;
    io::Error source;
};
struct ForeignOwner {
    std::filesystem::path path;
    std::string owner;  // the owner's SID text
};
}  // namespace edit_error

struct ConfigEditError {
    using GatewayChanged = edit_error::GatewayChanged;
    using GatewayUnparseable = edit_error::GatewayUnparseable;
    using PathUnresolvable = edit_error::PathUnresolvable;
    using InvalidPath = toml::PathError;  // field `key`, the joined dotted path
    using ConcurrentEdit = edit_error::ConcurrentEdit;
    using Read = edit_error::Read;
    using Malformed = edit_error::Malformed;
    using Write = edit_error::Write;
    using ForeignOwner = edit_error::ForeignOwner;

    std::variant<GatewayChanged, GatewayUnparseable, PathUnresolvable, InvalidPath, ConcurrentEdit, Read, Malformed,
                 Write, ForeignOwner>
        value;

    // The variant's message, e.g. "config key sync.trust.key: expected a nonempty path through
    // TOML tables" or "config {path} changed during the edit; retry with the current contents".
    std::string text() const;

    template <class V>
    const V* as() const {
        return std::get_if<V>(&value);
    }
};

}  // namespace ostrel::config
