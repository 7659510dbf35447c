// Keep-alive for streamed event responses: clients and intermediaries drop an event stream that
// stays silent too long, so a comment frame is sent whenever the upstream body has been silent
// for a whole period.
#pragma once

#include <chrono>
#include <string_view>

#include "proxy/message.hpp"

namespace ostrel::proxy::keepalive {

inline constexpr std::string_view kFrame = ": keepalive\n\n";

// `body` passed through unchanged, with kFrame yielded after each whole period in which it
// yielded nothing: the first one period after this call, every chunk or frame restarting the
// period. Frames go only between events (at the start, or after the blank line that ends one);
// an event left unfinished gets none however long the upstream pauses. The wrapped body is
// pulled by a task of its own and the period kept by another, both feeding one queue the
// stream reads in order, so a frame never cuts a chunk nor takes one's place. Dropping the
// returned stream ends both tasks, the pump once its pending pull returns.
ChunkStream KeepAlive(ChunkStream body, std::chrono::steady_clock::duration period);

}  // namespace ostrel::proxy::keepalive
