// The GUI module and its loader, the GTK alert, and what a command-line start maps. The module
// is the one built in the tree, loaded through the same loader as the executable's embedded
// copy; each case that loads GTK does so in a forked child, so the test process maps none of it.
#include "gui/toolkit/module.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brand.hpp"
#include "brand_record.hpp"
#include "gui/support/gui_session.hpp"
#include "gui/toolkit/alert.hpp"
#include "support/build_path.hpp"
#include "support/child_process.hpp"
#include "support/forked_child.hpp"
#include "support/scratch_home.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::gui::toolkit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using EnvironmentVariables = std::map<std::string, std::string, std::less<>>;

// Reads a module from the build tree's app/gui_module folder. The file arrives as a string, and
// its bytes are copied into unsigned chars because the loader takes the module as raw bytes.
std::vector<unsigned char> module_bytes(std::string_view name) {
    const auto text = testing::read_file(testing::build_path(fmt::format("app/gui_module/{}", name)));
    return {text.begin(), text.end()};
}

// The static is filled on the first call in a process and then reused. When that first call
// happens inside a forked child, the copy dies with the child and the next child reads the file
// again.
const std::vector<unsigned char>& built_module() {
    static const auto bytes = module_bytes("ostrel-gui-module.so");
    return bytes;
}

// This process's mappings whose names contain `part`.
std::vector<std::string> mapped(std::string_view part) {
    // Matching runs over the whole line, addresses and permissions included, so `part` has to be
    // text that cannot occur there by chance. The full lines are returned because a caller also
    // looks at how they end.
    std::vector<std::string> found;
    const auto maps = testing::read_file("/proc/self/maps");
    for (std::size_t start = 0; start < maps.size();) {
        auto end = maps.find('\n', start);
        // A last line without a newline ends at the end of the text. `start` then becomes one more
        // than the size, and the loop stops.
        if (end == std::string::npos) end = maps.size();
        const auto line = maps.substr(start, end - start);
        if (line.find(part) != std::string::npos) found.push_back(line);
        start = end + 1;
    }
    return found;
}

