// The focus server: how a second start of the program brings this instance's window to the
// front. A thread ("ostrel-focus-server") serves one connection at a time on 127.0.0.1 at a port
// the system picked; the port and a fresh token go into the running-instance record
// (single_instance/sidecar.hpp), which only this user can read.
//
// Exactly "POST /api/focus_window?t={token} ..." (the token as the first "t=" item of the query,
// not percent-decoded, compared in constant time) posts one FocusWindow and is answered with the
// 46-byte 204; anything else gets the 45-byte 404 and is not logged. A client has 2 s from its
// accept to send a head of at most 8 191 bytes, and each write may take 2 s; otherwise it is
// dropped without an answer. Failing to set a time-out, read or write logs ERROR "focus request
// failed" {error}; a failed accept logs WARN "focus-server: accept failed: {error}" (also on
// standard error) and the server accepts again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "gui/app.hpp"
#include "gui/emit/sink.hpp"
#include "io/error.hpp"
#include "platform/environment.hpp"
#include "platform/known_folders.hpp"
#include "tasks/owned_thread.hpp"

namespace ostrel::gui::server {

inline constexpr std::string_view kFocusPath = "/api/focus_window";
inline constexpr std::string_view kFocusThreadName = "ostrel-focus-server";
inline constexpr std::string_view kAccepted = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kRefused = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
// From the accept to the head's empty line; also each write's limit.
inline constexpr std::chrono::seconds kFocusClientLimit{2};
// A head longer than this is dropped.
inline constexpr std::size_t kFocusHeadLimit = 8191;
inline constexpr std::chrono::milliseconds kFocusStopConnectLimit{500};

// "http://127.0.0.1:{port}/".
std::string local_url(std::uint16_t port);

struct StartError {
    struct Bind {
        io::Error source;
    };
    struct RecordPath {
        platform::RuntimeDirError source;
    };
    struct RecordWrite {
        std::filesystem::path path;
        io::Error source;
    };
    struct Thread {
        std::string cause;
    };
    std::variant<Bind, RecordPath, RecordWrite, Thread> kind;

    // "bind 127.0.0.1: {error}" / the record path's error / "write {path}: {error}" /
    // "start thread ostrel-focus-server: {cause}".
    std::string text() const;
};

class RunningServer final : public FocusServer {
public:
    RunningServer(std::uint16_t port, tasks::owned_thread::OwnedThread thread) : port_(port), thread_(std::move(thread)) {}
    std::uint16_t port() const override { return port_; }
    // Raises the stop flag and wakes the thread with one connection of its own (made within
    // 500 ms; its failure is the error), then joins it. The record stays.
    std::expected<void, std::string> stop() override;

private:
    std::uint16_t port_;
    tasks::owned_thread::OwnedThread thread_;
};

// Binds the listener, mints the token, logs INFO "single-instance focus server listening"
// {port}, writes the record {pid, port, token} as a private file at single_instance::sidecar_path
// of `env`, and starts the thread posting to `sink`. On failure the listener is closed; a record
// already written stays.
std::expected<std::unique_ptr<RunningServer>, StartError> start(emit::UiSink sink, const platform::Environment& env = {});

}  // namespace ostrel::gui::server
