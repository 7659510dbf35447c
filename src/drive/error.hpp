// DriveError: every failure of the drive (client, state file, local file helpers). Plain
// data: displayed, logged and compared by variant; wrapping variants show the inner text
// unchanged. No variant ever carries a token.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "auth/chain.hpp"
#include "config/file_error.hpp"
#include "gateway/errors.hpp"
#include "identifiers/ids.hpp"
#include "io/error.hpp"
#include "json/strict.hpp"
#include "net/error.hpp"
#include "proxy/error.hpp"

namespace ostrel::drive {

struct DriveError {
    // "{context} {path}: {source}"; context is a fixed text such as "read drive state".
    struct Io {
        std::string context;
        std::filesystem::path path;
        io::Error source;
    };
    // "drive state {path} is corrupt and was moved to {moved_to}: {source}"
    struct StateCorrupt {
        std::filesystem::path path;
        std::filesystem::path moved_to;
        json::Error source;
    };
    // "drive payload could not be encoded: {source}"
    struct Encode {
        json::Error source;
    };
    // "gateway path {path} does not name a file inside the Drive folder"
    struct PathOutsideFolder {
        std::string path;
    };
    // "blob {expected} arrived with digest {actual}; it was not written"
    struct BlobDigestMismatch {
        identifiers::ContentHash expected;
        std::string actual;
    };
    // "change for document {document_id} at {path} carries no revision or digest"
    struct ChangeWithoutContent {
        identifiers::DocumentId document_id;
        std::string path;
    };
    // "head of {path} is not in the gateway manifest"
    struct HeadMissing {
        std::string path;
    };
    // "gateway has the document store disabled ({endpoint} answered 404)"
    struct StoreDisabled {
        std::string endpoint;
    };
    // "gateway rejected the credential at {endpoint}"
    struct CredentialRejected {
        std::string endpoint;
    };
    // "gateway answered {code} {reason phrase} at {endpoint}: {rejection}"
    struct Rejected {
        std::string endpoint;
        std::uint16_t status = 0;
        gateway::errors::GatewayRejection rejection;
    };
    // "network at {endpoint}: {source}"
    struct Network {
        std::string endpoint;
        net::HttpError source;
    };
    // "gateway response at {endpoint} did not decode: {source}"
    struct Decode {
        std::string endpoint;
        json::Error source;
    };
    // "drive device id: {source}"
    struct DeviceId {
        identifiers::IdError source;
    };
    // "gateway token: {source}" (the proxy's token cache failed)
    struct Token {
        proxy::ProxyError source;
    };
    // "credential: {source}"
    struct Credential {
        auth::ChainError source;
    };
    // "config: {source}"
    struct Config {
        config::ConfigFileError source;
    };

    std::variant<Io, StateCorrupt, Encode, PathOutsideFolder, BlobDigestMismatch, ChangeWithoutContent, HeadMissing,
                 StoreDisabled, CredentialRejected, Rejected, Network, Decode, DeviceId, Token, Credential, Config>
        value;

    std::string text() const;

    template <class V>
    const V* as() const {
        return std::get_if<V>(&value);
    }
    template <class V>
    bool is() const {
        return std::holds_alternative<V>(value);
    }
};

}  // namespace ostrel::drive
