/*
 * Hands out front-end bytes embedded in the program as views, without copying, and builds the
 * index page as a new string on each call. For that page the template is copied, brand and build
 * values take the place of its placeholders, and brand styling is then inserted into the head.
 * Both the escaping and the filling rest on one in-place replace routine.
 */
#include "web_assets.hpp"

#include <array>

#include "buildinfo.hpp"
#include "web_asset_table.inc"

namespace ostrel::web_assets {

namespace {

// The search resumes behind the inserted text, so replacing "&" with "&amp;" does not meet its own
// "&" again. `from` must not be empty: an empty pattern matches at every position and the loop
// would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

std::span<const Asset> asset_table() { return kWebAssetTable; }
std::span<const Asset> font_table() { return kWebFontTable; }
std::string_view index_template() {
    return {reinterpret_cast<const char*>(embedded::web_index_html), sizeof embedded::web_index_html};
}

std::string html_escape(std::string_view text) {
    std::string out(text);
    // Done later, this would escape the entities made below: "<" would end as "&amp;lt;".
    replace_all(out, "&", "&amp;");
    replace_all(out, "<", "&lt;");
    replace_all(out, ">", "&gt;");
    replace_all(out, "\"", "&quot;");
    return out;
}

std::string fill_template(std::string_view page, const brand::Brand& brand) {
    std::string out(page);
    // No placeholder contains another: "__OSTREL_VERSION__" has a single underscore before
    // VERSION, so the first entry leaves it alone. The SVG values go in as markup, the two names
    // as escaped text.
    const std::array<std::pair<std::string_view, std::string>, 10> placeholders = {{
        {"__VERSION__", std::string(brand.version)},
        {"__OSTREL_VERSION__", OSTREL_VERSION},
        {"__GIT_SHA__", std::string(buildinfo::git_sha_short()).substr(0, 7)},
        {"__BUILD_DATE__", std::string(buildinfo::build_date())},
        {"__ICON_SVG__", std::string(brand.icon_svg)},
        {"__LOGO_SVG__", std::string(brand.wordmark_svg)},
        {"__PLATFORM_DISPLAY__", "Linux"},
        {"__PLATFORM__", "linux"},
        {"__APP_NAME__", html_escape(brand.display_name)},
        {"__VENDOR__", html_escape(brand.company)},
    }};
    for (const auto& [placeholder, value] : placeholders) replace_all(out, placeholder, value);

    std::string addition;
    if (!brand.css_override.empty())
        addition += "<style id=\"brand-theme\">" + std::string(brand.css_override) + "</style>";
    if (brand.force_dark) addition += "<script>window.__NB_FORCE_DARK__ = true;</script>";
    // Inserted after the replacements, so placeholder text inside the brand's CSS stays as
    // written. At the end of the head the style follows the page's earlier head styles and wins
    // over rules of equal specificity. A page without a closing head tag stays unchanged.
    if (const auto head = out.find("</head>"); !addition.empty() && head != std::string::npos) out.insert(head, addition);
    return out;
}

std::string index_html(const brand::Brand& brand) { return fill_template(index_template(), brand); }

}  // namespace ostrel::web_assets
