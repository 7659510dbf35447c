// The JSON reader's library as the proxy reaches it: loaded on first use, both functions the
// program calls resolved from the installed library, and bodies passed through unread on a
// machine without it.
#include "proxy/forward/libsimdjson.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "proxy/forward/body.hpp"
#include "support/hidden_libraries.hpp"

namespace ostrel::proxy::forward::libsimdjson {
namespace {

constexpr std::string_view kSession = "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b";
// White space the tagged body loses when the reader rewrites it compactly.
constexpr std::string_view kChat = R"({"model":"m", "messages":[{"role":"user","content":"hi"}]})";

http::fields opencode_session() {
    http::fields headers;
    headers.insert("x-opencode-session", kSession);
    return headers;
}

TEST(LibSimdjson, BothFunctionsResolveAndBodiesAreRead) {
    const auto& loaded = load();
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(jsonrpc_method(RequestBody(R"({"jsonrpc":"2.0","method":"tools/list"})")), "tools/list");
    const auto tagged = tag_request("/v1/chat/completions", opencode_session(), RequestBody(kChat));
    EXPECT_EQ(tagged.bytes(), std::string(R"({"model":"m","messages":[{"role":"user","content":"hi"}],)") +
                                  R"("metadata":{"user_id":"{\"session_id\":\")" + std::string(kSession) + R"(\"}"}})");
}

constexpr auto kChildVariable = "OSTREL_TEST_LIBSIMDJSON_HIDDEN";

TEST(LibSimdjson, WithoutTheLibraryBodiesPassThroughUnread) {
    if (std::getenv(kChildVariable)) {
        const auto& loaded = load();
        ASSERT_FALSE(loaded);
        EXPECT_TRUE(loaded.error().text().starts_with("cannot load libsimdjson.so.14: ")) << loaded.error().text();
        EXPECT_FALSE(jsonrpc_method(RequestBody(R"({"jsonrpc":"2.0","method":"tools/list"})")));
        EXPECT_EQ(tag_request("/v1/chat/completions", opencode_session(), RequestBody(kChat)).bytes(), kChat);
        return;
    }
    testing::expect_passes_with_libraries_hidden({std::string(kLibrary)}, kChildVariable);
}

}  // namespace
}  // namespace ostrel::proxy::forward::libsimdjson
