#include "auth/loopback/callback.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/loopback/listener.hpp"
#include "auth/providers/session.hpp"
#include "brand.hpp"

namespace ostrel::auth::loopback {
namespace {

std::string outcome(const std::expected<std::string, LoopbackError>& result) {
    return result ? "code " + *result : result.error().text();
}

TEST(CallbackRequest, CodeErrorAndMethodInRequestLines) {
    struct Case {
        std::string line;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"GET /callback?code=alpha%2Bbeta&state=xyz HTTP/1.1\r\n", "code alpha+beta"},
        {"GET /callback?error=access_denied HTTP/1.1\r\n", "dashboard reported error: access_denied"},
        {"GET /callback?error=access+denied%21 HTTP/1.1\r\n", "dashboard reported error: access denied!"},
        {"GET /callback?code=&code=second HTTP/1.1\r\n", "code second"},
        {"GET /callback?code=%FF&code=ok HTTP/1.1\r\n", "code ok"},  // not UTF-8: counts as empty
        {"GET /callback?state=1&error=denied&code=late HTTP/1.1\r\n", "dashboard reported error: denied"},
        {"GET /callback?code=first&error=late HTTP/1.1\r\n", "code first"},
        {"POST /callback?code=abc HTTP/1.1\r\n", "unexpected method POST"},
        {"get /callback?code=abc HTTP/1.1\r\n", "unexpected method get"},
        {"", "unexpected method "},
        {"GET /?code=root HTTP/1.1\r\n", "code root"},  // the path is not checked
        {"GET /favicon.ico HTTP/1.1\r\n", "callback missing ?code=... parameter"},
        {"GET /callback?code= HTTP/1.1\r\n", "callback missing ?code=... parameter"},
        {"GET /callback?xcode=abc HTTP/1.1\r\n", "callback missing ?code=... parameter"},
        {"GET\r\n", "callback missing ?code=... parameter"},
        {"GET /callback?code=a+b%zz HTTP/1.1\r\n", "code a b%zz"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(parse_callback_request(c.line)), c.outcome) << c.line;
}

TEST(CallbackRequest, QueryValueDecoding) {
    struct Case {
        std::string value;
        std::string decoded;
    };
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"a+b", "a b"},
        {"%2b%2B", "++"},
        {"%41%6a", "Aj"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%zz%4g", "%zz%4g"},
        {"%C3%A9", "\u00e9"},
        {"%C3", ""},    // a lone lead byte is not UTF-8
        {"%ED%A0%80", ""},  // nor an encoded surrogate
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_query_value(c.value), c.decoded) << c.value;
}

constexpr std::string_view kSuccessResponse =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Content-Length: 445\r\n"
    "Connection: close\r\n"
    "\r\n"
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<title>nimbrel device linked</title>\n"
    "<style>\n"
    "body{font:16px/1.5 system-ui,sans-serif;max-width:480px;margin:4rem auto;padding:0 1rem;color:#111}\n"
    "h1{font-size:1.25rem;margin:0 0 .5rem}\n"
    "p{margin:.5rem 0;color:#444}\n"
    ".ok{color:#0a7f2e;font-weight:600}\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<h1 class=\"ok\">Device linked.</h1>\n"
    "<p>You can close this tab and return to your terminal.</p>\n"
    "</body>\n"
    "</html>\n";

constexpr std::string_view kFailureResponse =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Content-Length: 432\r\n"
    "Connection: close\r\n"
    "\r\n"
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<title>nimbrel device link failed</title>\n"
    "<style>\n"
    "body{font:16px/1.5 system-ui,sans-serif;max-width:480px;margin:4rem auto;padding:0 1rem;color:#111}\n"
    "h1{font-size:1.25rem;margin:0 0 .5rem;color:#b00020}\n"
    "p{margin:.5rem 0;color:#444}\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<h1>Device link failed.</h1>\n"
    "<p>Return to your terminal for details, then re-run the helper.</p>\n"
    "</body>\n"
    "</html>\n";

TEST(CallbackResponse, ByteExactAnswers) {
    EXPECT_EQ(callback_response(true), kSuccessResponse);
    EXPECT_EQ(callback_response(false), kFailureResponse);
}

TEST(DeviceLinkUrl, GatewayWithoutTrailingSlashesAndEncodedRedirect) {
    const auto path = std::string(brand::current().device_link_path);
    const auto redirect = identifiers::ValidatedUrl::parse("http://127.0.0.1:8767/callback").value();
    EXPECT_EQ(providers::session::device_link_url("https://gw.example.com//", redirect),
              "https://gw.example.com" + path + "?redirect=http%3A%2F%2F127.0.0.1%3A8767%2Fcallback");
    EXPECT_EQ(providers::session::device_link_url("https://gw.example.com/", std::nullopt), "https://gw.example.com" + path);
    const auto unusual = identifiers::ValidatedUrl::parse("http://h/a-b.c_d~e f?\u00e9").value();
    EXPECT_EQ(providers::session::device_link_url("https://gw", unusual),
              "https://gw" + path + "?redirect=http%3A%2F%2Fh%2Fa-b.c_d~e%20f%3F%C3%A9");
}

TEST(LoopbackErrorText, EveryVariantAndItsSessionFailure) {
    using E = LoopbackError;
    struct Case {
        E error;
        std::string text;
    };
    const std::vector<Case> cases = {
        {E{E::Io{io::other("broken pipe")}}, "io: broken pipe"},
        {E{E::Bind{8768, io::os_error(13)}}, "bind 127.0.0.1:8768 failed: Permission denied (os error 13)"},
        {E{E::PortsExhausted{"8767, 8768, 8769, 8770"}},
         "every loopback callback port is already in use (8767, 8768, 8769, 8770); another application is holding "
         "them — close it and sign in again"},
        {E{E::Timeout{300}}, "timed out after 300s waiting for browser callback"},
        {E{E::UnexpectedMethod{"POST"}}, "unexpected method POST"},
        {E{E::DashboardError{"access_denied"}}, "dashboard reported error: access_denied"},
        {E{E::MissingCode{}}, "callback missing ?code=... parameter"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(providers::session::loopback_failure(c.error).text(), "session: " + c.text);
    }
    // The flow waits 300 seconds unless told otherwise.
    EXPECT_EQ(DeviceLinkOptions{}.wait, std::chrono::seconds(300));
}

}  // namespace
}  // namespace ostrel::auth::loopback
