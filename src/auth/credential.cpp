/*
 * Converts the token and its credential binding to JSON objects and back; a reader stops at the
 * first missing or unusable field and passes that error on.
 */
#include "auth/credential.hpp"

namespace ostrel::auth {

void to_json(json::Value& out, const HelperOutput& output) {
    out = json::Value::object();
    out["token"] = output.token;
    out["ttl"] = output.ttl;
    // Written even when there are no headers, as an empty object.
    out["headers"] = json::Value::object();
    for (const auto& [name, value] : output.headers) out["headers"][name] = value;
}

void to_json(json::Value& out, const CredentialBinding& binding) {
    out = json::Value::object();
    out["gateway"] = binding.gateway;
    out["digest"] = binding.digest;
}

std::expected<HelperOutput, json::Error> json_read(const json::Value& v, json::Tag<HelperOutput>) {
    const auto fields = TRY(json::Fields::open(v, "HelperOutput"));
    auto token = TRY(fields.required<std::string>("token"));
    const auto ttl = TRY(fields.required<std::uint64_t>("ttl"));
    // Absent headers read as an empty map, whereas a missing token or ttl is an error.
    auto headers = TRY(fields.or_default<std::map<std::string, std::string>>("headers", {}));
    return HelperOutput{std::move(token), ttl, std::move(headers)};
}

std::expected<CredentialBinding, json::Error> json_read(const json::Value& v, json::Tag<CredentialBinding>) {
    const auto fields = TRY(json::Fields::open(v, "CredentialBinding"));
    auto gateway = TRY(fields.required<std::string>("gateway"));
    // Taken as any string: neither its length nor its digits are checked here.
    auto digest = TRY(fields.required<std::string>("digest"));
    return CredentialBinding{std::move(gateway), std::move(digest)};
}

}  // namespace ostrel::auth
