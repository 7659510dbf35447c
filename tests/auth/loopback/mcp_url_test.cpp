#include "auth/loopback/mcp_url.hpp"

#include <gtest/gtest.h>

namespace ostrel::auth::loopback {
namespace {

TEST(LocalMcpUrl, Cases) {
    const struct {
        const char* url;
        bool local;
    } cases[] = {
        {"http://127.0.0.1:48217/mcp/docs", true},
        {"http://localhost:48217/mcp/wiki/", true},
        {"http://[::1]:9/mcp/a/b/c", true},
        {"HTTP://LOCALHOST/mcp/x", true},
        {"https://127.0.0.1:48217/mcp/docs", false},
        {"http://127.0.0.2:48217/mcp/docs", false},
        {"http://localhost:48217/api/mcp/docs", false},
        {"http://localhost:48217/mcp/", false},
        {"http://localhost:48217/mcp", false},
        {"http://localhost:48217/mcp//docs", false},
        {"http://localhost:48217/mcp/../api/x", false},
        {"http://localhost.evil.example/mcp/docs", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(auth::loopback::is_local_mcp_url(c.url), c.local) << c.url;
}

}  // namespace
}  // namespace ostrel::auth::loopback
