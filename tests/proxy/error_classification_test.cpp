/*
 * Runs a table of errors through is_transient and requires_sign_in and compares both answers with
 * the flags in each row. No row expects both: a failure is worth retrying, needs the user to sign
 * in, or is neither, as with routing, request, upstream and body errors. The credential chain
 * fills four rows because its answer depends on the failure inside it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/error.hpp"

namespace ostrel::proxy {
namespace {

using E = ProxyError;

TEST(ProxyErrorClassification, TransientAndSignInRequired) {
    struct Case {
        std::string name;
        ProxyError error;
        bool transient;
        bool sign_in;
    };
    // The two errors built here differ in the terminal flag alone, and it swaps both answers:
    // false is transient, true requires sign-in.
    const auto chain = [](bool terminal) {
        return E{E::CredentialChain{auth::ChainError{auth::ChainError::Providers{{"pat: refused"}, terminal}}}};
    };
    // Shared by the chain cache and identity rows: an operating system error while handling
    // credentials counts as a sign-in problem, not a transient one.
    const auto denied = io::error(io::ErrorKind::PermissionDenied, "Permission denied (os error 13)");
    const std::vector<Case> cases = {
        {"temporary", {E::AuthTemporary{"busy"}}, true, false},
        {"retryable chain failure", chain(false), true, false},
        {"terminal chain failure", chain(true), false, true},
        {"chain cache failure", {E::CredentialChain{auth::ChainError{auth::ChainError::Cache{denied}}}}, false, true},
        {"no source succeeded", {E::CredentialChain{auth::ChainError{auth::ChainError::NoneSucceeded{}}}}, false, true},
        {"message", {E::AuthMessage{"no JWT available"}}, false, true},
        {"time-out", {E::AuthTimeout{}}, false, true},
        {"configuration", {E::Configuration{config::ConfigFileError{config::ConfigFileError::PathUnresolvable{}}}},
         false, true},
        {"identity", {E::CredentialIdentity{denied}}, false, true},
        {"stamp task", {E::CredentialStampTask{"task panicked"}}, false, true},
        {"hook token mint", {E::HookTokenMint{"acme-lint", "down"}}, false, true},
        {"routing", {E::RoutingUnavailable{"eof"}}, false, false},
        {"scope", {E::OutOfScope{"hook", "/v1/messages"}}, false, false},
        {"method", {E::InvalidMethod{"BR EW", "invalid token"}}, false, false},
        {"header value", {E::InvalidHeaderValue{"x-a"}}, false, false},
        {"header", {E::InvalidHeader{"x-a", std::string(E::InvalidHeader::bad_name)}}, false, false},
        {"upstream", {E::UpstreamRequest{net::HttpError{net::HttpError::Kind::Connect, "refused"}}}, false, false},
        {"response build", {E::ResponseBuild{"bad"}}, false, false},
        {"body too large", {E::BodyTooLarge{8}}, false, false},
        {"body read", {E::BodyRead{"reset"}}, false, false},
    };
    for (const auto& c : cases) {
        // The row name is printed on failure, and EXPECT lets the remaining rows still run.
        EXPECT_EQ(c.error.is_transient(), c.transient) << c.name;
        EXPECT_EQ(c.error.requires_sign_in(), c.sign_in) << c.name;
    }
}

}  // namespace
}  // namespace ostrel::proxy
