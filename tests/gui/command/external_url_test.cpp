// The check every URL passes before the system's browser is asked to open it.
#include "gui/command/general.hpp"

#include <gtest/gtest.h>

namespace ostrel::gui::command::general {
namespace {

TEST(GuiExternalUrl, HttpsAnywhereHttpOnlyToLoopbackAndControlCharactersNever) {
    struct Row {
        std::string text;
        std::optional<std::string> refusal;  // none: allowed, handed on unchanged
    };
    const std::vector<Row> rows = {
        {"https://docs.example.com/guide?x=1#y", std::nullopt},
        {"HTTPS://Example.COM/", std::nullopt},
        {"http://localhost", std::nullopt},
        {"http://LOCALHOST:3000/", std::nullopt},
        {"http://127.10.0.1:8080/", std::nullopt},
        {"http://[::1]/", std::nullopt},
        {"http://example.com", "refusing to open non-https url: http://example.com"},
        {"http://localhost.example.com/", "refusing to open non-https url: http://localhost.example.com/"},
        {"http://128.0.0.1/", "refusing to open non-https url: http://128.0.0.1/"},
        {"mailto:", "refusing to open non-https url: mailto:"},
        {"mailto:someone@example.com", "refusing to open non-https url: mailto:someone@example.com"},
        {"file:///etc/hostname", "refusing to open non-https url: file:///etc/hostname"},
        {"https:///no-host", "refusing to open non-https url: https:///no-host"},
        {"not a url", "refusing to open unparseable url: not a url"},
        {"javascript:alert(1)", "refusing to open non-https url: javascript:alert(1)"},
        {"data:text/html;base64,PHNjcmlwdD4=", "refusing to open non-https url: data:text/html;base64,PHNjcmlwdD4="},
        {"file://localhost/etc/passwd", "refusing to open non-https url: file://localhost/etc/passwd"},
        {"https://user:secret@example.com/", "refusing to open url with credentials"},
        {"https://user@example.com/", "refusing to open url with credentials"},
        {"https://:pw@example.com/", "refusing to open url with credentials"},
        {"http://user:pw@localhost/", "refusing to open url with credentials"},
        {"https://trusted.example@evil.example/", "refusing to open url with credentials"},
        {"https://example.com/\ttab", "refusing to open url with control characters"},
        {"https://example.com/\nnext", "refusing to open url with control characters"},
        {"https://example.com/\x7f", "refusing to open url with control characters"},
        {"https://example.com/\xc2\x85", "refusing to open url with control characters"},
        {"\t not a url", "refusing to open url with control characters"},
    };
    for (const auto& row : rows) {
        const auto checked = check_external_url(row.text);
        if (row.refusal) {
            ASSERT_FALSE(checked) << row.text;
            EXPECT_EQ(checked.error().text(), *row.refusal);
        } else {
            ASSERT_TRUE(checked) << row.text << ": " << checked.error().text();
            EXPECT_EQ(*checked, row.text);
        }
    }
}

}  // namespace
}  // namespace ostrel::gui::command::general
