// The focus server over real loopback sockets, with a sink whose events the test takes: what
// each request is answered and posts, the clients it drops, its record, its stop; and how the
// settings window's opening starts it once and reports it.
#include "gui/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gui/handlers/quit.hpp"
#include "gui/handlers/settings.hpp"
#include "gui/loop/gui_app_home.hpp"
#include "json/strict.hpp"
#include "net/blocking_tcp.hpp"
#include "single_instance/focus.hpp"
#include "single_instance/sidecar.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::gui::server {
namespace {

using namespace std::chrono_literals;
namespace tcp = net::blocking_tcp;

// The tests compare answers with these texts byte for byte, so another header or a changed order
// fails. Neither answer has a body, which Content-Length: 0 tells the client.
constexpr std::string_view kFocusNoContent = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kFocusNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

// What a client got: the answer's bytes, and whether the server ended the connection (rather
// than the client giving up waiting).
struct FocusExchange {
    std::string answer;
    bool closed_by_server = false;
};

// Sends `pieces` on one connection, pausing between them, then reads until the connection ends.
FocusExchange focus_exchange(std::uint16_t port, const std::vector<std::string>& pieces,
                             std::chrono::milliseconds pause = 0ms) {
    FocusExchange exchange;
    auto fd = tcp::connect({boost::asio::ip::address_v4::loopback(), port}, 1s);
    if (!fd) {
        // The failure is recorded and an empty exchange is returned, so a caller goes on and its
        // own checks fail as well, instead of reading from a missing socket.
        ADD_FAILURE() << "connect: " << fd.error().text();
        return exchange;
    }
    // This wait has to outlast the server's own deadline for a slow client. If the read timed out
    // first, a client that the server was about to drop would be taken for one that gave up.
    EXPECT_TRUE(tcp::set_read_timeout(fd->get(), 15s));
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(pause);
        // A server that has dropped the client may refuse the rest: what it answered still counts.
        if (!tcp::send_all(fd->get(), pieces[i])) break;
    }
    std::array<char, 256> chunk{};
    for (;;) {
        const auto got = tcp::receive(fd->get(), chunk);
        if (got && *got > 0) {
            exchange.answer.append(chunk.data(), *got);
            continue;
        }
        // A read of zero bytes is an orderly end. A reset counts too, because closing a socket
        // with unread input makes TCP send one, as can happen to the oversized requests. Any other
        // error, such as the read timeout, leaves the flag false.
        exchange.closed_by_server = got || got.error().os_code == ECONNRESET;
        return exchange;
    }
}

// Taking the events empties the sink, so the count covers what was posted since the last call.
// Each check therefore starts from zero, and a count of 1 cannot come from an earlier request.
std::size_t focus_events(const emit::UiSink& sink) {
    std::size_t count = 0;
    for (const auto& event : sink.take_all()) count += event.as<ui_event::FocusWindow>() ? 1 : 0;
    return count;
}

// This process's threads called `name` (as /proc shows it, with its line end).
std::size_t focus_threads_named(const std::string& name) {
    std::size_t count = 0;
    // Linux keeps one directory here for each thread of the process.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        count += testing::read_file(task.path() / "comm") == name ? 1 : 0;
    return count;
}

class FocusServerLoopback : public ::testing::Test {
protected:
    // A failed start is recorded and gives a null pointer, so each test has to assert on the
    // result before using it. The server gets a clone of the sink, and its events are read through
    // the fixture's own.
    std::unique_ptr<RunningServer> started() {
        auto server = start(emit::clone_sink(sink), env);
        EXPECT_TRUE(server) << (server ? "" : server.error().text());
        return server ? std::move(*server) : nullptr;
    }
    std::filesystem::path record_path() const { return single_instance::sidecar_path(env).value(); }
    single_instance::RunningSidecar record() const {
        return json::read_text<single_instance::RunningSidecar>(testing::read_file(record_path())).value();
    }

    // The directory must be declared before the environment, whose values are built from it:
    // members are initialised in the order of their declaration.
    testing::TempDir dir;
    platform::Environment env{{{"HOME", (dir / "home").string()},
                               {"XDG_DATA_HOME", (dir / "data").string()},
                               {"XDG_STATE_HOME", (dir / "state").string()},
                               {"XDG_RUNTIME_DIR", (dir / "run").string()}}};
    emit::UiSink sink{std::make_shared<emit::LoopWake>([] {})};
};

