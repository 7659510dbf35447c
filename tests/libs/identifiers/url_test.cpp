/*
 * Runs `ValidatedUrl::parse` over tables of texts and pins down which texts pass, the exact
 * message of each refusal, and how an accepted value goes through JSON and fmt. Parsing only
 * checks: an accepted text comes back byte for byte from `str()`. The refusal table also fixes
 * which message wins when a text has two faults, so reordering the checks inside `parse` can break
 * it.
 */
#include "identifiers/url.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ostrel::identifiers {
namespace {

TEST(ValidatedUrl, AcceptsAndKeepsTheTextUnchanged) {
    for (const char* text : {
             "https://127.0.0.1:8443",
             "https://gateway/",
             "HTTPS://Gateway.Example.com/A%20b?q=1#f",
             "svn+ssh://repo.example.com/trunk",
             "file:///etc/hosts",
             "FILE:///etc/hosts",
             "https://user@@host",
             "https://a@b@host:1/x",
             "https://[::1]:8080/path",
             "https://[::1]",
             "https://host:abc",
             "https://[not an address]",
             "https://a]:80",
         }) {
        auto url = ValidatedUrl::parse(text);
        ASSERT_TRUE(url) << text << ": " << url.error().text();
        EXPECT_EQ(url->str(), text);
    }
}

TEST(ValidatedUrl, RefusalsInCheckOrder) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", "ValidatedUrl cannot be empty"},
        {"gateway.example.com", "ValidatedUrl: must have a scheme (e.g., 'https://')"},
        {"https:/gateway", "ValidatedUrl: must have a scheme (e.g., 'https://')"},
        {"://gateway", "ValidatedUrl: scheme cannot be empty"},
        {"1https://gateway", "ValidatedUrl: scheme must start with a letter"},
        {"my_scheme://gateway", "ValidatedUrl: scheme contains invalid characters"},
        {"1_x://gateway", "ValidatedUrl: scheme contains invalid characters"},  // checked over the whole scheme first
        {" https://gateway", "ValidatedUrl: scheme contains invalid characters"},
        {"https://", "ValidatedUrl: URL must have a host component"},
        {"file://", "ValidatedUrl: URL must have a host component"},
        {"https:///path", "ValidatedUrl: host cannot be empty"},
        {"https://user@", "ValidatedUrl: host cannot be empty"},
        {"https://user@/path", "ValidatedUrl: host cannot be empty"},
        {"https://:8080", "ValidatedUrl: host cannot be empty"},
        {"https://[::1/path", "ValidatedUrl: IPv6 address missing closing bracket"},
        {"https://[]:80", "ValidatedUrl: IPv6 address cannot be empty"},
        {"https://[::1]:", "ValidatedUrl: port cannot be empty when ':' is present"},
        {"https://[::1]:/x", "ValidatedUrl: port cannot be empty when ':' is present"},
        {"https://host:", "ValidatedUrl: port cannot be empty when ':' is present"},
        {"https://host::80", "ValidatedUrl: port cannot be empty when ':' is present"},
        {"https://:", "ValidatedUrl: port cannot be empty when ':' is present"},  // port before host
    };
    for (const auto& c : cases) {
        auto url = ValidatedUrl::parse(c.text);
        ASSERT_FALSE(url) << c.text;
        EXPECT_EQ(url.error().text(), c.error) << c.text;
    }
}

TEST(ValidatedUrl, ReadsAndFormatsLikeEveryIdentifier) {
    auto url = json::read<ValidatedUrl>(json::Value("https://gw.example.com/"));
    ASSERT_TRUE(url);
    EXPECT_EQ(fmt::format("{:?}", *url), R"(ValidatedUrl("https://gw.example.com/"))");
    EXPECT_EQ(json::Value(*url).dump(), R"("https://gw.example.com/")");

    // A refusal inside `json::read` carries the same message that `parse` gives, with nothing
    // added about JSON.
    auto bad = json::read<ValidatedUrl>(json::Value("gw.example.com"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "ValidatedUrl: must have a scheme (e.g., 'https://')");
}

}  // namespace
}  // namespace ostrel::identifiers
