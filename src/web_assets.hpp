// The front end compiled into the program: the asset table generated from web/ (style
// sheets, scripts, the message catalog, in path order), the four fonts, and the index page
// filled from the brand for every request.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "brand.hpp"

namespace ostrel::web_assets {

struct Asset {
    std::string_view path;  // relative to "/assets/"
    std::span<const unsigned char> body;
};

// Every file under web/css, web/js and web/i18n, in path order.
std::span<const Asset> asset_table();
// The four fonts, each under its full request path ("/assets/fonts/…").
std::span<const Asset> font_table();

// The index template with its placeholders.
std::string_view index_template();

// "&" first, then "<", ">" and the double quote; the apostrophe stays.
std::string html_escape(std::string_view text);

// The template with every placeholder replaced in order, then the brand style element and the
// dark-only script inserted before the first "</head>".
std::string fill_template(std::string_view page, const brand::Brand& brand = brand::current());

std::string index_html(const brand::Brand& brand = brand::current());

}  // namespace ostrel::web_assets
