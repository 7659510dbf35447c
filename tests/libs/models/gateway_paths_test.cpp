/*
 * Checks how gateway URLs and paths are built from caller text, and how incoming paths are
 * classified by their prefix. The builders encode text that can stand as a path segment and return
 * an error for text that would alter the path's structure, so their results are compared as
 * std::expected values. The classifiers match whole segments, which keeps a longer name with the
 * same beginning out.
 */
#include "models/gateway_paths.hpp"

#include <gtest/gtest.h>

namespace ostrel::models {
namespace {

TEST(GatewayPaths, OtelUrlDropsEveryTrailingSlash) {
    // Both slashes go before "/otel" is added, so the result has no empty segment. A path already
    // in the base URL is kept.
    EXPECT_EQ(otel_url("https://gw.example//"), "https://gw.example/otel");
    EXPECT_EQ(otel_url("https://gw.example/base"), "https://gw.example/base/otel");
}

TEST(GatewayPaths, BuildersEncodeEachSegment) {
    struct Case {
        // The builder runs while the table is initialised; the loop then looks only at the stored
        // result.
        std::expected<std::string, GatewayPathError> built;
        std::string_view path;
    };
    // Encoding works on UTF-8 bytes, so one accented letter becomes two escapes such as %C3%A9,
    // and a literal percent sign becomes %25. The dot, hyphen and tilde stay as they are. In
    // plugin_file_path the slashes separate segments and are kept.
    const Case cases[] = {
        {download_path("ostrel-0.75.0.tar.gz"), "/v1/ostrel/download/ostrel-0.75.0.tar.gz"},
        {download_path("a b?c#d%e"), "/v1/ostrel/download/a%20b%3Fc%23d%25e"},
        {drive_blob_path("ab12"), "/v1/ostrel/drive/blob/ab12"},
        {plugin_archive_path("acme.tools", "1.2.0~rc1"), "/v1/ostrel/plugins/acme.tools/archive/1.2.0~rc1"},
        {plugin_archive_path("a:b", "v+1"), "/v1/ostrel/plugins/a%3Ab/archive/v%2B1"},
        {plugin_file_path("acme", "skills/a/SKILL.md"), "/v1/ostrel/plugins/acme/skills/a/SKILL.md"},
        {plugin_file_path("acme", "docs/read me?.md"), "/v1/ostrel/plugins/acme/docs/read%20me%3F.md"},
        {plugin_file_path("acme", "\xc3\xa9t\xc3\xa9.md"), "/v1/ostrel/plugins/acme/%C3%A9t%C3%A9.md"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.built) << c.path << ": " << c.built.error().text();
        EXPECT_EQ(*c.built, c.path);
    }
}

TEST(GatewayPaths, BuildersRefuseTextsThatWouldChangeThePath) {
    using enum GatewayPathError::Kind;
    struct Case {
        std::expected<std::string, GatewayPathError> built;
        GatewayPathError error;
        std::string_view text;
    };
    // A slash in a single segment is refused, not encoded as %2F. A bad file path gives
    // InvalidPath, whose message omits the text although the error still carries it; a bad plugin
    // id gives UnsafeSegment, which quotes it.
    const Case cases[] = {
        {download_path("../ostrel"), {UnsafeSegment, "../ostrel"}, "unsafe path segment `../ostrel`"},
        {download_path(".."), {UnsafeSegment, ".."}, "unsafe path segment `..`"},
        {drive_blob_path(""), {UnsafeSegment, ""}, "unsafe path segment ``"},
        {drive_blob_path("."), {UnsafeSegment, "."}, "unsafe path segment `.`"},
        {plugin_archive_path("acme", "1/../../x"), {UnsafeSegment, "1/../../x"}, "unsafe path segment `1/../../x`"},
        {plugin_archive_path("..", "1.0"), {UnsafeSegment, ".."}, "unsafe path segment `..`"},
        {plugin_file_path("a/b", "x.md"), {UnsafeSegment, "a/b"}, "unsafe path segment `a/b`"},
        {plugin_file_path("acme", "../secret"), {InvalidPath, "../secret"}, "Invalid relative path"},
        {plugin_file_path("acme", "/etc/passwd"), {InvalidPath, "/etc/passwd"}, "Invalid relative path"},
        {plugin_file_path("acme", "a\\b"), {InvalidPath, "a\\b"}, "Invalid relative path"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.built) << c.text << " built " << *c.built;
        EXPECT_EQ(c.built.error(), c.error);
        EXPECT_EQ(c.built.error().text(), c.text);
    }
}

TEST(GatewayPaths, PathTests) {
    struct Case {
        std::string_view path;
        bool hook, mcp, otel;
    };
    // A hook path needs something after "/api/public/hooks/", whereas the bare "/mcp" and "/otel"
    // already count as matches.
    const Case cases[] = {
        {"/api/public/hooks", false, false, false},
        {"/api/public/hooks/", false, false, false},
        {"/api/public/hooks/x", true, false, false},
        {"/api/public/hooks/pre-tool/acme", true, false, false},
        {"/api/public/hooksx", false, false, false},
        {"/mcp", false, true, false},
        {"/mcp/files", false, true, false},
        {"/mcpx", false, false, false},
        {"/otel", false, false, true},
        {"/otel/v1/traces", false, false, true},
        {"/otelx", false, false, false},
        {"/v1/messages", false, false, false},
        {"", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_hook_path(c.path), c.hook) << c.path;
        EXPECT_EQ(is_mcp_path(c.path), c.mcp) << c.path;
        EXPECT_EQ(is_otel_path(c.path), c.otel) << c.path;
    }
    // A path is under itself and under a prefix followed by a slash; "/ab" merely shares its first
    // characters with "/a".
    EXPECT_TRUE(path_is_under("/a/b", "/a"));
    EXPECT_TRUE(path_is_under("/a", "/a"));
    EXPECT_FALSE(path_is_under("/ab", "/a"));
    EXPECT_FALSE(path_is_under("/", "/a"));
}

TEST(GatewayPaths, McpServerFromPath) {
    // The server is the first segment after "/mcp/" and the rest is ignored. An empty segment
    // gives no server, so "/mcp//tools" does not fall through to "tools".
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"/mcp/files/tools", "files"}, {"/mcp/files", "files"}, {"/mcp/files/", "files"},
        {"/mcp", std::nullopt},        {"/mcp/", std::nullopt}, {"/mcp//tools", std::nullopt},
        {"/mcpx/files", std::nullopt}, {"mcp/files", std::nullopt},
    };
    for (const auto& [path, server] : cases) EXPECT_EQ(mcp_server_from_path(path), server) << path;
}

}  // namespace
}  // namespace ostrel::models
