// ProxyError: the error of the proxy's request path (dispatch, caller authentication, the
// gateway bearer and forwarding). Each variant renders its exact text and carries the HTTP
// status the dispatcher answers with; wrapping variants show the inner text unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "auth/chain.hpp"
#include "config/file_error.hpp"
#include "io/error.hpp"
#include "net/error.hpp"

namespace ostrel::proxy {

struct ProxyError {
    // "routing unavailable: {source}" (the MCP registry could not be read)
    struct RoutingUnavailable {
        std::string source;
    };
    // "authentication unavailable: {message}"
    struct AuthMessage {
        std::string message;
    };
    // "authentication temporarily unavailable, retrying: {message}"
    struct AuthTemporary {
        std::string message;
    };
    // "authentication timed out after 10s"
    struct AuthTimeout {};
    // "authentication unavailable: {source}"; keeps the chain's retryable mark.
    struct CredentialChain {
        auth::ChainError source;
    };
    // "authentication unavailable: {source}"
    struct Configuration {
        config::ConfigFileError source;
    };
    // "authentication unavailable: {source}"
    struct CredentialIdentity {
        io::Error source;
    };
    // "authentication unavailable: credential stamp task: {source}"
    struct CredentialStampTask {
        std::string source;
    };
    // "authentication unavailable: hook token mint for {plugin_id}: {source}"
    struct HookTokenMint {
        std::string plugin_id;
        std::string source;
    };
    // "credential out of scope: a {credential} credential cannot drive {route}"
    struct OutOfScope {
        std::string credential;
        std::string route;
    };
    // "invalid request method {method}: {source}"
    struct InvalidMethod {
        std::string method;
        std::string source;
    };
    // "invalid header value: {name}"
    struct InvalidHeaderValue {
        std::string name;
    };
    // "invalid header value: {name}: {reason}"; the reason is one of the two below.
    struct InvalidHeader {
        std::string name;
        std::string reason;
        static constexpr std::string_view bad_value = "failed to parse header value";
        static constexpr std::string_view bad_name = "invalid HTTP header name";
    };
    // "upstream request failed: {source}"
    struct UpstreamRequest {
        net::HttpError source;
    };
    // "response build failed: {source}"
    struct ResponseBuild {
        std::string source;
    };
    // "request body exceeds {limit} bytes; this is a serialized request-size limit, not a model
    // context limit"
    struct BodyTooLarge {
        std::uint64_t limit;
    };
    // "request body read failed: {source}"; `client_gone` when the client left mid-body.
    struct BodyRead {
        std::string source;
        bool client_gone = false;
    };

    std::variant<RoutingUnavailable, AuthMessage, AuthTemporary, AuthTimeout, CredentialChain, Configuration,
                 CredentialIdentity, CredentialStampTask, HookTokenMint, OutOfScope, InvalidMethod, InvalidHeaderValue,
                 InvalidHeader, UpstreamRequest, ResponseBuild, BodyTooLarge, BodyRead>
        value;

    std::string text() const;
    // The HTTP status the dispatcher answers this error with.
    unsigned status() const;
    // The variant's name as declared, e.g. "BodyTooLarge".
    std::string_view name() const;

    // A failure that may pass by itself: the temporary case, and a credential-chain failure
    // the chain marked retryable (a provider failure that is not terminal).
    bool is_transient() const;
    // Only a new sign-in helps: the authentication message, time-out, configuration, identity
    // and stamp-task cases, a failed hook-token mint, and a credential-chain failure not marked
    // retryable. Not routing, the temporary case, nor the request-shaped errors.
    bool requires_sign_in() const;

    template <class V>
    const V* as() const {
        return std::get_if<V>(&value);
    }
};

}  // namespace ostrel::proxy
