/*
 * Checks which texts Sha256Digest accepts, both through parse and as a field of a JSON record, and
 * pins the exact message of the ContractError values that callers see. The Evidence record exists
 * to give the JSON reader a struct with a digest in it, so that a bad digest can be seen to fail
 * the whole record with the digest's own message.
 */
#include "models/contract.hpp"

#include <gtest/gtest.h>

namespace ostrel::models::contract {
namespace {

const std::string DIGEST = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(ContractSha256Digest, AcceptsOnlyLowercaseHexOf64) {
    auto ok = Sha256Digest::parse(DIGEST);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->str(), DIGEST);
    EXPECT_EQ(ok->debug(), "Sha256Digest(\"" + DIGEST + "\")");

    // Index 10 of DIGEST is 'f', so this changes the case and nothing else. The other bad values
    // have 63 characters, 65, none, and 64 that are not hex.
    std::string upper = DIGEST;
    upper[10] = 'F';
    for (const std::string& bad : {upper, DIGEST.substr(1), DIGEST + "0", std::string(), std::string(64, 'g')}) {
        auto d = Sha256Digest::parse(bad);
        ASSERT_FALSE(d) << bad;
        EXPECT_EQ(d.error(), ContractError::InvalidDigest);
        EXPECT_EQ(text(d.error()), "Expected a lowercase SHA-256 digest");
    }
}

struct Evidence {
    Sha256Digest digest;
};

// TRY returns the first error to the caller, so no Evidence is built around a missing or malformed
// digest.
std::expected<Evidence, json::Error> json_read(const json::Value& v, json::Tag<Evidence>) {
    auto f = TRY(json::Fields::open(v, "Evidence"));
    return Evidence{TRY(f.required<Sha256Digest>("digest"))};
}

TEST(ContractSha256Digest, FailsTheRecordThatHoldsIt) {
    auto ok = json::read_text<Evidence>(R"({"digest":")" + DIGEST + R"("})");
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(json::Value(ok->digest), json::Value(DIGEST));

    std::string upper = DIGEST;
    upper[0] = 'E';
    const std::pair<std::string, std::string> cases[] = {
        {R"({"digest":")" + upper + R"("})", "Expected a lowercase SHA-256 digest"},
        {R"({"digest":"abc"})", "Expected a lowercase SHA-256 digest"},
        {R"({"digest":5})", "invalid type: integer `5`, expected a string"},
    };
    for (const auto& [text, error] : cases) {
        auto e = json::read_text<Evidence>(text);
        ASSERT_FALSE(e) << text;
        EXPECT_EQ(e.error().text(), error);
    }
}

TEST(ContractError, Texts) {
    EXPECT_EQ(text(ContractError::InvalidPath), "Invalid relative path");
    EXPECT_EQ(text(ContractError::IncompleteManifest), "Verification manifest is incomplete or inconsistent");
    EXPECT_EQ(text(ContractError::Bounds), "Input exceeds contract bounds");
}

}  // namespace
}  // namespace ostrel::models::contract
