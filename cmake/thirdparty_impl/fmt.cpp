// fmt's compiled half for optimised builds: its out-of-line functions from the headers, and those
// instantiations the headers declare extern that the program uses (locale-aware separators, and
// the locale that chrono formatting reads).
#include <fmt/format-inl.h>

namespace fmt::detail {

template FMT_API auto thousands_sep_impl<char>(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto decimal_point_impl<char>(locale_ref) -> char;
template FMT_API auto locale_ref::get<std::locale>() const -> std::locale;

}  // namespace fmt::detail
