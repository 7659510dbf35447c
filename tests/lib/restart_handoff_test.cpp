// The restart hand-off against real marker files and a second real process holding the
// singleton claim.
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "lib.hpp"
#include "single_instance/claim.hpp"
#include "support/forked_child.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::lib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using single_instance::SingletonClaim;
using testing::ForkedChild;
using testing::LogCapture;

// Repeats the warning text that the hand-off logs. If that text changes, only the `fresh_held` row
// fails, because the other rows expect no match.
constexpr std::string_view kStillHeld = "restart: the previous instance still holds the singleton lock; starting anyway";

// `Aged` is an empty file and `Undeletable` a folder with something in it; both get their
// modification time from the row's age.
enum class Marker { None, Aged, Undeletable };
enum class Holder { None, Forever, Briefly };

struct Case {
    const char* name;
    Marker marker;
    std::chrono::seconds age;  // negative: a modification time in the future
    Holder holder;
    bool gives_up;             // the "still holds" warning
};

// The ages 59s and 61s lie on either side of the limit for a fresh marker. With the lock held
// throughout, the 59s row ends in the warning, while the 61s row and the future-dated one do not.
// Time spent starting the holder adds to the marker's age.
const Case kCases[] = {
    {"no_marker", Marker::None, 0s, Holder::Forever, false},
    {"fresh_held", Marker::Aged, 59s, Holder::Forever, true},
    {"fresh_free", Marker::Aged, 59s, Holder::None, false},
    {"fresh_released_during_wait", Marker::Aged, 59s, Holder::Briefly, false},
    {"stale_held", Marker::Aged, 61s, Holder::Forever, false},
    {"future_held", Marker::Aged, -3600s, Holder::Forever, false},
    {"undeletable_stale", Marker::Undeletable, 61s, Holder::None, false},
};

// `marker` and `env` are built from `dir`, so `dir` must stay declared before them. The child, the
// hand-off and the last check use the same runtime folder and so compete for one claim.
struct RestartHandoffTest : ::testing::TestWithParam<Case> {
    testing::TempDir dir;
    fs::path marker = dir / "ostrel.handoff";
    platform::Environment env{{{"XDG_RUNTIME_DIR", (dir / "run").string()}}};

    void SetUp() override {
        fs::create_directory(dir / "run");
        ::chmod((dir / "run").c_str(), 0700);
    }

    // Another process that takes the singleton and keeps it until released (Forever) or for a
    // moment (Briefly).
    std::unique_ptr<ForkedChild> holder(Holder kind) {
        if (kind == Holder::None) return nullptr;
        // The claim is a local of the child's function, so it lasts while the child parks or
        // sleeps.
        return std::make_unique<ForkedChild>([this, kind](const ForkedChild::Link& link) {
            SingletonClaim claim = single_instance::claim_singleton(env);
            link.report(std::holds_alternative<SingletonClaim::Owned>(claim.outcome) ? "owned" : "not owned");
            if (kind == Holder::Forever) link.park();
            else std::this_thread::sleep_for(50ms);
        });
    }
};

TEST_P(RestartHandoffTest, DeletesTheMarkerAndWaitsOnlyWhenFresh) {
    const Case& c = GetParam();
    if (c.marker == Marker::Aged) testing::write_file(marker, "");
    if (c.marker == Marker::Undeletable) {
        // A non-empty folder cannot be unlinked, even by root.
        fs::create_directories(marker / "inside");
    }
    // Set after the folder is filled, because creating `inside` renews the folder's own
    // modification time. An age of -3600s gives a time one hour ahead.
    if (c.marker != Marker::None) fs::last_write_time(marker, fs::file_time_type::clock::now() - c.age);

    auto other = holder(c.holder);
    if (other) {
        // Without this wait the hand-off could look at the lock before the child has it, and
        // `fresh_held` would see no conflict.
        ASSERT_EQ(other->next_report(), "owned");
    }

    LogCapture log;
    // Long enough that a brief holder always lets go before the limit.
    const HandoffPolling polling{.interval = 2ms, .limit = c.holder == Holder::Briefly ? 20'000ms : 100ms};
    restart_handoff(marker, polling, env);

    const auto events = log.events();
    if (c.marker == Marker::None) {
        EXPECT_TRUE(events.empty());
        EXPECT_FALSE(fs::exists(marker));
        return;
    }
    // A deletable marker goes whether it was fresh or stale, even when the lock stayed held.
    EXPECT_EQ(fs::exists(marker), c.marker == Marker::Undeletable);
    EXPECT_EQ(log.with_message(kStillHeld).size(), c.gives_up ? 1u : 0u);

    std::size_t clear_failures = 0;
    for (const auto& e : events)
        if (e.message.starts_with("clear restart handoff " + marker.string() + ": ")) {
            ++clear_failures;
            EXPECT_EQ(e.level, obs::Level::Warn);
            EXPECT_NE(e.message.find("Directory not empty"), std::string::npos) << e.message;
        }
    EXPECT_EQ(clear_failures, c.marker == Marker::Undeletable ? 1u : 0u);

    // The hand-off never keeps the singleton for itself.
    if (other) other->kill();
    EXPECT_TRUE(std::holds_alternative<SingletonClaim::Owned>(single_instance::claim_singleton(env).outcome));
}

// GoogleTest builds the test name from the row name, which must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RestartHandoffTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel::lib
