// The "nb" protocol over the embedded asset table: lookups by exact path, the content types,
// the 404 answer, every served body against its file under web/, and the index page's filling.
#include "gui/window/native_protocol.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "brand.hpp"
#include "support/build_path.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "web_assets.hpp"

namespace ostrel::gui::window::native_protocol {
namespace {

namespace fs = std::filesystem;

// The source tree this build was configured from, as its cache records it.
fs::path source_dir() {
    std::ifstream cache(testing::build_path("CMakeCache.txt"));
    std::string line;
    // The trailing "=" belongs to the key, so what remains of the matching line is exactly the
    // path.
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    while (std::getline(cache, line))
        if (line.starts_with(key)) return line.substr(key.size());
    // Reached when the cache cannot be opened or holds no such line. The caller asserts that its
    // directory exists before walking it.
    return {};
}

// Compares names with exact case and returns the first match. A missing header gives an empty
// string, so expected values must not be empty or absence would go unnoticed.
std::string header(const Response& response, std::string_view name) {
    for (const auto& [key, value] : response.headers)
        if (key == name) return value;
    return "";
}

TEST(NbProtocol, LooksUpPathsExactly) {
    struct Row {
        const char* url;
        std::uint16_t status;
        const char* type;
    };
    // The root, with or without its slash, serves the index page. A query or fragment is cut off
    // before the lookup, but the path itself is taken literally: other letter case, a %2E for the
    // dot, a folder or a path without the /assets prefix gives 404. Another host gives 404 even
    // for a path that exists here.
    const std::vector<Row> table = {
        {"nb://nb.localhost/index.html", 200, "text/html; charset=utf-8"},
        {"nb://nb.localhost/", 200, "text/html; charset=utf-8"},
        {"nb://nb.localhost", 200, "text/html; charset=utf-8"},
        {"nb://nb.localhost/index.html?x=1#top", 200, "text/html; charset=utf-8"},
        {"nb://nb.localhost/assets/js/ostrel.js", 200, "text/javascript; charset=utf-8"},
        {"nb://nb.localhost/assets/JS/ostrel.js", 404, ""},
        {"nb://nb.localhost/js/ostrel.js", 404, ""},
        {"nb://nb.localhost/assets/js/ostrel%2Ejs", 404, ""},
        {"nb://nb.localhost/assets/js/", 404, ""},
        {"nb://nb.localhost/assets/css/", 404, ""},
        {"nb://nb.localhost/assets/js/ostrel.js?v=2", 200, "text/javascript; charset=utf-8"},
        {"nb://nb.localhost/assets/i18n/en-US/ostrel.ftl", 200, "text/plain; charset=utf-8"},
        {"nb://nb.localhost/assets/fonts/Inter-Regular.woff2", 200, "font/woff2"},
        {"nb://nb.localhost/assets/fonts/Inter-Bold.woff2", 200, "font/woff2"},
        {"nb://nb.localhost/assets/fonts/OpenSans-Regular.woff2", 200, "font/woff2"},
        {"nb://nb.localhost/assets/fonts/OpenSans-Bold.woff2", 200, "font/woff2"},
        {"nb://elsewhere.example/index.html", 404, ""},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.url);
        const auto response = handle_request(row.url);
        EXPECT_EQ(response.status, row.status);
        if (row.status == 200) {
            EXPECT_EQ(header(response, "Content-Type"), row.type);
            EXPECT_EQ(header(response, "Cache-Control"), "no-store, must-revalidate");
            EXPECT_EQ(header(response, "X-Content-Type-Options"), "nosniff");
        } else {
            // The whole header list is compared, so a 404 carries neither the cache nor the
            // nosniff header. The row's type is unused for these rows.
            EXPECT_EQ(response.headers, (std::vector<std::pair<std::string, std::string>>{
                                            {"Content-Type", "text/plain; charset=utf-8"}}));
            EXPECT_EQ(response.body_text(), "not found");
        }
    }
}

TEST(NbProtocol, AnUnknownPathIsLoggedAndTheForeignHostIsNot) {
    // Has to exist before the requests, since it can only hold what is logged during its lifetime.
    testing::LogCapture logs;
    handle_request("nb://nb.localhost/assets/missing.js");
    handle_request("nb://other.example/assets/missing.js");
    const auto warned = logs.with_message("GUI asset not found; serving 404");
    // Two requests but one record: the foreign host is answered without this warning.
    ASSERT_EQ(warned.size(), 1u);
    // The logged path starts at the slash, without scheme and host.
    EXPECT_EQ(warned[0].field("path"), "/assets/missing.js");
}

TEST(NbProtocol, ServesEveryFileOfWebUnchangedAndFromConstantData) {
    const auto web = source_dir() / "web";
    ASSERT_TRUE(fs::is_directory(web)) << web;
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(web)) {
        if (!entry.is_regular_file()) continue;
        const auto relative = fs::relative(entry.path(), web).generic_string();
        // The index page is a template that is filled before serving, so its bytes differ from the
        // file. Licence texts are not part of the asset tables, and counting them would break the
        // total at the end.
        if (relative == "index.html" || relative.ends_with("LICENSE.txt")) continue;
        SCOPED_TRACE(relative);
        ++files;
        const auto response = handle_request("nb://nb.localhost/assets/" + relative);
        // Fatal, because comparing a "not found" body with the file would only add noise.
        ASSERT_EQ(response.status, 200);
        EXPECT_EQ(response.body_text(), testing::read_file(entry.path()));
        // This alternative of the body is a view of bytes held elsewhere, so an asset is handed
        // out without building an owned copy.
        EXPECT_TRUE(std::holds_alternative<std::span<const unsigned char>>(response.body));
    }
    // The loop finds files that lack a table entry; this finds the reverse, an entry whose file is
    // gone from web/.
    EXPECT_EQ(files, web_assets::asset_table().size() + web_assets::font_table().size());
}