TEST_F(FocusServerLoopback, AnswersTheExactRequestAloneWith204AndOneFocusWindow) {
    // The capture has to begin before the server starts, or the listening line checked at the end
    // would be missed.
    testing::LogCapture log;
    const auto server = started();
    ASSERT_TRUE(server);
    // The token is read from the record on disk, the same way another process would learn it.
    const auto token = record().token;
    const auto head = [](std::string_view line) {
        return fmt::format("{} HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", line);
    };
    // The first character is written as its code, for example "a" as %61. Decoded, this would
    // equal the token, so its refusal shows that the query is compared as it was sent.
    const auto percent_first = fmt::format("%{:02X}{}", static_cast<int>(token[0]), token.substr(1));
    struct Case {
        std::string name;
        std::string request;
        bool focuses;
    };
    // Most cases change one part of a request that would be accepted. The wrong token has the
    // right length of 64, so it is refused for its content, while the next one is refused for its
    // length. The bare request line shows that no header is required.
    const std::vector<Case> cases{
        {"the client's own request", single_instance::focus_request(token), true},
        {"wrong token", head("POST /api/focus_window?t=" + std::string(63, '0') + "1"), false},
        {"token cut short", head("POST /api/focus_window?t=" + token.substr(0, 63)), false},
        {"token percent-encoded", head("POST /api/focus_window?t=" + percent_first), false},
        {"no query", head("POST /api/focus_window"), false},
        {"no t= item", head("POST /api/focus_window?token=" + token), false},
        {"empty t=", head("POST /api/focus_window?t="), false},
        {"GET", head("GET /api/focus_window?t=" + token), false},
        {"lower-case method", head("post /api/focus_window?t=" + token), false},
        {"trailing slash", head("POST /api/focus_window/?t=" + token), false},
        {"other path", head("POST /api/focus?t=" + token), false},
        {"token second in the query", head("POST /api/focus_window?a=1&t=" + token), true},
        {"only the first t= counts (right)", head("POST /api/focus_window?t=" + token + "&t=bad"), true},
        {"only the first t= counts (wrong)", head("POST /api/focus_window?t=bad&t=" + token), false},
        {"bare request line", "POST /api/focus_window?t=" + token + " HTTP/1.1\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = focus_exchange(server->port(), {c.request});
        // The refusals share one answer, whether the method, the path or the token was wrong.
        EXPECT_EQ(got.answer, c.focuses ? kFocusNoContent : kFocusNotFound);
        EXPECT_TRUE(got.closed_by_server);
        // The sink is read as soon as the connection has ended, without waiting, so the event has
        // to be posted before the server closes the connection.
        EXPECT_EQ(focus_events(sink), c.focuses ? 1u : 0u);
    }
    EXPECT_EQ(kFocusNoContent.size(), 46u);
    EXPECT_EQ(kFocusNotFound.size(), 45u);

    // The second start's client reads the same answer.
    EXPECT_TRUE(single_instance::request_focus(server->port(), token));
    EXPECT_EQ(focus_events(sink), 1u);
    EXPECT_FALSE(single_instance::request_focus(server->port(), std::string(64, 'a')));
    EXPECT_EQ(focus_events(sink), 0u);

    // Refused requests leave no line; the token is in none.
    ASSERT_TRUE(server->stop());
    const auto listening = log.with_message("single-instance focus server listening");
    ASSERT_EQ(listening.size(), 1u);
    EXPECT_EQ(listening[0].field("port"), std::to_string(server->port()));
    for (const auto& event : log.events()) {
        EXPECT_NE(event.level, obs::Level::Error) << event.message;
        EXPECT_EQ(event.message.find(token), std::string::npos) << event.message;
        for (const auto& [name, value] : event.fields) EXPECT_EQ(value.find(token), std::string::npos) << name;
    }
}

TEST_F(FocusServerLoopback, AHeadArrivingInSmallPiecesIsServed) {
    const auto server = started();
    ASSERT_TRUE(server);
    const auto request = single_instance::focus_request(record().token);
    std::vector<std::string> pieces;
    // A piece is 20 bytes, and the request line with its 64-character token is longer than 89, so
    // the head takes at least five reads. The server must collect them until the empty line and
    // not judge the first one by itself.
    for (std::size_t at = 0; at < request.size(); at += 20) pieces.push_back(request.substr(at, 20));
    const auto got = focus_exchange(server->port(), pieces, 50ms);
    EXPECT_EQ(got.answer, kFocusNoContent);
    EXPECT_EQ(focus_events(sink), 1u);
}

TEST_F(FocusServerLoopback, SilentSlowAndOversizedClientsAreDroppedWithoutAnAnswer) {
    testing::LogCapture log;
    const auto server = started();
    ASSERT_TRUE(server);
    const auto token = record().token;
    const auto request = single_instance::focus_request(token);
    // Without the last two bytes the head ends in a single line end, so the empty line that would
    // finish it never comes. One case sends those two bytes after a pause of 4 seconds, which is
    // too late.
    const auto without_end = request.substr(0, request.size() - 2);
    // The right request carrying a header that takes its head to `size` bytes.
    const auto padded = [&](std::size_t size) {
        // This line is 107 bytes with a 64-character token, and the closing line ends take 4, so a
        // size of 9000 gets 8889 bytes of padding. A size below 111 would wrap the unsigned
        // subtraction and ask for a huge string.
        const std::string line = "POST /api/focus_window?t=" + token + " HTTP/1.1\r\nX-Pad: ";
        return line + std::string(size - line.size() - 4, 'p') + "\r\n\r\n";
    };
    struct Case {
        std::string name;
        std::vector<std::string> pieces;
        std::chrono::milliseconds pause;
    };
    const std::vector<Case> cases{
        {"silent", {}, 0ms},
        {"head never ended", {without_end}, 0ms},
        {"head ended after the deadline", {without_end, "\r\n"}, 4s},
        {"9000 bytes without an empty line", {std::string(9000, 'x')}, 0ms},
        {"right request in a 9000-byte head", {padded(9000)}, 0ms},
    };
    // An empty answer alone could also come from a client that stopped waiting, so the closing by
    // the server is checked as well.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = focus_exchange(server->port(), c.pieces, c.pause);
        EXPECT_EQ(got.answer, "");
        EXPECT_TRUE(got.closed_by_server);
        EXPECT_EQ(focus_events(sink), 0u);
    }
    // A head just within the limit is served, and so is the next client after the dropped ones.
    EXPECT_EQ(focus_exchange(server->port(), {padded(8000)}).answer, kFocusNoContent);
    EXPECT_EQ(focus_events(sink), 1u);
    EXPECT_TRUE(log.with_message("focus request failed").empty());
}

