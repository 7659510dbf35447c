// The errors of sign-in set-up and sign-out: the personal-access-token format rule and the one
// error every set-up operation (and the GUI's browser sign-in) reports.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "auth/plugin_oauth/error.hpp"
#include "auth/providers/provider.hpp"
#include "config/edit_error.hpp"
#include "config/file_error.hpp"
#include "gateway/errors.hpp"
#include "io/error.hpp"
#include "toml/document.hpp"

namespace ostrel::auth::setup {

// Why a pasted token is not a personal access token; checked in this order.
struct PatFormatError {
    // "token must start with `{prefix}`"
    struct Prefix {};
    // "token must contain a `.` separator ({prefix}<prefix>.<secret>)"
    struct Separator {};
    // "token looks too short — did the copy get truncated?"
    struct TooShort {};

    std::variant<Prefix, Separator, TooShort> value;

    std::string text() const;

    template <class V>
    bool is() const {
        return std::holds_alternative<V>(value);
    }
};

namespace setup_error {
// The format error's text.
struct Token {
    PatFormatError source;
};
// "gateway_url is empty"
struct EmptyGateway {};
// "cannot resolve {label}"
struct Unresolvable {
    std::string_view label;  // "OS config directory" or "ostrel metadata path"
};
// "{action} {path}: {source}"
struct Io {
    std::string_view action;  // "prepare", "write and verify", "remove" or "read"
    std::filesystem::path path;
    io::Error source;
};
// "{path} is not valid TOML: {source}"
struct ConfigParse {
    std::filesystem::path path;
    toml::ParseError source;
};
// "{path}: gateway_url must be a nonempty string"
struct GatewayNotString {
    std::filesystem::path path;
};
// The locked editor's text.
struct ConfigWrite {
    config::ConfigEditError source;
};
// The configuration loader's text.
struct ConfigRead {
    config::ConfigFileError source;
};
// "token cache: {source}"
struct Cache {
    io::Error source;
};
// "credential binding: {source}": the credential identity or the cache store refused.
struct Binding {
    io::Error source;
};
// The OAuth client store's text.
struct PluginOAuth {
    plugin_oauth::PluginOAuthError source;
};
// "device link: {source}"
struct DeviceLink {
    providers::ProviderFailure source;
};
// "gateway changed during session sign-in"
struct GatewayMoved {};
// "task join: {source}"
struct Join {
    std::string source;
};
// "gateway: {source}"
struct Gateway {
    gateway::errors::GatewayError source;
};
// "cancelled"
struct Cancelled {};
}  // namespace setup_error

// Binding, DeviceLink, GatewayMoved, Join, Gateway and Cancelled come from the GUI's browser
// sign-in, which reports through this error too; the set-up operations produce the rest.
struct SignInSetupError {
    using Token = setup_error::Token;
    using EmptyGateway = setup_error::EmptyGateway;
    using Unresolvable = setup_error::Unresolvable;
    using Io = setup_error::Io;
    using ConfigParse = setup_error::ConfigParse;
    using GatewayNotString = setup_error::GatewayNotString;
    using ConfigWrite = setup_error::ConfigWrite;
    using ConfigRead = setup_error::ConfigRead;
    using Cache = setup_error::Cache;
    using Binding = setup_error::Binding;
    using PluginOAuth = setup_error::PluginOAuth;
    using DeviceLink = setup_error::DeviceLink;
    using GatewayMoved = setup_error::GatewayMoved;
    using Join = setup_error::Join;
    using Gateway = setup_error::Gateway;
    using Cancelled = setup_error::Cancelled;

    std::variant<Token, EmptyGateway, Unresolvable, Io, ConfigParse, GatewayNotString, ConfigWrite, ConfigRead,
                 Cache, Binding, PluginOAuth, DeviceLink, GatewayMoved, Join, Gateway, Cancelled>
        value;

    std::string text() const;

    template <class V>
    const V* as() const {
        return std::get_if<V>(&value);
    }
};

}  // namespace ostrel::auth::setup
