// The built executable's own dependencies, and the commands that must work on a machine
// without the libraries it loads on first use.
#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brand_record.hpp"
#include "cli/help.hpp"
#include "net/libcurl.hpp"
#include "platform/libsecret.hpp"
#include "proxy/forward/libsimdjson.hpp"
#include "support/build_path.hpp"
#include "sync/apply/libarchive.hpp"
#include "yaml/emitter.hpp"
#include "support/hidden_libraries.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::app {
namespace {

namespace fs = std::filesystem;


// Reads a T from any offset of the image. The copy by memcpy avoids a misaligned access, and a
// read past the end throws, which fails the test with a message.
template <class T>
T at(const std::string& image, std::size_t offset) {
    if (offset + sizeof(T) > image.size()) throw std::runtime_error("truncated ELF file");
    T value;
    std::memcpy(&value, image.data() + offset, sizeof(T));
    return value;
}

// The DT_NEEDED entries of a 64-bit ELF file: its dynamic section, read with the string
// table that section links to.
std::vector<std::string> needed_libraries(const fs::path& path) {
    // Opened at the end so that tellg() gives the file size; the read below first seeks back to
    // the start.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string image(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0).read(image.data(), static_cast<std::streamsize>(image.size()));
    // A file shorter than the header already throws here, as truncated, before its magic bytes are
    // looked at.
    const auto header = at<Elf64_Ehdr>(image, 0);
    if (image.compare(0, SELFMAG, ELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        throw std::runtime_error("not a 64-bit ELF file");
    // Steps by the entry size the header states, not by sizeof(Elf64_Shdr).
    const auto section = [&](std::size_t index) { return at<Elf64_Shdr>(image, header.e_shoff + index * header.e_shentsize); };
    std::vector<std::string> needed;
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const auto dynamic = section(i);
        if (dynamic.sh_type != SHT_DYNAMIC) continue;
        // For a dynamic section, sh_link is the index of the string table that holds its names.
        const auto strings = section(dynamic.sh_link);
        for (std::size_t offset = 0; offset + sizeof(Elf64_Dyn) <= dynamic.sh_size; offset += sizeof(Elf64_Dyn)) {
            const auto entry = at<Elf64_Dyn>(image, dynamic.sh_offset + offset);
            // DT_NULL ends the table; entries after it are padding, even when sh_size covers them.
            if (entry.d_tag == DT_NULL) break;
            // d_val is an offset into the string table. The name runs to its terminating zero
            // byte, which is where the string built from the pointer stops.
            if (entry.d_tag == DT_NEEDED) needed.emplace_back(image.c_str() + strings.sh_offset + entry.d_un.d_val);
        }
    }
    return needed;
}

TEST(Executable, LinksOnlyTheLibrariesEveryStartNeeds) {
    const auto needed = needed_libraries(ostrel::testing::executable());
    // The reading itself works: the C library is always there.
    EXPECT_NE(std::find(needed.begin(), needed.end(), "libc.so.6"), needed.end()) << ::testing::PrintToString(needed);
    // These are prefixes, so `libyaml` also catches `libyaml-cpp.so` with whatever version
    // follows.
    std::vector<std::string_view> unwanted{"libcurl", "libsecret", "libglib", "libgobject",
                                           "libgio", "libarchive", "libyaml", "libsimdjson"};
#ifndef __SANITIZE_ADDRESS__
    // Optimised builds carry these libraries in the executable itself; sanitised ones link them.
    unwanted.insert(unwanted.end(), {"libfmt", "libtomlplusplus", "libspdlog", "libboost_url", "libsodium", "libacl",
                                     "libstdc++", "libgcc_s"});
#endif
    // Every needed library is tried against every prefix, so one run names all the offenders.
    for (const auto& library : needed) {
        for (const auto prefix : unwanted) EXPECT_FALSE(library.starts_with(prefix)) << library;
    }
}

// Runs the real executable with the on-demand libraries hidden and compares its exit code and
// output exactly.
TEST(Executable, CommandsThatMakeNoRequestRunWithoutTheLoadedLibraries) {
    if (!testing::can_hide_libraries()) GTEST_SKIP() << "hiding a library needs a mount namespace (root)";
    const testing::TempDir dir;
    std::vector<std::string> env;
    // Each variable gets a directory of its own name under the temporary one, so the commands work
    // on empty state and not on the settings of whoever runs the tests.
    for (const auto* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
        fs::create_directories(dir / name);
        env.push_back(std::string(name) + "=" + (dir / name).string());
    }
    fs::create_directories(dir / "run");
    // The XDG rules ask for a runtime directory that its owner alone can access.
    fs::permissions(dir / "run", fs::perms::owner_all);
    env.push_back("XDG_RUNTIME_DIR=" + (dir / "run").string());

    // `out` is compared in full, so an empty string demands that the command print nothing there.
    // Some cases are meant to fail, and their exit code is part of the check.
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out;
    };
    const Case cases[] = {
        {{"--version"}, 0, cli::version_line(brand_record)},
        {{"help"}, 0, cli::help_text(brand_record)},
        {{"sync", "--no-such-flag"}, 64, ""},
        // A host's helper answers before any runtime exists; no secret yet is its own error.
        {{"credential-helper", "--host", "codex-cli"}, 70, ""},
        // Reading the drive state needs no request either.
        {{"drive", "status"},
         0,
         fmt::format("drive folder: {}\n  state: not set up (no Drive folder yet)\n",
                     (dir / "HOME" / std::string(brand_record.workspace_folder) / "Drive").string())},
    };
    // The names come from the constants beside each loader, so a library renamed there is hidden
    // under its new name here too.
    const std::vector<std::string> hidden{std::string(net::libcurl::kLibrary),
                                          std::string(platform::libsecret::kLibrary),
                                          std::string(sync::apply::libarchive::kLibrary),
                                          std::string(yaml::kLibrary),
                                          std::string(ostrel::proxy::forward::libsimdjson::kLibrary)};
    for (const auto& c : cases) {
        std::vector<std::string> argv{ostrel::testing::executable()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto finished = testing::run_with_libraries_hidden(hidden, env, argv);
        // The error output is printed on a mismatch, since the exit code alone seldom tells the
        // cause.
        EXPECT_EQ(finished.exit_code, c.exit_code) << c.args[0] << ": " << finished.err;
        EXPECT_EQ(finished.out, c.out) << c.args[0];
        // Holds for the failing cases as well: they must fail for their own reason and not because
        // a library could not be loaded.
        EXPECT_EQ(finished.err.find("cannot load"), std::string::npos) << c.args[0] << ": " << finished.err;
    }
}

}  // namespace
}  // namespace ostrel::app