// Runs `body` in a forked child on the display `display` (none when empty); its one report.
std::string in_child(const std::string& display, const std::function<std::string()>& body) {
    // The environment is changed inside the child, before `body` runs, so the test process keeps
    // its own values. `body` must finish any GTK work before it returns, and changes it makes to
    // captured variables stay in the child: the returned string is what crosses back.
    testing::ForkedChild child([&](const testing::ForkedChild::Link& link) {
        ::unsetenv("WAYLAND_DISPLAY");
        // The display is removed rather than set to an empty string, so `body` sees no DISPLAY
        // variable even when the tests themselves run on a desktop.
        if (display.empty())
            ::unsetenv("DISPLAY");
        else
            ::setenv("DISPLAY", display.c_str(), 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        link.report(body());
    });
    return child.next_report();
}

// Loads the built module and turns a refusal into an exception carrying the loader's message, so a
// case can go straight on to use the toolkit. Loading does not open a display; that is left to
// initialise(), which the caller still has to call and check.
std::unique_ptr<Toolkit> loaded_toolkit(const LoadOptions& options = {}) {
    auto toolkit = load(built_module(), options);
    if (!toolkit) throw std::runtime_error(toolkit.error());
    return std::move(*toolkit);
}

// Loads the module twice, with the first load option on and then off, and tells the two routes
// apart by the name under which the library appears in the child's mappings.
TEST(GuiToolkitLoader, TheModuleLoadsFromAMemoryFileOrElseFromARuntimeFolderFileLeftBehindNowhere) {
    const testing::TempDir run;
    ::chmod(run.path().c_str(), 0700);
    // The environment handed to the loader holds this one variable, so the runtime folder it finds
    // there is the temporary one and the check for leftovers below looks in the right place. Mode
    // 0700 is what the XDG base directory rules ask of a runtime folder.
    const platform::Environment env(EnvironmentVariables{{"XDG_RUNTIME_DIR", run.path().string()}});
    EXPECT_EQ(in_child("", [&]() -> std::string {
                  auto toolkit = load(built_module(), LoadOptions{true, env});
                  if (!toolkit) return toolkit.error();
                  // `toolkit` is still in scope while the mappings are read, so the library is
                  // looked for during the toolkit's lifetime and not after it.
                  return fmt::format("memory file mapped: {}", !mapped("memfd:ostrel-gui-module").empty());
              }),
              "memory file mapped: true");
    EXPECT_EQ(in_child("", [&]() -> std::string {
                  auto toolkit = load(built_module(), LoadOptions{false, env});
                  if (!toolkit) return toolkit.error();
                  const auto maps = mapped("gui-module-");
                  // The kernel ends a mapping's line with "(deleted)" once its file has been
                  // unlinked. all_of is true for an empty list, so the report also says whether
                  // there was a mapping at all.
                  return fmt::format("runtime file mapped: {}, removed: {}", !maps.empty(),
                                     std::ranges::all_of(maps, [](const std::string& line) {
                                         return line.ends_with("(deleted)");
                                     }));
              }),
              "runtime file mapped: true, removed: true");
    // The children worked in the same folder as this process sees, so the scan covers both loads.
    // It is recursive because the loader may place its file in a subfolder.
    for (const auto& entry : fs::recursive_directory_iterator(run.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("gui-module-")) << entry.path();
}

TEST(GuiToolkitLoader, AModuleOfAnotherInterfaceVersionOrNoModuleAtAllIsRefused) {
    // This second module reports an interface version one higher than the build's, as the expected
    // message spells out. It is a loadable library, so the refusal comes from the version
    // comparison and not from a failed load.
    const auto next = module_bytes("ostrel-gui-module-next.so");
    EXPECT_EQ(in_child("", [&] { return load(next).error(); }),
              fmt::format("cannot load the GUI module: it speaks interface version {} where this build speaks {}",
                          OSTREL_GUI_MODULE_VERSION + 1, OSTREL_GUI_MODULE_VERSION));
    // An empty byte sequence stands for a build without a module and has its own message, distinct
    // from that of bytes that fail to load.
    EXPECT_EQ(in_child("", [] { return load({}).error(); }), "cannot load the GUI module: this build carries none");
    // An ELF file starts with the byte 0x7F followed by "ELF", so these seven bytes cannot be
    // taken for a library. Just the prefix of the message is compared, which leaves the wording of
    // the reason open.
    const std::vector<unsigned char> not_a_library{'n', 'o', 't', ' ', 'E', 'L', 'F'};
    EXPECT_TRUE(in_child("", [&] { return load(not_a_library).error(); }).starts_with("cannot load the GUI module: "));
}

TEST(GuiToolkitLoader, WithoutADisplayInitialiseFailsWithGtksWords) {
    // GTK ends this message with the display's name. No display is set here, so the name is empty
    // and the expected text stops after the colon and space. The module itself loads without a
    // display; it is initialise() that fails.
    EXPECT_EQ(in_child("", [] {
                  auto initialised = loaded_toolkit()->initialise({});
                  return initialised ? std::string("initialised") : initialised.error();
              }),
              "Cannot open display: ");
}

class GuiDisplayToolkit : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so each case gets a session of its
    // own. It lives in the test process and outlasts the child that draws on its display.
    testing::gui::GuiSession session;
};

// The steps form a chain: the other thread's wake runs `woken`, which starts the timer, whose
// second tick calls quit(), which lets run() return. If one link fails, the loop does not end by
// itself.
TEST_F(GuiDisplayToolkit, AWakeFromAnotherThreadArrivesOnTheLoopAndTheTimerTicksUntilQuit) {
    EXPECT_EQ(in_child(session.display(), [] {
                  auto toolkit = loaded_toolkit();
                  const auto loop_thread = std::this_thread::get_id();
                  bool woken_on_loop = false;
                  int ticks = 0;
                  // The callbacks capture this lambda's locals by reference. That holds because
                  // run() is called further down in the same lambda, while those locals are still
                  // alive.
                  auto initialised = toolkit->initialise(Callbacks{
                      .woken =
                          [&] {
                              // The id was taken on the thread that later calls run(), so equality
                              // shows that the callback was carried over to the loop and did not
                              // run on the thread that called wake().
                              woken_on_loop = std::this_thread::get_id() == loop_thread;
                              toolkit->start_timer();
                          },
                      .timer =
                          [&] {
                              // One start_timer() call has to give repeated ticks for the count to
                              // reach 2. The reported count would be higher if the timer went on
                              // ticking after quit().
                              if (++ticks == 2) toolkit->quit();
                          },
                  });
                  if (!initialised) return initialised.error();
                  // The thread may call wake() before run() has started. Such a wake has to be
                  // kept until the loop runs, or `woken` would not be called.
                  std::thread waker([&] { toolkit->wake(); });
                  toolkit->run();
                  // The join comes before the lambda returns because the thread uses `toolkit` by
                  // reference, and destroying a std::thread that is still joinable ends the
                  // process.
                  waker.join();
                  return fmt::format("woken on the loop: {}, ticks: {}", woken_on_loop, ticks);
              }),
              "woken on the loop: true, ticks: 2");
}

TEST_F(GuiDisplayToolkit, IconsDecodeFromTheLargestIcoEntryAndRoundTripThroughPng) {
    EXPECT_EQ(in_child(session.display(), [] {
                  auto toolkit = loaded_toolkit();
                  if (auto initialised = toolkit->initialise(Callbacks{}); !initialised) return initialised.error();
                  std::string report;
                  // Both the default brand and the brand of this build are decoded, so a brand
                  // with a broken or undersized icon shows up here. Errors are written into the
                  // report in place of the size, which makes the failing image visible in the
                  // comparison.
                  for (const auto* brand : {&brand::default_brand, &app::brand_record}) {
                      const auto ico = toolkit->decode_image(brand->app_icon_ico);
                      const auto png = toolkit->decode_image(brand->app_icon_png);
                      report += ico ? fmt::format("ico {}x{}; ", ico->width, ico->height) : ico.error() + "; ";
                      report += png ? fmt::format("png {}x{}; ", png->width, png->height) : png.error() + "; ";
                  }
                  const std::vector<unsigned char> garbage = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
                  report += toolkit->decode_image(garbage) ? "garbage decoded; " : "garbage refused; ";

                  // A 3 x 2 image with a half-transparent pixel survives the trip unchanged.
                  RgbaImage image{3, 2, {}};
                  // Three by two pixels of four bytes make 24 bytes, and the values run from 5 to
                  // 235 in steps of ten, so none overflows a byte.
                  for (std::uint8_t i = 0; i < 24; ++i) image.pixels.push_back(static_cast<std::uint8_t>(i * 10 + 5));
                  // Bytes 3 and 7 are the alpha of the first two pixels: opaque and about half.
                  // The other four keep 115, 155, 195 and 235 from the loop. Partial alpha matters
                  // because premultiplying and dividing back rounds: a colour of 45 at alpha 128
                  // becomes 23 and returns as 46, which the byte comparison would notice.
                  image.pixels[3] = 0xFF;
                  image.pixels[7] = 0x80;
                  const auto encoded = toolkit->encode_png(image);
                  if (!encoded) return report + encoded.error();
                  // The encoded PNG is copied into unsigned bytes, the form in which the decoder
                  // is given its images here.
                  const std::vector<unsigned char> bytes(encoded->begin(), encoded->end());
                  const auto decoded = toolkit->decode_image(bytes);
                  report += decoded && decoded->pixels == image.pixels ? "round trip kept" : "round trip changed";
                  return report;
              }),
              "ico 256x256; png 1024x1024; ico 256x256; png 1024x1024; garbage refused; round trip kept");
}

TEST_F(GuiDisplayToolkit, AThousandWakesFromFourThreadsWhileTheLoopIsBusyAreAllAnswered) {
    EXPECT_EQ(in_child(session.display(), [] {
                  // Four threads with 250 wakes each post 1000 in all, the number the report has
                  // to reach.
                  constexpr int kWakers = 4, kWakesEach = 250;
                  auto toolkit = loaded_toolkit();
                  // Four threads add to `posted` while the loop reads it, so it is atomic. The two
                  // plain ints are touched just by the thread that runs the loop, in the callbacks
                  // and after run().
                  std::atomic<int> posted{0};
                  int answered_up_to = 0, ticks = 0;
                  auto initialised = toolkit->initialise(Callbacks{
                      .woken =
                          [&] {
                              // Whatever was posted before this answer started is answered by it.
                              answered_up_to = posted.load();
                              // The pause keeps the loop busy so that wakes pile up behind a
                              // running answer. Several may be merged into one later answer; the
                              // test counts what was posted before an answer, not how many answers
                              // there were.
                              std::this_thread::sleep_for(50us);
                              if (answered_up_to == kWakers * kWakesEach) toolkit->quit();
                          },
                      // A lost wake would leave the loop waiting: the timer ends it then.
                      .timer =
                          [&] {
                              // When this ends the loop, `answered_up_to` is normally still below
                              // 1000 and the report shows how far it got, so a lost wake gives a
                              // failed comparison and not a hang.
                              if (++ticks == 60) toolkit->quit();
                          },
                  });
                  if (!initialised) return initialised.error();
                  // The timer starts before the threads, so the fallback is already in place when
                  // the first wake is posted.
                  toolkit->start_timer();
                  std::vector<std::thread> wakers;
                  for (int i = 0; i < kWakers; ++i)
                      wakers.emplace_back([&] {
                          for (int n = 0; n < kWakesEach; ++n) {
                              // The count goes up before the wake. In the opposite order the last
                              // answer could read 999, and no later wake would come to correct it.
                              ++posted;
                              toolkit->wake();
                          }
                      });
                  toolkit->run();
                  // `posted` can reach 1000 while a thread is still inside its last wake(), so the
                  // loop may quit before the threads are done. They are joined while `toolkit`
                  // still exists.
                  for (auto& waker : wakers) waker.join();
                  return fmt::format("answered {}", answered_up_to);
              }),
              "answered 1000");
}

class GuiDisplayAlert : public ::testing::Test {
protected:
    testing::gui::GuiSession session;
};

TEST_F(GuiDisplayAlert, TheAlertIsGtksErrorDialogUntilTheUserClosesIt) {
    const std::string title = "Ostrel alert under test";
    // The child is used directly here, not through in_child(), because show() blocks until the
    // dialog is closed and the test has to act on the window in the meantime.
    testing::ForkedChild child([&](const testing::ForkedChild::Link& link) {
        ::setenv("DISPLAY", session.display().c_str(), 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        GtkAlertDialog dialog;
        const auto shown = dialog.show(title, "The gateway could not be reached.");
        link.report(shown ? "closed" : shown.error());
    });
    // The title is how the session finds the dialog, both to wait for it and to close it. Waiting
    // first makes sure the window exists before the screenshot and the close request.
    ASSERT_TRUE(session.wait_for_window(title));
    const auto screenshot = session.screenshot("gtk-alert");
    EXPECT_GT(fs::file_size(screenshot), 0u);
    ASSERT_TRUE(session.close(title));
    // The child reports after show() returns, so this text also proves that closing the window
    // ended the call without an error.
    EXPECT_EQ(child.next_report(), "closed");
}

TEST(GuiAlert, WithoutADisplayTheTitleAndTextGoToStandardError) {
    const testing::TempDir dir;
    const auto captured = dir / "stderr";
    EXPECT_EQ(in_child("", [&]() -> std::string {
                  // The child's standard error is sent to a file that the test process reads
                  // afterwards. Since dup2 acts on the child's own descriptor 2, the test's output
                  // is not affected.
                  const int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                  ::dup2(fd, 2);
                  // The environment passed in holds no display variable, matching the child's own.
                  // Writing to standard error counts as a successful show(), and the report then
                  // tells whether GTK was mapped on the way there.
                  GtkAlertDialog dialog(platform::Environment(EnvironmentVariables{{"HOME", "/nonexistent"}}));
                  const auto shown = dialog.show("Ostrel", "no display here");
                  return shown ? fmt::format("gtk mapped: {}", !mapped("libgtk-3").empty()) : shown.error();
              }),
              "gtk mapped: false");
    // The whole file is compared, so a stray warning on standard error would fail the case too.
    EXPECT_EQ(testing::read_file(captured), "Ostrel: no display here\n");
}

// The executable carries the module built beside it, byte for byte; test programs carry none.
TEST(GuiToolkitStart, TheExecutableCarriesTheModule) {
    const auto executable = testing::read_file(testing::executable());
    const auto& module = built_module();
    // An empty module would be found at position 0 of any file, so the search below means
    // something just when there are bytes to look for.
    ASSERT_FALSE(module.empty());
    // The view is given an explicit length because the module contains zero bytes, at which a
    // plain C string would end.
    EXPECT_NE(executable.find(std::string_view(reinterpret_cast<const char*>(module.data()), module.size())),
              std::string::npos);
    EXPECT_TRUE(registered_module().empty());
}

// Command-line starts, which agents make again and again, load no GUI library at all, nor the
// TLS library that only the serving proxy's own connections need.
TEST(GuiToolkitStart, CommandLineStartsLoadNoToolkitOrTlsLibrary) {
    const testing::TempDir dir;
    std::vector<std::string> environment;
    for (const auto& [key, value] : testing::scratch_home(dir.path())) environment.push_back(key + "=" + value);
    // With this setting glibc's dynamic loader writes a line to standard error for the files it
    // handles, with the library as "file=NAME". Those lines are what the searches below read.
    environment.push_back("LD_DEBUG=files");
    for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"status"}}) {
        std::vector<std::string> argv{testing::executable()};
        argv.insert(argv.end(), args.begin(), args.end());
        {
            // The child lives in a block of its own, so it is finished and its object gone before
            // the captured output is read.
            testing::ChildProcess child(argv, (dir / "start.err").string(), (dir / "start.out").string(), {},
                                        environment);
            ASSERT_TRUE(child.wait(60s));
        }
        const auto loaded = testing::read_file(dir / "start.err");
        // The C library has to appear in the output first. Without loader output the searches
        // below would find nothing and pass for the wrong reason.
        ASSERT_NE(loaded.find("file=libc.so.6"), std::string::npos) << args[0] << ": no loader output";
        // The names are prefixes: "file=libgtk" also matches "file=libgtk-3.so.0", so the check
        // does not depend on a library's version.
        for (const auto* library : {"libgtk", "libgdk", "libglib", "libgobject", "libgio", "libwebkit", "libayatana",
                                    "libssl", "libcrypto"})
            EXPECT_EQ(loaded.find(fmt::format("file={}", library)), std::string::npos) << args[0] << " loads " << library;
    }
}

