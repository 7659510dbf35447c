/*
 * Keeps the window geometry in a small JSON file and decides whether a saved geometry can still be
 * used. Loading and saving meet at the file named by `path`, and both give up quietly when there
 * is none. Restoring touches no disk: it takes a record and the current monitor rectangles, tests
 * them for overlap, and only then raises a size that is too small.
 */
#include "window_state.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "basedirs.hpp"
#include "fsutil/files.hpp"
#include "io/error.hpp"
#include "obs/event.hpp"

namespace ostrel::window_state {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "nimbrel_ostrel::window_state";

// The sum is made in 64 bits, where it cannot overflow, and then capped: start 2147483000 with
// size 1000 gives 2147483647, not a negative edge. No lower cap is needed because the size is
// unsigned.
std::int32_t saturating_end(std::int32_t start, std::uint32_t size) {
    const std::int64_t end = std::int64_t{start} + std::int64_t{size};
    return static_cast<std::int32_t>(std::min<std::int64_t>(end, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// The ordered JSON type keeps the keys in the order given here; the default one would sort them by
// name. The JSON library finds this function by argument type when `persist` converts a geometry.
void to_json(nlohmann::ordered_json& out, const WindowGeometry& geometry) {
    out = nlohmann::ordered_json{{"x", geometry.x},
                                 {"y", geometry.y},
                                 {"width", geometry.width},
                                 {"height", geometry.height},
                                 {"maximized", geometry.maximized}};
}

std::expected<WindowGeometry, json::Error> json_read(const json::Value& v, json::Tag<WindowGeometry>) {
    auto f = TRY(json::Fields::open(v, "WindowGeometry"));
    // Positions are signed because a monitor left of or above the main one has negative
    // coordinates, such as x = -1920; a negative size is not a valid record.
    const auto x = TRY(f.required<std::int32_t>("x"));
    const auto y = TRY(f.required<std::int32_t>("y"));
    const auto width = TRY(f.required<std::uint32_t>("width"));
    const auto height = TRY(f.required<std::uint32_t>("height"));
    const auto maximized = TRY(f.or_default<bool>("maximized", false));
    return WindowGeometry{x, y, width, height, maximized};
}

std::optional<fs::path> path(const platform::Environment& env, const brand::Brand& brand) {
    auto dir = basedirs::metadata_dir(env, brand);
    if (!dir) return std::nullopt;
    return *dir / "window-state.json";
}

std::optional<WindowGeometry> load_geometry(const platform::Environment& env, const brand::Brand& brand) {
    const auto file = path(env, brand);
    if (!file) return std::nullopt;
    auto text = fsutil::read_to_string_if_exists(*file);
    // Two layers are tested: a failed read, then a file that does not exist. Only after both may
    // the text be dereferenced twice below.
    if (!text || !*text) return std::nullopt;
    auto geometry = json::read_text<WindowGeometry>(**text);
    if (!geometry) return std::nullopt;
    return *geometry;
}

void persist(const WindowGeometry& geometry, const platform::Environment& env, const brand::Brand& brand) {
    const auto file = path(env, brand);
    if (!file) return;
    const std::string text = nlohmann::ordered_json(geometry).dump(2);
    std::error_code ec;
    // A folder that already exists is no error here. The `ec` overload reports a failure as a
    // value, so it ends in the log instead of an exception.
    fs::create_directories(file->parent_path(), ec);
    if (ec) {
        LOG_DEBUG(kTarget, "window-state dir unavailable", {"error", io::os_error(ec.value()).text()});
        return;
    }
    if (auto written = fsutil::write_private_file(*file, text); !written)
        LOG_DEBUG(kTarget, "window geometry not persisted", {"error", written.error().text()});
}

// The strict comparisons leave touching edges out: on a monitor spanning 0 to 1920, a window
// starting at x = 1920 fails 1920 < 1920.
bool intersects(const Rect& a, const Rect& b) {
    return a.left < saturating_end(b.left, b.width) && b.left < saturating_end(a.left, a.width) &&
           a.top < saturating_end(b.top, b.height) && b.top < saturating_end(a.top, a.height);
}

std::optional<WindowGeometry> restore(const WindowGeometry& saved, std::span<const Rect> monitors) {
    const Rect window{saved.x, saved.y, saved.width, saved.height};
    // Overlap with one monitor is enough, so a window may still lie partly off screen. An empty
    // monitor list gives none.
    if (std::ranges::none_of(monitors, [&](const Rect& monitor) { return intersects(window, monitor); }))
        return std::nullopt;
    // Raised only after the overlap test, which therefore judges the saved size. A saved 640 by
    // 900 becomes 800 by 900; position and maximised state are kept.
    WindowGeometry out = saved;
    if (out.width <= kMinWidth) out.width = kMinWidth;
    if (out.height <= kMinHeight) out.height = kMinHeight;
    return out;
}

}  // namespace ostrel::window_state