TEST_F(FocusServerLoopback, RecordIsPrivateWithAFreshTokenEachStartAndStaysAfterTheStop) {
    const auto first = started();
    ASSERT_TRUE(first);
    EXPECT_EQ(testing::mode_of(record_path()), 0600u);
    const auto written = record();
    EXPECT_EQ(written.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(written.port, first->port());
    EXPECT_TRUE(std::regex_match(written.token, std::regex("[0-9a-f]{64}"))) << written.token;
    // The record is read again after the stop, so it can outlive its server. A reader must
    // therefore expect that nothing listens on the recorded port.
    ASSERT_TRUE(first->stop());
    EXPECT_EQ(record().token, written.token);

    // The first server object still exists but is stopped. The second start writes to the same
    // path, so its new token and port replace the old ones.
    const auto second = started();
    ASSERT_TRUE(second);
    EXPECT_NE(record().token, written.token);
    EXPECT_EQ(record().port, second->port());
}

// No client ever connects here, so the stop has to end a thread that has nothing to do, without a
// request to wake it.
TEST_F(FocusServerLoopback, StoppingWhileIdleEndsTheThreadAndClosesThePort) {
    auto server = started();
    ASSERT_TRUE(server);
    const auto port = server->port();
    // The system keeps the first 15 characters of a thread's name.
    const std::string thread_name = std::string(kFocusThreadName.substr(0, 15)) + "\n";
    // The thread names itself once it runs.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         focus_threads_named(thread_name) == 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(focus_threads_named(thread_name), 1u);
    EXPECT_TRUE(server->stop());
    // There is no waiting loop this time: the stop may return only once the thread is gone. The
    // second stop below must succeed as well, with nothing left to end.
    EXPECT_EQ(focus_threads_named(thread_name), 0u);
    EXPECT_TRUE(server->stop());
    server.reset();
    // The port was saved before the server was destroyed. A refused connection, and not a timeout,
    // shows that nothing listens there any more.
    const auto refused = tcp::connect({boost::asio::ip::address_v4::loopback(), port}, 1s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_code, ECONNREFUSED);
}

TEST_F(FocusServerLoopback, ARecordThatCannotBeWrittenFailsTheStartAndClosesTheListener) {
    // A directory in the place of the record file makes writing it fail, whatever rights the user
    // running the test has.
    std::filesystem::create_directories(record_path());
    auto failed = start(emit::clone_sink(sink), env);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with("write " + record_path().string() + ": ")) << failed.error().text();
}

