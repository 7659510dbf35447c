// The identifier types: one validated text type per kind of identifier, with the rule that
// its text must meet. See id.hpp for what every type offers.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "identifiers/error.hpp"
#include "identifiers/id.hpp"
#include "json/try.hpp"

namespace ostrel::identifiers {

namespace rules {

// Not empty once Unicode white space is removed at both ends. Refusal: Empty.
struct NotBlank {
    static std::expected<void, IdError> check(std::string_view id_type, std::string_view text);
};

// Not the empty text; white space counts as content. Refusal: Empty.
struct NotEmpty {
    static std::expected<void, IdError> check(std::string_view id_type, std::string_view text);
};

// A UUID text as parse_uuid reads it. Refusal: Uuid.
struct UuidText {
    static std::expected<void, IdError> check(std::string_view id_type, std::string_view text);
};

// 64 lower-case hex digits. Empty; Invalid "must be lowercase hex" (64 bytes, another
// character among them); Invalid "must be exactly 64 hex characters" (any other length).
struct ContentHash {
    static std::expected<void, IdError> check(std::string_view id_type, std::string_view text);
};

// 64 lower-case hex digits. Invalid "expected lowercase hex characters" (64 bytes, another
// character among them); Invalid "expected 64 hex chars, got {length}" (the empty text included).
struct Sha256Digest {
    static std::expected<void, IdError> check(std::string_view id_type, std::string_view text);
};

// 1 to 128 bytes of 0x21..0x7E. Invalid "must be 1 to 128 characters" (tested first);
// Invalid "must be printable ASCII with no whitespace".
struct ClientSession {
    static std::expected<void, IdError> check(std::string_view id_type, std::string_view text);

    template <class Self>
    struct Extras {
        // A session id from a metadata user id: a JSON record {"session_id": "<uuid>"} or a text
        // holding "_session_<uuid>". Nothing when the text is not JSON and has no "_session_";
        // Json when the record does not read, Uuid when the candidate is no UUID. The result
        // holds the UUID in hyphenated lower case.
        static std::expected<std::optional<Self>, IdError> from_metadata_user_id(std::string_view text);
    };
};

// Not empty; no Unicode white space or control character; not "unset" in any letter case.
// Empty; Invalid "must not contain whitespace or control characters";
// Invalid "'unset' is a retired sentinel, not a user id".
struct User {
    static std::expected<void, IdError> check(std::string_view id_type, std::string_view text);
};

// Not blank; the text is not "unknown" or "unset" in any letter case.
// Empty; Invalid "'{text}' is a reserved sentinel, not an agent name".
struct AgentName {
    static std::expected<void, IdError> check(std::string_view id_type, std::string_view text);
};

// Every text.
struct AnyText {
    static constexpr bool infallible = true;
    static std::expected<void, IdError> check(std::string_view, std::string_view) { return {}; }
};

}  // namespace rules

using PluginId = Id<"PluginId", rules::NotBlank>;
using SkillId = Id<"SkillId", rules::NotBlank>;
using SkillName = Id<"SkillName", rules::NotBlank>;
using LibraryArtifactId = Id<"LibraryArtifactId", rules::NotBlank>;
using McpToolName = Id<"McpToolName", rules::NotBlank>;
using McpServerId = Id<"McpServerId", rules::NotBlank>;
using McpSessionId = Id<"McpSessionId", rules::NotBlank>;
using RuleName = Id<"RuleName", rules::NotBlank>;
using MarketplaceRuleId = Id<"MarketplaceRuleId", rules::NotBlank>;
using HookId = Id<"HookId", rules::NotBlank>;
using HookSessionId = Id<"HookSessionId", rules::NotBlank>;
using CommsMessageId = Id<"CommsMessageId", rules::NotBlank>;
using TenantId = Id<"TenantId", rules::NotBlank>;
using DriveDeviceId = Id<"DriveDeviceId", rules::NotBlank>;
using DeviceId = Id<"DeviceId", rules::NotEmpty>;
using ElevatedJobId = Id<"ElevatedJobId", rules::UuidText>;
using DocumentId = Id<"DocumentId", rules::UuidText>;
using DocumentRevisionId = Id<"DocumentRevisionId", rules::UuidText>;
using DocumentProposalId = Id<"DocumentProposalId", rules::UuidText>;
using ContextId = Id<"ContextId", rules::UuidText>;
using ContentHash = Id<"ContentHash", rules::ContentHash>;
using Sha256Digest = Id<"Sha256Digest", rules::Sha256Digest>;
using ClientSessionId = Id<"ClientSessionId", rules::ClientSession>;
using UserId = Id<"UserId", rules::User>;
using AgentName = Id<"AgentName", rules::AgentName>;
using ModelId = Id<"ModelId", rules::AnyText>;
using ClientId = Id<"ClientId", rules::AnyText>;
using SessionId = Id<"SessionId", rules::AnyText>;
using CredentialId = Id<"CredentialId", rules::AnyText>;
using InstallationReceiptId = Id<"InstallationReceiptId", rules::AnyText>;

namespace detail {
// The hyphenated lower-case session UUID of a metadata user id, as ClientSession::Extras
// describes; `id_type` names the type in errors.
std::expected<std::optional<std::string>, IdError> session_from_metadata_user_id(std::string_view id_type,
                                                                                 std::string_view text);
}  // namespace detail

template <class Self>
std::expected<std::optional<Self>, IdError> rules::ClientSession::Extras<Self>::from_metadata_user_id(
    std::string_view text) {
    auto session = TRY(detail::session_from_metadata_user_id(Self::type_name, text));
    if (!session) return std::optional<Self>{};
    auto id = TRY(Self::parse(std::move(*session)));
    return std::optional<Self>{std::move(id)};
}

}  // namespace ostrel::identifiers
