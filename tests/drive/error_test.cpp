/*
 * Builds one DriveError per table row, renders it with text() and compares the whole string, so a
 * changed word, a reordered field or a nested error that words itself differently fails here.
 * Values that need parsing or a message are prepared first and used by the rows. The device id
 * variant is checked after the table, because its payload comes from a parse that is made to fail.
 */
#include "drive/error.hpp"

#include <string>

#include <gtest/gtest.h>

namespace ostrel::drive {
namespace {

TEST(DriveErrorText, EveryVariantRendersItsText) {
    // Both parse results are dereferenced unchecked, so these literals have to stay well formed.
    // The expected texts repeat them in full.
    const auto hash = *identifiers::ContentHash::parse(std::string(64, 'c'));
    const auto doc = *identifiers::DocumentId::parse("11111111-1111-4111-8111-111111111111");
    gateway::errors::GatewayRejection with_message;
    with_message.message = "document moved on";
    // Stays without a message so that the 799 row shows the fallback "no response body" where the
    // 409 row shows the gateway's own words.
    gateway::errors::GatewayRejection empty;
    struct Case {
        DriveError error;
        std::string text;
    };
    // The two Rejected rows also differ in status: 409 has a reason phrase, 799 has none and
    // renders as <unknown status code>.
    const Case cases[] = {
        {{DriveError::Io{"verified write", "/d/a b.md", io::other("disk full")}}, "verified write /d/a b.md: disk full"},
        {{DriveError::StateCorrupt{"/d/.drive-state.json", "/d/x", json::Error{"eof"}}},
         "drive state /d/.drive-state.json is corrupt and was moved to /d/x: eof"},
        {{DriveError::Encode{json::Error{"bad utf-8"}}}, "drive payload could not be encoded: bad utf-8"},
        {{DriveError::PathOutsideFolder{"../x"}}, "gateway path ../x does not name a file inside the Drive folder"},
        {{DriveError::BlobDigestMismatch{hash, "dd"}},
         "blob " + std::string(64, 'c') + " arrived with digest dd; it was not written"},
        {{DriveError::ChangeWithoutContent{doc, "a.md"}},
         "change for document 11111111-1111-4111-8111-111111111111 at a.md carries no revision or digest"},
        {{DriveError::HeadMissing{"a.md"}}, "head of a.md is not in the gateway manifest"},
        {{DriveError::StoreDisabled{"/v1/ostrel/drive/manifest"}},
         "gateway has the document store disabled (/v1/ostrel/drive/manifest answered 404)"},
        {{DriveError::CredentialRejected{"/v1/ostrel/drive/blob/{sha256}"}},
         "gateway rejected the credential at /v1/ostrel/drive/blob/{sha256}"},
        {{DriveError::Rejected{"/v1/ostrel/drive/commit", 409, with_message}},
         "gateway answered 409 Conflict at /v1/ostrel/drive/commit: document moved on"},
        {{DriveError::Rejected{"/v1/ostrel/drive/commit", 799, empty}},
         "gateway answered 799 <unknown status code> at /v1/ostrel/drive/commit: no response body"},
        {{DriveError::Network{"/v1/ostrel/drive/changes", net::HttpError{net::HttpError::Kind::Timeout, "stalled"}}},
         "network at /v1/ostrel/drive/changes: timed out: stalled"},
        {{DriveError::Decode{"/v1/ostrel/drive/manifest", json::Error{"expected value"}}},
         "gateway response at /v1/ostrel/drive/manifest did not decode: expected value"},
        {{DriveError::Credential{auth::ChainError{auth::ChainError::NoneSucceeded{}}}},
         "credential: no credential source succeeded"},
        {{DriveError::Config{config::ConfigFileError{config::ConfigFileError::PathUnresolvable{}}}},
         "config: config path unresolvable on this platform"},
    };
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
    for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
    const auto id_error = identifiers::DriveDeviceId::parse(" ");
    // Stops here if the blank id were accepted, since error() may not be read from a result that
    // holds a value.
    ASSERT_FALSE(id_error);
    EXPECT_EQ(DriveError{DriveError::DeviceId{id_error.error()}}.text(), "drive device id: " + id_error.error().text());
}

}  // namespace
}  // namespace ostrel::drive
