// The credential identity and the per-day session id.
//
// The identity binds a cached token to the gateway in force (canonical form) and to the
// configured credential sources: the digest is the SHA-256 of the compact JSON list
// [["pat","<sha256 of the trimmed PAT>"],["session","<generation>"]], each pair present only
// when that source is configured. The PAT itself never enters it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "auth/credential.hpp"
#include "config/file.hpp"
#include "io/error.hpp"
#include "platform/environment.hpp"

namespace ostrel::auth {

// Errors (kind Other): the gateway's or the PAT's own text, "legacy session has no credential
// identity; sign in again", "no credential identity configured".
std::expected<CredentialBinding, io::Error> credential_identity(const config::Config& config,
                                                                const platform::Environment& env = {});

// "sess_" + the version 5 UUID (OID namespace) of "{gateway}|{digest}|{local_date}".
std::string session_id_for(const CredentialBinding& binding, std::string_view local_date);

// session_id_for today's local date (YYYY-MM-DD); a fresh random session id when the
// identity fails.
std::string session_id(const config::Config& config, const platform::Environment& env = {});

}  // namespace ostrel::auth
