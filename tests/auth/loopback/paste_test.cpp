#include "auth/loopback/paste.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::auth::loopback {
namespace {

std::string outcome(const std::expected<std::string, PasteError>& result) {
    return result ? "code " + *result : result.error().text();
}

TEST(PastedCode, EveryShapeOfPastedText) {
    const std::string command_without_code =
        "that looks like a command but carries no `--code` — paste just the code, or the whole command the page "
        "displayed";
    const std::string url_without_code = "that URL carries no `code` parameter — paste the code the page displayed";
    struct Case {
        std::string pasted;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"abc-123", "code abc-123"},
        {"  abc-123 \r\n", "code abc-123"},
        {"", "nothing pasted"},
        {" \t\r\n\u3000", "nothing pasted"},
        {"\x1b[0m\x07", "nothing pasted"},
        // Commands with the option joined by "=" or followed by its value.
        {"ostrel login --code=XYZ-789", "code XYZ-789"},
        {"ostrel login --code XYZ-789", "code XYZ-789"},
        {"ostrel login --code=A --code B", "code A"},
        {"ostrel login --code=", command_without_code},  // no value stops the option search
        {"ostrel login --code", command_without_code},
        {"ostrel login --token abc", command_without_code},
        // Addresses: the code up to a fragment, an error first, neither.
        {"http://127.0.0.1:8767/callback?state=s&code=c0de#frag", "code c0de"},
        {"https://gw/x?code=a%2Bb", "code a%2Bb"},  // not decoded
        {"https://gw/x?code=#only&code=second", "code second"},
        {"https://gw/x?error=access%20denied&code=late", "the sign-in was not approved (access%20denied)"},
        {"https://gw/x?state=1", url_without_code},
        {"https://gw/x?", url_without_code},
        {"ostrel login --code=Q https://gw/x?error=no", "code Q"},  // the option comes first
        // Terminal colour escapes and control characters are dropped.
        {"\x1b[1;32mGREEN-CODE\x1b[0m", "code GREEN-CODE"},
        {"\x1b" "7abc\x1b" "8", "code abc"},  // ESC and the character after it
        {"ab\x07" "c\x7f" "d\u0090e", "code abcde"},
        {"a\u0085b", command_without_code},  // next line (U+0085) is white space, not dropped
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(parse_pasted_code(c.pasted)), c.outcome) << c.pasted;
}

}  // namespace
}  // namespace ostrel::auth::loopback
