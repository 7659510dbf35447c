// The JSON reader's library as the proxy reaches it: loaded on first use, every function the
// program calls resolved from the installed library, and bodies passed through unread on a
// machine without it.
#include "proxy/forward/libsimdjson.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "proxy/forward/body.hpp"
#include "support/hidden_libraries.hpp"

namespace ostrel::proxy::forward::libsimdjson {
namespace {

constexpr std::string_view kRpc = R"({"jsonrpc":"2.0","method":"tools/list"})";
// A conversation whose key covers its system blocks as compact text: the spaced form must give
// the same key, which takes the library's minify.
constexpr std::string_view kCompact =
    R"({"system":[{"type":"text","text":"be brief"}],"messages":[{"role":"user","content":"hi"}]})";
constexpr std::string_view kSpaced =
    R"({"system" : [ {"type": "text", "text": "be brief"} ],"messages":[{"role":"user","content":"hi"}]})";

TEST(LibSimdjson, EveryFunctionResolvesAndBodiesAreRead) {
    const auto& loaded = load();
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(jsonrpc_method(RequestBody(kRpc)), "tools/list");
    ContextKeyCache cache;
    const auto key = conversation_key(RequestBody(kCompact), cache);
    ASSERT_TRUE(key);
    EXPECT_EQ(conversation_key(RequestBody(kSpaced), cache), key);
}

constexpr auto kChildVariable = "OSTREL_TEST_LIBSIMDJSON_HIDDEN";

TEST(LibSimdjson, WithoutTheLibraryBodiesPassThroughUnread) {
    if (std::getenv(kChildVariable)) {
        const auto& loaded = load();
        ASSERT_FALSE(loaded);
        EXPECT_TRUE(loaded.error().text().starts_with("cannot load libsimdjson.so.14: ")) << loaded.error().text();
        EXPECT_FALSE(jsonrpc_method(RequestBody(kRpc)));
        ContextKeyCache cache;
        EXPECT_FALSE(conversation_key(RequestBody(kCompact), cache));
        return;
    }
    testing::expect_passes_with_libraries_hidden({std::string(kLibrary)}, kChildVariable);
}

}  // namespace
}  // namespace ostrel::proxy::forward::libsimdjson
