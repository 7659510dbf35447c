// Fresh names for temporary files and folders: a prefix and six random ASCII letters or digits,
// drawn again while the name is taken, at most 65,536 names in all.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "io/error.hpp"

namespace ostrel::fsutil {

inline constexpr std::size_t kUniqueNameAttempts = 65'536;

// Six characters drawn at random from the 62 ASCII letters and digits.
std::string random_name_suffix();

// Calls `create` with `dir` / (`prefix` + a random suffix) until it gives anything but an
// AlreadyExists error; after 65,536 taken names the error is "too many temporary files exist".
// The result is the path used, paired with what `create` made unless that is nothing.
template <class Create>
auto create_with_unique_name(const std::filesystem::path& dir, std::string_view prefix, Create&& create) {
    using Made = typename std::invoke_result_t<Create&, const std::filesystem::path&>::value_type;
    using Result = std::expected<
        std::conditional_t<std::is_void_v<Made>, std::filesystem::path, std::pair<std::filesystem::path, Made>>,
        io::Error>;
    for (std::size_t attempt = 0; attempt < kUniqueNameAttempts; ++attempt) {
        auto path = dir / (std::string(prefix) + random_name_suffix());
        auto made = create(path);
        if (made) {
            if constexpr (std::is_void_v<Made>)
                return Result(std::move(path));
            else
                return Result(std::pair{std::move(path), std::move(*made)});
        }
        if (made.error().kind != io::ErrorKind::AlreadyExists) return Result(std::unexpected(std::move(made.error())));
    }
    return Result(std::unexpected(io::error(io::ErrorKind::AlreadyExists, "too many temporary files exist")));
}

}  // namespace ostrel::fsutil
