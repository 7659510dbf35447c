// The GUI entry against a second real process holding the singleton claim and a fake focus
// server on loopback.
#include "single_instance/gui_entry.hpp"

#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "brand_record.hpp"
#include "platform/owner_only.hpp"
#include "single_instance/claim.hpp"
#include "single_instance/sidecar.hpp"
#include "support/forked_child.hpp"
#include "support/log_capture.hpp"
#include "support/recording_dialog.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::single_instance {
namespace {

namespace fs = std::filesystem;
using testing::ForkedChild;
using testing::LogCapture;
using testing::RecordingDialog;

const brand::Brand& kBrand = app::brand_record;
// Title and text of the alert expected whenever another instance holds the claim but does not
// confirm the focus request. Both are compared whole.
const RecordingDialog::Shown kAlert{"Quenlo Ostrel is already running",
                                    "It is not responding, so its window could not be opened. Quit it from the menu "
                                    "bar, then try again."};

// A loopback listener that records each request (up to its blank line) and answers `answer`.
class FocusServer {
public:
    // The port is left at 0 so that the kernel picks a free one, which getsockname reads back. The
    // socket already listens when the constructor returns, so a client may connect before the
    // thread reaches accept. The thread starts last, after every step that can throw, so a failed
    // constructor leaves none to join.
    explicit FocusServer(std::string answer) : answer_(std::move(answer)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
            ::listen(listener_.get(), 8) != 0)
            throw std::system_error(errno, std::generic_category(), "focus server");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // serve() returns only when accept fails, so a join without the shutdown would wait forever.
    // The members are destroyed after this body, so the thread never outlives the socket or the
    // list it uses.
    ~FocusServer() {
        ::shutdown(listener_.get(), SHUT_RDWR);  // wakes the blocked accept
        thread_.join();
    }

    std::uint16_t port() const { return port_; }
    // Returns a copy made under the lock, since the server thread may still be adding to the list.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        for (;;) {
            platform::Fd conn(::accept(listener_.get(), nullptr, nullptr));
            if (conn.get() < 0) return;
            std::string request;
            char buf[512];
            // A request can arrive in several pieces, so reading goes on until the blank line that
            // ends the headers. If the peer closes early, what came so far is still recorded.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            {
                // Recording comes before the answer: once the client has its reply, requests()
                // already contains the request, and a test can check it without waiting.
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            (void)::send(conn.get(), answer_.data(), answer_.size(), MSG_NOSIGNAL);
        }
    }

    std::string answer_;
    platform::Fd listener_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    // Guarded by mutex_.
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A loopback port that refuses connections: bound, never listening.
class DeadPort {
public:
    // Holding the bound socket keeps the port from being given to another process, while the lack
    // of a listen call makes the kernel refuse connections to it.
    DeadPort() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    std::uint16_t port() const { return port_; }

private:
    platform::Fd socket_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::uint16_t port_ = 0;
};

// Turns the outcome into text, because a child process can pass its claim to the test only as a
// report.
std::string claim_text(const SingletonClaim& claim) {
    if (std::holds_alternative<SingletonClaim::Owned>(claim.outcome)) return "owned";
    if (std::holds_alternative<SingletonClaim::Taken>(claim.outcome)) return "taken";
    return "failed: " + std::get<SingletonClaim::Failed>(claim.outcome).text();
}

// Runtime, data and temporary folders all lie inside one temporary tree, so claims and records
// stay apart from those of a real session. `dir` must be declared first, since the members after
// it are built from it.
struct GuiEntryTest : ::testing::Test {
    testing::TempDir dir;
    fs::path run = dir / "run";
    fs::path sidecar = dir / "data" / "quenlo" / "ostrel.json";
    platform::Environment env{{{"XDG_RUNTIME_DIR", run.string()},
                               {"XDG_DATA_HOME", (dir / "data").string()},
                               {"TMPDIR", (dir / "tmp").string()}}};
    RecordingDialog dialog;
    int gui_runs = 0;
    std::function<int()> gui_body = [] { return 0; };

    void SetUp() override {
        // The mode is set explicitly because the umask affects what create_directory gives, and
        // the claim insists on 0700 for a private runtime folder.
        fs::create_directory(run);
        ::chmod(run.c_str(), 0700);
        fs::create_directories(dir / "tmp");
        fs::create_directories(sidecar.parent_path());
    }

    // Runs the entry in this process with the web runtime reported as present. gui_body is looked
    // up when the GUI starts, so a test can replace it at any time before calling this.
    int enter() {
        GuiParts parts{.web_runtime_present = [] { return true; },
                       .run_gui =
                           [this] {
                               ++gui_runs;
                               return gui_body();
                           },
                       .dialog = dialog};
        return gui_entry(parts, env, kBrand);
    }

    // Another process that claims the singleton and keeps it.
    ForkedChild other_instance() {
        // The claim is a local of the child and stays held while the child is parked. A test must
        // wait for the report before calling enter(), or the two processes would race for the
        // claim.
        return ForkedChild([this](const ForkedChild::Link& link) {
            SingletonClaim claim = claim_singleton(env);
            link.report(claim_text(claim));
            link.park();
        });
    }