TEST(NbProtocol, ContentTypesFollowTheExtension) {
    // Letter case of the extension is ignored, and only the last one counts, so x.tar.gz is
    // treated as gz. A leading dot, as in .bashrc, starts a name and not an extension, and a dot
    // in a folder name, as in a.b/c, does not count. Whatever has no known extension falls back to
    // application/octet-stream.
    const std::vector<std::pair<const char*, const char*>> table = {
        {"a/b.PNG", "image/png"},      {"x.tar.gz", "application/gzip"}, {".bashrc", "application/octet-stream"},
        {"..", "application/octet-stream"}, {"noext", "application/octet-stream"}, {"a.MJS", "text/javascript; charset=utf-8"},
        {"f.ftl", "text/plain; charset=utf-8"}, {"s.sig", "application/octet-stream"}, {"a.b/c", "application/octet-stream"},
        {"p.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    };
    for (const auto& [path, type] : table) EXPECT_EQ(content_type_for(path), type) << path;
}

// Starts from the current brand, so the fields not passed in keep real values, and sets the three
// that the page tests vary.
brand::Brand brand_with(std::string_view name, std::string_view css, bool dark) {
    brand::Brand brand = brand::current();
    brand.display_name = name;
    brand.css_override = css;
    brand.force_dark = dark;
    return brand;
}

TEST(NbIndexPage, FillsThePlaceholdersAndEscapesTheName) {
    // With empty CSS and no forced dark mode nothing is inserted before </head>. The name is
    // escaped for both element text and double-quoted attributes; the single quote stays as it is,
    // so the placeholder must not be used inside a single-quoted attribute.
    const auto page = web_assets::fill_template(
        "<title>__APP_NAME__</title><meta content=\"__APP_NAME__\">__PLATFORM__ __PLATFORM_DISPLAY__</head></head>",
        brand_with("A<b> & \"c\" 'd'", "", false));
    EXPECT_EQ(page, "<title>A&lt;b&gt; &amp; &quot;c&quot; 'd'</title><meta content=\"A&lt;b&gt; &amp; &quot;c&quot; 'd'\">"
                    "linux Linux</head></head>");
    // The second </head> shows that the insertion happens at the first one only. The style comes
    // before the script, and the CSS goes in unescaped.
    const auto styled = web_assets::fill_template("<head></head><p></head>", brand_with("n", ":root{--x:1}", true));
    EXPECT_EQ(styled, "<head><style id=\"brand-theme\">:root{--x:1}</style>"
                      "<script>window.__NB_FORCE_DARK__ = true;</script></head><p></head>");
    // An ampersand is escaped even when it already starts an entity, so escaping twice changes the
    // text. A value must pass through here exactly once.
    EXPECT_EQ(web_assets::html_escape("&lt;"), "&amp;lt;");
}

TEST(NbIndexPage, TheServedPageHasNoPlaceholderLeftAndItsPolicyAllowsTheDarkScript) {
    const auto response = handle_request("nb://nb.localhost/");
    const auto page = response.body_text();
    // No name in this list is contained in another: __PLATFORM__ does not occur within
    // __PLATFORM_DISPLAY__, nor __VERSION__ within __OSTREL_VERSION__. A hit therefore points to
    // the placeholder it names.
    for (const char* placeholder : {"__VERSION__", "__OSTREL_VERSION__", "__GIT_SHA__", "__BUILD_DATE__", "__ICON_SVG__",
                                    "__LOGO_SVG__", "__PLATFORM_DISPLAY__", "__PLATFORM__", "__APP_NAME__", "__VENDOR__"})
        EXPECT_EQ(page.find(placeholder), std::string::npos) << placeholder;
    // Like the "linux Linux" expectation above, this holds for a Linux build.
    EXPECT_NE(page.find("is-platform-linux"), std::string::npos);
    // A hash in a content security policy matches the exact text of an inline script. Changing
    // even a space in the dark-mode script means updating the policy in the page and this value
    // together.
    EXPECT_NE(page.find("'sha256-us6l+l3RFA+tuyMjbmbnEdP6ICvz1wYRbLvEh2BECi8='"), std::string::npos);
    // Browsers look for the charset declaration near the start of the document, within the first
    // 1024 bytes, so the long policy must not come before it.
    EXPECT_LT(page.find("<meta charset=\"utf-8\">"), page.find("Content-Security-Policy"));
}

}  // namespace
}  // namespace ostrel::gui::window::native_protocol