// The desktop's services on the session's private bus, from a child that loaded the module.
class GuiDisplayDesktop : public ::testing::Test {
protected:
    // Runs `body` in a child on the display and the session's bus.
    std::string on_desktop(const std::function<std::string()>& body) const {
        std::string bus;
        // The value is cut at the first equals sign, because a bus address such as
        // unix:path=/tmp/bus contains one itself.
        for (const auto& variable : session.environment())
            if (variable.starts_with("DBUS_SESSION_BUS_ADDRESS=")) bus = variable.substr(variable.find('=') + 1);
        return in_child(session.display(), [&] {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
            return body();
        });
    }

    testing::gui::GuiSession session;
};

TEST_F(GuiDisplayDesktop, NotificationsCarryTheAppNameAndEscapeMarkupOnlyForAServerThatReadsIt) {
    // `capabilities` is what the stub server claims to support, and `body` is the text it should
    // then receive for the same notification.
    struct Case {
        std::vector<std::string> capabilities;
        std::string body;
    };
    const Case cases[] = {
        {{"body", "body-markup"}, "Report &lt;Q3&gt; &amp; notes"},
        {{"body"}, "Report <Q3> & notes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capabilities.back());
        // The last capability names the record file, so the two cases write to
        // notifications-body-markup and notifications-body and do not mix.
        const auto record = session.dir() / ("notifications-" + c.capabilities.back());
        std::vector<std::string> args{"notifications", record.string()};
        args.insert(args.end(), c.capabilities.begin(), c.capabilities.end());
        // The stub is held for the rest of the iteration, because the child talks to it over the
        // bus.
        auto stub = session.start_desktop_stub(args);
        EXPECT_EQ(on_desktop([] {
                      auto toolkit = loaded_toolkit();
                      if (auto initialised = toolkit->initialise(Callbacks{.app_name = "Ostrel Test"}); !initialised)
                          return initialised.error();
                      for (int i = 0; i < 2; ++i)
                          if (auto shown = toolkit->notify("Sync done", "Report <Q3> & notes"); !shown)
                              return shown.error();
                      return std::string("shown");
                  }),
                  "shown");
        // The server's capabilities are asked once for both notifications.
        const auto notified = "notify\tOstrel Test\tSync done\t" + c.body + "\n";
        // Two notifications but one "capabilities" line are expected, so a toolkit that asked
        // again for the second one would fail this exact comparison.
        EXPECT_EQ(testing::read_file(record), "capabilities\n" + notified + notified);
    }
}

TEST_F(GuiDisplayDesktop, FailuresReachTheCaller) {
    // No notification server and no file manager on the bus; the folder does not exist.
    EXPECT_EQ(on_desktop([] {
                  auto toolkit = loaded_toolkit();
                  if (auto initialised = toolkit->initialise({}); !initialised) return initialised.error();
                  std::string report;
                  // Both calls run whatever the first one returns, so the report shows the outcome
                  // of each.
                  report += toolkit->notify("title", "body") ? "notified; " : "notify failed; ";
                  report += toolkit->reveal("/nonexistent/folder/ostrel") ? "revealed" : "reveal failed";
                  return report;
              }),
              "notify failed; reveal failed");
}

TEST_F(GuiDisplayDesktop, RevealAsksTheFileManagerForTheFilesUri) {
    const auto record = session.dir() / "shown";
    auto stub = session.start_desktop_stub({"file-manager", record.string()});
    // The folder name contains a space so that the path and its URI differ: the file manager has
    // to receive it as %20.
    const auto file = session.dir() / "with space" / "ostrel";
    testing::write_file_in(file, "x");
    EXPECT_EQ(on_desktop([&] {
                  auto toolkit = loaded_toolkit();
                  if (auto initialised = toolkit->initialise({}); !initialised) return initialised.error();
                  auto revealed = toolkit->reveal(file.string());
                  return revealed ? std::string("revealed") : revealed.error();
              }),
              "revealed");
    // Just the part with the space is written in its escaped form; the session folder's own path
    // is expected to pass into the URI unchanged.
    EXPECT_EQ(testing::read_file(record), "show\tfile://" + (session.dir() / "with%20space" / "ostrel").string() + "\n");
}

TEST_F(GuiDisplayDesktop, TheSystemThemeIsThePortalsColorScheme) {
    // The portal's color-scheme setting uses 1 for dark, 2 for light and 0 for no preference. The
    // null entry starts no portal, and a missing portal has to give the same answer as no
    // preference.
    const std::pair<const char*, std::string> cases[] = {{"1", "dark"}, {"2", "light"}, {"0", "unknown"}, {nullptr, "unknown"}};
    for (const auto& [scheme, expected] : cases) {
        SCOPED_TRACE(scheme ? scheme : "no portal");
        std::unique_ptr<testing::ChildProcess> portal;
        if (scheme) portal = session.start_desktop_stub({"portal", scheme});
        EXPECT_EQ(on_desktop([] {
                      auto toolkit = loaded_toolkit();
                      if (auto initialised = toolkit->initialise({}); !initialised) return initialised.error();
                      switch (toolkit->system_theme()) {
                          case Theme::Dark: return std::string("dark");
                          case Theme::Light: return std::string("light");
                          case Theme::Unknown: return std::string("unknown");
                      }
                      // Reached just for a value outside the three enumerators; the question mark
                      // then fails the comparison.
                      return std::string("?");
                  }),
                  expected);
    }
}

}  // namespace
}  // namespace ostrel::gui::toolkit
