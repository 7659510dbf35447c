/*
 * Runs private_runtime_dir over a table of folder layouts, each built in a fresh temporary folder.
 * An unsuitable XDG_RUNTIME_DIR is passed over in favour of a per-user folder under TMPDIR, but an
 * unsuitable folder there is an error, as nothing is left to fall back to. Path and error text are
 * compared as one string, so a single column states either outcome.
 */
#include "platform/known_folders.hpp"

#include <fstream>
#include <functional>
#include <map>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ostrel::platform {
namespace {

// The mode is set by chmod because the umask would cut bits from a mode given at creation. The
// function returns void because ASSERT_EQ needs that.
void make_dir(const fs::path& path, mode_t mode) {
    fs::create_directory(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// The fallback folder's name for this user.
std::string own_name() { return fmt::format("ostrel-{}", ::geteuid()); }

TEST(PrivateRuntimeDir, OnlyAFolderOfOursWithMode0700) {
    // needs_root stands last with a default, so only the row that changes a folder's owner has to
    // give it.
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> prepare;  // gets the test folder
        bool with_runtime_variable;
        std::string want;  // a path or an error text; {t} the test folder, {own} our fallback folder
        bool needs_root = false;
    };
    const Case cases[] = {
        {"XDG_RUNTIME_DIR when it is ours and 0700", [](const fs::path& t) { make_dir(t / "run", 0700); }, true,
         "{t}/run"},
        {"XDG_RUNTIME_DIR open to others is passed over", [](const fs::path& t) { make_dir(t / "run", 0755); }, true,
         "{own}"},
        {"a missing XDG_RUNTIME_DIR is passed over", [](const fs::path&) {}, true, "{own}"},
        {"a link as XDG_RUNTIME_DIR is passed over",
         [](const fs::path& t) {
             // The link's target would be accepted by itself, so the link alone is the reason for
             // passing it over.
             make_dir(t / "real", 0700);
             fs::create_directory_symlink(t / "real", t / "run");
         },
         true, "{own}"},
        {"our folder is made when missing", [](const fs::path&) {}, false, "{own}"},
        {"our folder is taken when it is already there", [](const fs::path& t) { make_dir(t / "tmp" / own_name(), 0700); },
         false, "{own}"},
        {"a link in its place is refused",
         [](const fs::path& t) {
             make_dir(t / "real", 0700);
             fs::create_directory_symlink(t / "real", t / "tmp" / own_name());
         },
         false, "the private runtime folder {own} is a symbolic link"},
        {"a file in its place is refused", [](const fs::path& t) { std::ofstream(t / "tmp" / own_name()); }, false,
         "the private runtime folder {own} is not a folder"},
        {"a folder open to others is refused", [](const fs::path& t) { make_dir(t / "tmp" / own_name(), 0755); },
         false, "the private runtime folder {own} has mode 0755, not 0700"},
        {"another user's folder is refused",
         [](const fs::path& t) {
             // The mode is right and only the owner is wrong. Giving a folder to another uid takes
             // root.
             make_dir(t / "tmp" / own_name(), 0700);
             ASSERT_EQ(::chown((t / "tmp" / own_name()).c_str(), 65534, 65534), 0);
         },
         false, "the private runtime folder {own} belongs to uid 65534, not to this user", true},
        {"a missing temporary folder fails the creation", [](const fs::path& t) { fs::remove(t / "tmp"); }, false,
         "cannot create the private runtime folder {own}: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;
        testing::TempDir dir;
        const auto& t = dir.path();
        // tmp is made before prepare runs, so a row can put something into it or, as the last one
        // does, remove it.
        fs::create_directory(t / "tmp");
        c.prepare(t);
        std::map<std::string, std::string, std::less<>> vars{{"TMPDIR", (t / "tmp").string()}};
        // The variable is set whether or not the row made the folder; that is how the missing
        // folder is tested.
        if (c.with_runtime_variable) vars["XDG_RUNTIME_DIR"] = (t / "run").string();

        auto got = private_runtime_dir(Environment(vars));
        std::string shown = got ? got->string() : got.error().text();
        std::string want = c.want;
        // Replaces the first occurrence of each placeholder. For uid 1000, {own} becomes the test
        // folder followed by /tmp/ostrel-1000.
        for (auto [key, value] : {std::pair{"{t}", t.string()}, std::pair{"{own}", (t / "tmp" / own_name()).string()}})
            if (auto at = want.find(key); at != std::string::npos) want.replace(at, std::string_view(key).size(), value);
        EXPECT_EQ(shown, want);
        // Whenever the fallback is returned, also when it was just created, it must have mode
        // 0700. lstat looks at the path itself and not at a link's target, and the mask drops the
        // file type bits.
        if (got && *got == t / "tmp" / own_name()) {
            struct stat st{};
            ASSERT_EQ(::lstat(got->c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        }
    }
}

}  // namespace
}  // namespace ostrel::platform
