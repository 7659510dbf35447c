// Where the GUI window reopens: its last position, size and maximised state, kept in
// "window-state.json" in the metadata folder, and the test of whether a saved position is
// still on one of the monitors that exist now. Nothing here reports an error: a record that
// cannot be read is none, one that cannot be written is logged at DEBUG.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "brand.hpp"
#include "json/strict.hpp"
#include "platform/environment.hpp"

namespace ostrel::window_state {

// Virtual-screen pixels.
struct WindowGeometry {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool maximized = false;

    friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

// A monitor's area, or a window's.
struct Rect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

inline constexpr std::uint32_t kMinWidth = 800;
inline constexpr std::uint32_t kMinHeight = 600;

// Keys "x", "y", "width", "height", "maximized" in that order. Reading needs the first four;
// "maximized" is false when absent; other keys are ignored.
void to_json(nlohmann::ordered_json& out, const WindowGeometry& geometry);
std::expected<WindowGeometry, json::Error> json_read(const json::Value& v, json::Tag<WindowGeometry>);

// The metadata folder + "window-state.json"; none without a metadata folder.
std::optional<std::filesystem::path> path(const platform::Environment& env = {},
                                          const brand::Brand& brand = brand::current());

// The saved record; none when there is no path, no file, or no valid record in it.
std::optional<WindowGeometry> load_geometry(const platform::Environment& env = {},
                                            const brand::Brand& brand = brand::current());

// Writes the record as indented JSON (two spaces) to a private file, creating its folder.
// Failures log DEBUG "window-state dir unavailable" or "window geometry not persisted"
// (target "nimbrel_ostrel::window_state", field `error`).
void persist(const WindowGeometry& geometry, const platform::Environment& env = {},
             const brand::Brand& brand = brand::current());

// True when the rectangles share area; edges that only touch do not. Right and bottom edges
// saturate at the largest signed 32-bit value.
bool intersects(const Rect& a, const Rect& b);

// The geometry to open with: none when no monitor overlaps the saved rectangle; otherwise the
// saved one with a width of at most 800 raised to 800 and a height of at most 600 to 600.
std::optional<WindowGeometry> restore(const WindowGeometry& saved, std::span<const Rect> monitors);

}  // namespace ostrel::window_state