// The settings window's opening: the server starts with the first open and is reported on each.
class FocusServerSettingsOpen : public testing::GuiAppHome {
protected:
    std::vector<std::string> opened_lines() {
        // The activity log keeps growing, so the length before the open marks where its new lines
        // begin, and those alone are returned.
        const auto before = activity_lines().size();
        handlers::settings::on_open_settings(app());
        auto lines = activity_lines();
        return {lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()};
    }
    // The fake toolkit has no windows: every open reports that after the server's lines.
    const std::string no_window = "native window unavailable: window: create_window: this toolkit has no windows";
};

// The first open writes the "served" line and the "focus server" line; the second repeats only the
// latter, with the same URL. An equal port shows that the running server was kept and not started
// again.
TEST_F(FocusServerSettingsOpen, TheFirstOpenStartsTheServerAndEveryOpenNamesIt) {
    const auto first = opened_lines();
    ASSERT_TRUE(app().focus_server());
    const auto url = fmt::format("http://127.0.0.1:{}/", app().focus_server()->port());
    EXPECT_EQ(first, (std::vector<std::string>{"settings ui served at " + url, "single-instance focus server on " + url,
                                               no_window}));
    EXPECT_EQ(opened_lines(), (std::vector<std::string>{"single-instance focus server on " + url, no_window}));

    // It serves this app's sink; the quit handler stops it.
    const auto record = json::read_text<single_instance::RunningSidecar>(
        testing::read_file(single_instance::sidecar_path(context->environment()).value()));
    ASSERT_TRUE(record);
    EXPECT_TRUE(single_instance::request_focus(record->port, record->token));
    EXPECT_EQ(posted(), std::vector<std::string>{"FocusWindow"});
    // After the quit the app holds no server, and a request with the saved port and token, which
    // was answered a moment ago, now fails.
    handlers::quit::on_quit(app());
    EXPECT_FALSE(app().focus_server());
    EXPECT_FALSE(single_instance::request_focus(record->port, record->token));
}

// A directory again blocks the record. Neither server line appears in the activity, but the
// window's own line does, so the failed start did not end the open early.
TEST_F(FocusServerSettingsOpen, AServerThatCannotStartIsReportedAndTheWindowIsOpenedAnyway) {
    const auto record = single_instance::sidecar_path(context->environment()).value();
    std::filesystem::create_directories(record);
    const testing::LogCapture log;
    EXPECT_EQ(opened_lines(), std::vector<std::string>{no_window});
    EXPECT_FALSE(app().focus_server());
    // The error ends in a text from the system, so just the part before it is compared. The count
    // must be exactly one, which also catches a warning that is logged twice.
    const auto prefix = "gui: failed to start settings server: write " + record.string() + ": ";
    std::size_t warned = 0;
    for (const auto& event : log.events())
        warned += event.level == obs::Level::Warn && event.message.starts_with(prefix) ? 1 : 0;
    EXPECT_EQ(warned, 1u);
}

}  // namespace
}  // namespace ostrel::gui::server
