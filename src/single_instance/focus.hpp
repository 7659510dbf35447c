// The focus request a second start sends to the running GUI instance's focus server.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::single_instance {

inline constexpr std::chrono::milliseconds kFocusConnectTimeout{250};
inline constexpr std::chrono::milliseconds kFocusWriteTimeout{250};
inline constexpr std::chrono::milliseconds kFocusReadTimeout{2000};

// The request's exact bytes, the token inserted unchanged (it is URL-safe, sidecar.hpp).
std::string focus_request(std::string_view token);

// Sends the focus request on a new connection to 127.0.0.1:`port` (connect within 250 ms, each
// write within 250 ms, each read within 2 s) and reads up to 16 bytes of the answer. True when
// they begin with "HTTP/1.1 204": the running instance has brought its window to the front.
// Any failure or any other answer is false.
bool request_focus(std::uint16_t port, std::string_view token);

}  // namespace ostrel::single_instance
