// The gateway token the credential chain yields and the credential identity a cached token is
// bound to. Both are written as JSON objects with their keys in declaration order; reading
// ignores unknown keys and refuses a repeated one.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>

#include "json/strict.hpp"

namespace ostrel::auth {

struct HelperOutput {
    std::string token;  // never logged, shown or put in an error text
    std::uint64_t ttl = 0;
    std::map<std::string, std::string> headers;  // extra request headers; read with a default of none
    friend bool operator==(const HelperOutput&, const HelperOutput&) = default;
};

struct CredentialBinding {
    std::string gateway;  // the canonical gateway base URL
    std::string digest;   // 64 lower-case hex digits over the configured credential sources
    friend bool operator==(const CredentialBinding&, const CredentialBinding&) = default;
};

void to_json(json::Value& out, const HelperOutput& output);
void to_json(json::Value& out, const CredentialBinding& binding);
std::expected<HelperOutput, json::Error> json_read(const json::Value& v, json::Tag<HelperOutput>);
std::expected<CredentialBinding, json::Error> json_read(const json::Value& v, json::Tag<CredentialBinding>);

}  // namespace ostrel::auth
