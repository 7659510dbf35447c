// The records the policy writer's spool carries: a user's request to write the Claude Desktop
// machine policy, and the stamp beside the installed writer that tells which request protocol
// it speaks.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict.hpp"
#include "sync/manifest.hpp"

namespace ostrel::install::policy_writer {

inline constexpr std::uint32_t kRequestProtocol = 1;

// One request file, "request-{job_id}.json". Only the signed envelope decides what may be
// written; the other values fill the slots of the Claude Desktop policy. Every key is written
// (`models` and `org_uuid` as null when absent) and every key but those two is required;
// unknown keys are refused.
struct PolicyWriteRequest {
    std::uint32_t version = kRequestProtocol;
    std::string job_id;         // a fresh lower-case hyphenated UUID; names the request and result files
    std::string requester_sid;  // the asking user; the request file must be its own
    std::string gateway;
    sync::manifest::SignedManifestEnvelope envelope;
    std::uint16_t loopback_port = 0;
    std::string host_token;  // a secret
    std::map<std::string, std::string> headers;
    std::optional<std::string> models;  // none: keep the machine's "inferenceModels"
    std::optional<std::string> org_uuid;
    std::map<std::string, std::vector<std::string>> tool_catalog;  // MCP route key to tool names

    // A request of the current protocol under a fresh job id.
    static PolicyWriteRequest create(std::string requester_sid, std::string gateway,
                                     sync::manifest::SignedManifestEnvelope envelope, std::uint16_t loopback_port,
                                     std::string host_token, std::map<std::string, std::string> headers,
                                     std::optional<std::string> models, std::optional<std::string> org_uuid,
                                     std::map<std::string, std::vector<std::string>> tool_catalog);
};

void to_json(json::Value& out, const PolicyWriteRequest& request);
// A `job_id` that is not a lower-case hyphenated UUID fails the reading: the result file's name
// is built from it.
std::expected<PolicyWriteRequest, json::Error> json_read(const json::Value& v, json::Tag<PolicyWriteRequest>);

// Whether the values the user fills in may go into the policy: a port of 1 to 65535, a host
// token of 43 URL-safe Base64 characters, header names that are HTTP tokens, header values and
// tool names without control characters. The failure names the slot, never its value.
std::expected<void, std::string> check_slots(const PolicyWriteRequest& request);

// "writer.json" beside the installed writer. The two versions are required, `user_sid` may be
// missing (a writer installed before accounts were enrolled serves nobody); unknown keys are
// ignored.
struct WriterStamp {
    std::string ostrel_version;
    std::uint32_t request_version = kRequestProtocol;
    std::optional<std::string> user_sid;  // the one account whose requests the writer applies
};

void to_json(json::Value& out, const WriterStamp& stamp);
std::expected<WriterStamp, json::Error> json_read(const json::Value& v, json::Tag<WriterStamp>);

}  // namespace ostrel::install::policy_writer
