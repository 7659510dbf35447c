#include "platform/processes.hpp"

#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A proc tree laid out by hand: which file the name comes from, and what a process lacks.
TEST(ProcessList, NamesFromTheExeLinkElseCommElseArgv0) {
    testing::TempDir proc;
    const auto& root = proc.path();
    write(root / "1" / "comm", "short\n");  // the link wins over comm and argv[0]
    write(root / "1" / "cmdline", std::string("/usr/bin/other\0arg\0", 19));
    fs::create_symlink("/opt/tools/Codex.EXE", root / "1" / "exe");
    write(root / "2" / "comm", "kworker/0:1\n");  // no link, no command line
    write(root / "3" / "comm", "very-long-progr\n");  // comm is the kernel's 15-character cut
    write(root / "3" / "cmdline", std::string("/x/very-long-program-name\0--flag\0", 33));
    write(root / "4" / "comm", "renamed-thread1\n");  // a cut that argv[0] does not begin with
    write(root / "4" / "cmdline", std::string("/x/something-else-entirely\0", 27));
    fs::create_directory(root / "5");  // ended during the walk: left out
    fs::create_directories(root / "6" / "comm");  // opens but fails to read, as when it ends mid-read: left out
    write(root / "self" / "comm", "not a pid\n");
    write(root / "version", "not a process");

    auto records = list_processes(root);
    ASSERT_TRUE(records) << records.error().message();
    std::map<std::string, ProcessRecord> by_name;
    for (auto& r : *records) by_name.emplace(r.exe, r);
    ASSERT_EQ(by_name.size(), 4u);
    EXPECT_EQ(by_name.at("Codex.EXE").path, fs::path("/opt/tools/Codex.EXE"));
    EXPECT_EQ(by_name.at("kworker/0:1").path, std::nullopt);
    EXPECT_EQ(by_name.at("very-long-program-name").path, std::nullopt);
    EXPECT_EQ(by_name.at("renamed-thread1").path, std::nullopt);
}

TEST(ProcessList, AnUnreadableRootIsAnError) {
    testing::TempDir dir;
    auto records = list_processes(dir.path() / "missing");
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace ostrel::platform