    // Keeps the order of logging and drops other levels, so a test can compare the complete list
    // of warnings.
    std::vector<std::string> warnings(const LogCapture& log) const {
        std::vector<std::string> out;
        for (const auto& e : log.events())
            if (e.level == obs::Level::Warn) out.push_back(e.message);
        return out;
    }
};

TEST_F(GuiEntryTest, ASecondStartAsksTheRunningInstanceToFocus) {
    ForkedChild holder = other_instance();
    ASSERT_EQ(holder.next_report(), "owned");

    struct Case {
        std::string name;
        std::optional<std::string> record;  // "{port}" stands for the focus server's port
        std::string answer;                 // empty: nothing listens at the port
        int exit_code;
        std::vector<std::string> requests;
        bool record_left;
        std::vector<std::string> warnings;
    };
    const std::string focused = "gui: another ostrel instance is already running; focused its window";
    const std::string silent =
        "gui: another ostrel instance holds the lock but did not answer the focus request; exiting";
    const std::string request =
        "POST /api/focus_window?t=Tok-en_42 HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: "
        "close\r\n\r\n";
    // The unknown key "extra" must be tolerated. The pid is not the holder's, so the healthy case
    // also shows that a mismatch does not stop the focus request.
    const std::string good = R"({"pid": 4242, "port": {port}, "token": "Tok-en_42", "extra": true})";
    // Only a 204 counts as focused. A valid record whose instance gives no such answer is removed,
    // while a malformed one stays on disk. The token goes into the request line, so one with line
    // breaks or URL syntax is rejected while the record is read: `requests` is empty although the
    // server would have answered 204.
    const std::vector<Case> cases = {
        {"healthy", good, "HTTP/1.1 204 No Content\r\n\r\n", 0, {request}, true, {focused}},
        {"answers 200", good, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 1, {request}, false,
         {silent, "alerting user"}},
        {"nothing listens", good, "", 1, {}, false, {silent, "alerting user"}},
        {"no record yet", std::nullopt, "HTTP/1.1 204 No Content\r\n\r\n", 1, {}, false, {silent, "alerting user"}},
        {"not JSON", "{pid", "HTTP/1.1 204 No Content\r\n\r\n", 1, {}, true,
         {"running-instance sidecar malformed", silent, "alerting user"}},
        {"port missing", R"({"pid": 1, "token": "t"})", "HTTP/1.1 204 No Content\r\n\r\n", 1, {}, true,
         {"running-instance sidecar malformed", silent, "alerting user"}},
        {"request lines in the token",
         R"({"pid": 1, "port": {port}, "token": "t HTTP/1.1\r\nHost: x\r\n\r\nPOST /api/quit?t=t"})",
         "HTTP/1.1 204 No Content\r\n\r\n", 1, {}, true,
         {"running-instance sidecar malformed", silent, "alerting user"}},
        {"URL syntax in the token", R"({"pid": 1, "port": {port}, "token": "a&b=%41"})",
         "HTTP/1.1 204 No Content\r\n\r\n", 1, {}, true,
         {"running-instance sidecar malformed", silent, "alerting user"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<FocusServer> server;
        std::optional<DeadPort> dead;
        // Both helpers live until the end of the loop body, so the port stays taken while enter()
        // uses it, and each case gets its own.
        std::uint16_t port = c.answer.empty() ? dead.emplace().port() : server.emplace(c.answer).port();
        fs::remove(sidecar);
        if (c.record) {
            std::string text = *c.record;
            // 6 is the length of "{port}". With port 40123, `"port": {port}` becomes `"port":
            // 40123`; records without the marker are written unchanged.
            if (auto at = text.find("{port}"); at != std::string::npos) text.replace(at, 6, std::to_string(port));
            testing::write_file(sidecar, text);
        }
        // The capture and the dialog start afresh in each case, so nothing from an earlier case is
        // counted.
        LogCapture log;
        dialog = RecordingDialog();

        EXPECT_EQ(enter(), c.exit_code);
        EXPECT_EQ(server ? server->requests() : std::vector<std::string>{}, c.requests);
        EXPECT_EQ(fs::exists(sidecar), c.record_left);
        EXPECT_EQ(warnings(log), c.warnings);
        EXPECT_EQ(dialog.shown(), c.exit_code == 0 ? std::vector<RecordingDialog::Shown>{}
                                                   : std::vector<RecordingDialog::Shown>{kAlert});
    }
    // The holder kept the claim through all the cases, so the GUI must not have run in any of
    // them.
    EXPECT_EQ(gui_runs, 0);
}

TEST_F(GuiEntryTest, ABadRecordIsReportedWithItsPathAndErrorAndLeftInPlace) {
    ForkedChild holder = other_instance();
    ASSERT_EQ(holder.next_report(), "owned");

    struct Case {
        std::optional<std::string> record;  // none: a folder in its place
        std::string message;
        std::string error;
    };
    const std::string malformed = "running-instance sidecar malformed";
    // The first three records are valid JSON with a wrong shape or value: 70000 does not fit in 16
    // bits, and a blank is not allowed in a token. The folder exists but cannot be read as a file,
    // which gives a different message from a malformed record.
    for (const Case& c :
         {Case{R"("x")", malformed, R"(invalid type: string "x", expected struct RunningSidecar)"},
          Case{R"({"pid": 1, "port": 70000, "token": "t"})", malformed, "invalid value: integer `70000`, expected u16"},
          Case{R"({"pid": 1, "port": 1, "token": "a b"})", malformed,
               R"(invalid value: string "a b", expected a token of URL-safe characters)"},
          Case{std::nullopt, "running-instance sidecar unreadable", "Is a directory (os error 21)"}}) {
        SCOPED_TRACE(c.error);
        fs::remove(sidecar);
        if (c.record) testing::write_file(sidecar, *c.record);
        else fs::create_directory(sidecar);
        LogCapture log;
        dialog = RecordingDialog();

        EXPECT_EQ(enter(), 1);
        const auto events = log.with_message(c.message);
        // Asserted before indexing, and it also ensures that the problem is logged once, not
        // repeated.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].target, "nimbrel_ostrel::single_instance");
        EXPECT_EQ(events[0].field("path"), sidecar.string());
        EXPECT_EQ(events[0].field("error"), c.error);
        EXPECT_TRUE(fs::exists(sidecar));
        EXPECT_EQ(dialog.shown(), std::vector<RecordingDialog::Shown>{kAlert});
    }
}

TEST_F(GuiEntryTest, TheFirstStartRunsTheGuiHoldingTheClaimAndClearsItsRecordAfterwards) {
    std::string seen_by_other;
    // This body runs inside enter(), so the other process tries its claim while the GUI is up, and
    // "taken" shows that the claim is held for that time. The 7 is an arbitrary exit code that
    // must come back unchanged.
    gui_body = [&] {
        testing::write_file(sidecar, R"({"pid": 1, "port": 1, "token": "t"})");  // as the window does
        ForkedChild other = other_instance();
        seen_by_other = other.next_report();
        return 7;
    };
    LogCapture log;
    EXPECT_EQ(enter(), 7);
    EXPECT_EQ(gui_runs, 1);
    EXPECT_EQ(seen_by_other, "taken");
    EXPECT_FALSE(fs::exists(sidecar));
    EXPECT_TRUE(warnings(log).empty());

    // The claim is released by the time enter() returns, so another process can own it at once.
    ForkedChild next = other_instance();
    EXPECT_EQ(next.next_report(), "owned");
}

TEST_F(GuiEntryTest, ARecordThatCannotBeClearedAfterTheGuiEndsFailsTheRun) {
    gui_body = [&] {
        // A folder with content in place of the record cannot be deleted as a file, so clearing
        // fails and the GUI's exit code 0 becomes 1.
        fs::create_directories(sidecar / "in-the-way");
        return 0;
    };
    LogCapture log;
    EXPECT_EQ(enter(), 1);
    EXPECT_EQ(warnings(log), std::vector<std::string>{"clear ostrel sidecar: Is a directory (os error 21)"});
}

TEST_F(GuiEntryTest, AClaimThatCannotBeTriedRefusesToStart) {
    ::chmod(run.c_str(), 0755);
    // With the runtime folder at 0755, the claim turns to a folder under TMPDIR named after the
    // effective user id. That one is given the wrong mode too, so no usable place is left, and the
    // warning names the fallback.
    const fs::path fallback = dir / "tmp" / ("ostrel-" + std::to_string(::geteuid()));
    fs::create_directory(fallback);
    ::chmod(fallback.c_str(), 0755);

    LogCapture log;
    // 70 sets a claim that could not be tried apart from the 1 returned when a running instance
    // does not answer.
    EXPECT_EQ(enter(), 70);
    EXPECT_EQ(gui_runs, 0);
    EXPECT_EQ(warnings(log), std::vector<std::string>{fmt::format(
                                 "gui: singleton check failed: the private runtime folder {} has mode 0755, not 0700; "
                                 "refusing to start a second instance blind",
                                 fallback.string())});
}

TEST_F(GuiEntryTest, AMissingWebRuntimeEndsTheStartBeforeTheClaim) {
    // Built by hand because enter() always reports the runtime as present.
    GuiParts parts{.web_runtime_present = [] { return false; }, .run_gui = [] { return 0; }, .dialog = dialog};
    EXPECT_EQ(gui_entry(parts, env, kBrand), 1);
    // The absent lock file shows that the claim was never attempted, so a start that fails here
    // cannot block another instance.
    EXPECT_FALSE(fs::exists(run / "Local_NimbrelOstrelSingleton.lock"));
}

}  // namespace
}  // namespace ostrel::single_instance
