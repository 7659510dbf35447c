// Counts the model tokens a response reports while it streams back to the host app, without
// delaying or changing a byte of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "feedback/activity_log.hpp"
#include "proxy/state.hpp"

namespace ostrel::proxy {

inline constexpr std::size_t kUsageJsonBound = 262'144;
// Past this many bytes without a line feed an event stream is no longer counted.
inline constexpr std::size_t kUsageLineBound = 1'048'576;

// Adds one message and its tokens to `stats` and writes "tokens: +{} in / +{} out (total {} msgs)".
void record_usage(ProxyStats& stats, const feedback::ActivityLog& activity, std::uint64_t input, std::uint64_t output);

// One per forwarded response; `stats` and `activity` outlive it. `count` is set by forwarding
// for 2xx answers to paths ending "/v1/messages" or "/messages".
class UsageInspector {
public:
    UsageInspector(std::string_view content_type, bool count, ProxyStats& stats, const feedback::ActivityLog& activity);
    UsageInspector(const UsageInspector&) = delete;
    UsageInspector& operator=(const UsageInspector&) = delete;
    ~UsageInspector();

    // Reads along one chunk of the upstream body before it is passed on.
    void on_chunk(std::string_view chunk);
    // At the end of the body, or when it is dropped; later calls do nothing. The destructor
    // calls it too.
    void finish();

private:
    enum class Mode { Off, EventStream, JsonBody };
    void on_line(std::string_view line);

    Mode mode_;
    ProxyStats& stats_;
    const feedback::ActivityLog& activity_;
    std::string buffer_;
    std::uint64_t input_ = 0;
    std::uint64_t output_ = 0;
    bool finished_ = false;
};

}  // namespace ostrel::proxy
