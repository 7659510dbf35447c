// Installation readback on real folders: a root brought in line with a plan and read back, and
// every way a plan or a root can be refused before a file is written.
#include "feedback/transport/readback.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "digest.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::feedback::transport {
namespace {

namespace fs = std::filesystem;

// SetUp puts these bytes in the root and readback_plan plans the same ones. They have to agree,
// because a root whose SKILL.md differs from the plan is refused.
constexpr std::string_view kReadbackSkill = "---\nname: review\n---\nReview the change.\n";

identifiers::Sha256Digest readback_digest(std::string_view bytes) {
    return identifiers::Sha256Digest::parse(sha256_hex(bytes)).value();
}

InstallationPlanFile planned(std::string path, std::string_view bytes, bool executable = false) {
    return InstallationPlanFile{std::move(path), std::vector<std::uint8_t>(bytes.begin(), bytes.end()), executable};
}

// A plan of "SKILL.md", its source copy and `extra`, with the canonical "SKILL.md".
ConsumerInstallationPlan readback_plan(std::vector<InstallationPlanFile> extra = {}) {
    // The braces fill the plan by position, so the order must follow the struct's fields. The
    // canonical "SKILL.md" of "rev-1" is looked up at ".nimbrel-source/rev-1/SKILL.md", which is
    // why that copy is planned too.
    ConsumerInstallationPlan plan{
        "pub-1",
        "res-1",
        "rev-1",
        3,
        readback_digest("bundle"),
        ReceiptHost::OpenCode,
        {FileReadback{"rev-1", "SKILL.md", readback_digest(kReadbackSkill), kReadbackSkill.size(), false,
                      ContentCheck::Verified, ContentCheck::Verified}},
        {planned("SKILL.md", kReadbackSkill), planned(".nimbrel-source/rev-1/SKILL.md", kReadbackSkill)}};
    // Extras go after the two fixed entries, so runtime_files[0] is still "SKILL.md"; tests that
    // erase or replace that entry rely on this.
    for (auto& file : extra) plan.runtime_files.push_back(std::move(file));
    return plan;
}

std::string readback_text(const fs::path& path) { return testing::read_file(path); }

class Readback : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root());
        testing::write_file(root() / "SKILL.md", std::string(kReadbackSkill));
    }
    fs::path root() const { return dir / "skills" / "review"; }
    fs::path sidecar() const { return root() / std::string(kRuntimeSidecar); }
    // Every entry under the root, "SKILL.md" aside.
    std::vector<std::string> written() const {
        // The iterator yields folders as well as files, so even an empty folder left by a refused
        // plan would show up here.
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(root()))
            if (entry.path().filename() != "SKILL.md" || entry.path().parent_path() != root())
                names.push_back(fs::relative(entry.path(), root()).string());
        // Directory iteration has no defined order, so the names are sorted before tests compare
        // them with a fixed list.
        std::ranges::sort(names);
        return names;
    }

    testing::TempDir dir;
};

// The ASSERT leaves only this helper, not the calling test, but it keeps error() from being read
// on a successful result.
void expect_readback_error(const std::expected<void, FeedbackError>& result, std::string_view text) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), text);
}

TEST_F(Readback, APlanIsWrittenReadBackAndRecordedInTheSidecar) {
    const auto plan = readback_plan({planned("scripts/run.sh", "#!/bin/sh\necho ok\n", true)});
    ASSERT_TRUE(materialise_runtime_files(root(), plan));
    EXPECT_EQ(readback_text(root() / "scripts/run.sh"), "#!/bin/sh\necho ok\n");
    EXPECT_EQ(readback_text(root() / ".nimbrel-source/rev-1/SKILL.md"), kReadbackSkill);
    // The sync's own SKILL.md is never the plan's to take over.
    EXPECT_EQ(readback_text(sidecar()), R"([".nimbrel-source/rev-1/SKILL.md","scripts/run.sh"])");
    struct stat st {};
    // st_mode means something only after stat has succeeded, hence the ASSERT.
    ASSERT_EQ(::stat((root() / "scripts/run.sh").c_str(), &st), 0);
    // The plan marks run.sh as executable, yet none of the owner, group or other execute bits may
    // be set on the written file.
    EXPECT_EQ(st.st_mode & 0111, 0u);

    // The time is passed in rather than read inside the call, so observed_at can be compared
    // exactly.
    const auto now = std::chrono::system_clock::now();
    const auto receipt = read_back_root(root(), plan, "install-9", now);
    ASSERT_TRUE(receipt) << receipt.error().text();
    EXPECT_EQ(receipt->installation_id, "install-9");
    EXPECT_EQ(receipt->generation, 3u);
    EXPECT_EQ(receipt->observed_at, now);
    // Two fixed entries plus the script make three. The count is asserted first because index 2 is
    // read next.
    ASSERT_EQ(receipt->runtime_files.size(), 3u);
    EXPECT_EQ(receipt->runtime_files[2].path, "scripts/run.sh");
    EXPECT_EQ(receipt->runtime_files[2].digest, readback_digest("#!/bin/sh\necho ok\n"));
    // The script was planned executable but written without that bit, so its mode is reported as
    // Unavailable instead of failing the readback. A file planned as not executable gets Verified.
    EXPECT_EQ(receipt->runtime_files[2].mode_check, ContentCheck::Unavailable);
    EXPECT_EQ(receipt->runtime_files[0].mode_check, ContentCheck::Verified);
    ASSERT_EQ(receipt->files.size(), 1u);
    EXPECT_EQ(receipt->files[0].content_check, ContentCheck::Verified);
}

TEST_F(Readback, MalformedPlansAndRootsAreRefusedBeforeAnythingIsWritten) {
    auto no_skill = readback_plan();
    no_skill.runtime_files.erase(no_skill.runtime_files.begin());
    auto no_canonical = readback_plan();
    no_canonical.canonical_files.clear();
    auto twice = readback_plan({planned("a", "1"), planned("a", "2")});
    // This file alone is exactly kMaxPlanBytes long; the two SKILL.md entries push the plan's
    // total over the limit.
    auto oversized = readback_plan({planned("big", std::string(kMaxPlanBytes, 'x'))});
    auto climbing = readback_plan({planned("../escape", "x")});
    auto absolute = readback_plan({planned("/tmp/escape", "x")});
    const std::pair<ConsumerInstallationPlan, std::string_view> cases[] = {
        {no_skill, "installation readback failed: installation plan is malformed"},
        {no_canonical, "installation readback failed: installation plan is malformed"},
        {twice, "installation readback failed: installation plan is malformed"},
        {oversized, "installation readback failed: installation plan is malformed"},
        {climbing, "feedback contract violation: Invalid relative path"},
        {absolute, "feedback contract violation: Invalid relative path"},
    };
    // All cases share one root, so the single written() check after the loop covers every refusal.
    for (const auto& [plan, text] : cases) expect_readback_error(materialise_runtime_files(root(), plan), text);
    EXPECT_EQ(written(), std::vector<std::string>{});

    // This comes after the loop because it spoils the root itself: the plan used here is valid,
    // and only the installed SKILL.md is missing.
    fs::remove(root() / "SKILL.md");
    expect_readback_error(materialise_runtime_files(root(), readback_plan()),
                          "installation readback failed: installed skill has no SKILL.md");
    EXPECT_EQ(written(), std::vector<std::string>{});
}

TEST_F(Readback, LinksAreNeverCrossed) {
    const auto outside = dir / "outside";
    fs::create_directories(outside);
    // A root reached through a link.
    const auto linked_root = dir / "skills" / "linked";
    // The link leads to a valid root with its SKILL.md in place, so the link is the only reason
    // for refusal.
    fs::create_directory_symlink(root(), linked_root);
    expect_readback_error(materialise_runtime_files(linked_root, readback_plan()),
                          "installation readback failed: path " + linked_root.string() + " is a link or reparse point");
    // A link planted inside the root, for a folder and for a file.
    fs::create_directory_symlink(outside, root() / "scripts");
    // The error names the linked folder, not the planned file below it.
    expect_readback_error(
        materialise_runtime_files(root(), readback_plan({planned("scripts/run.sh", "x")})),
        "installation readback failed: path " + (root() / "scripts").string() + " is a link or reparse point");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(sidecar()));

    const auto resolved = resolve_in_root(root(), "scripts/run.sh");
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().text(),
              "installation readback failed: path " + (root() / "scripts").string() + " is a link or reparse point");
    // None of these folders exist yet; a path need not exist to resolve, and the result is simply
    // the root joined with it.
    EXPECT_EQ(resolve_in_root(root(), "new/folder/file").value(), root() / "new/folder/file");
    // "a/./b" and "a//b" would normalise to a place inside the root and are still refused: a path
    // must already be in plain form. The backslash is refused even where it is an ordinary file
    // name character.
    for (const auto* hostile : {"..", "../x", "/etc/passwd", "a/./b", "a//b", "", "a\\b"})
        EXPECT_EQ(resolve_in_root(root(), hostile).error().text(), "feedback contract violation: Invalid relative path")
            << hostile;
}

TEST_F(Readback, AFileNoPlanWroteIsNeverReplacedAndOnlyPlannedFilesAreDeleted) {
    // The user's (or the signed sync's) file in the way of the plan: nothing is written.
    testing::write_file(root() / "notes.md", "mine\n");
    expect_readback_error(materialise_runtime_files(root(), readback_plan({planned("notes.md", "theirs\n")})),
                          "installation readback failed: notes.md differs from the plan");
    EXPECT_EQ(readback_text(root() / "notes.md"), "mine\n");
    // Only the user's file is there: the source copy and the sidecar were not written before the
    // conflict was found.
    EXPECT_EQ(written(), std::vector<std::string>{"notes.md"});
    auto other_skill = readback_plan();
    other_skill.runtime_files[0] = planned("SKILL.md", "unsigned\n");
    expect_readback_error(materialise_runtime_files(root(), other_skill),
                          "installation readback failed: SKILL.md differs from the plan");
    EXPECT_EQ(readback_text(root() / "SKILL.md"), kReadbackSkill);

    // A file an earlier plan wrote and the new one drops goes; the user's file stays.
    ASSERT_TRUE(materialise_runtime_files(root(), readback_plan({planned("old/tool.py", "v1")})));
    // Seeing the file here proves that its later absence is a deletion.
    ASSERT_TRUE(fs::exists(root() / "old/tool.py"));
    // The sidecar from the previous call lists old/tool.py and this plan does not, so it is
    // removed. notes.md was in neither list and is left alone. The source copy is in both plans
    // and stays.
    ASSERT_TRUE(materialise_runtime_files(root(), readback_plan({planned("new/tool.py", "v2")})));
    EXPECT_FALSE(fs::exists(root() / "old/tool.py"));
    EXPECT_EQ(readback_text(root() / "new/tool.py"), "v2");
    EXPECT_EQ(readback_text(root() / "notes.md"), "mine\n");
    // The new list replaces the old one instead of being merged with it.
    EXPECT_EQ(readback_text(sidecar()), R"([".nimbrel-source/rev-1/SKILL.md","new/tool.py"])");
}

TEST_F(Readback, TheSidecarMustBeASmallListOfPaths) {
    testing::write_file(sidecar(), std::string(kMaxSidecarBytes + 1, ' '));
    expect_readback_error(materialise_runtime_files(root(), readback_plan()),
                          "installation readback failed: runtime sidecar is oversized");
    // Spaces plus the two brackets come to exactly kMaxSidecarBytes, the largest size accepted,
    // and leading blanks before an empty JSON list are valid.
    testing::write_file(sidecar(), std::string(kMaxSidecarBytes - 2, ' ') + "[]");
    EXPECT_TRUE(materialise_runtime_files(root(), readback_plan()));
    // In turn: JSON that is not a list, a list with an entry that is not a string, and text that
    // is not JSON.
    for (const auto* text : {R"({"a":1})", R"(["a",1])", "not json"}) {
        testing::write_file(sidecar(), text);
        const auto result = materialise_runtime_files(root(), readback_plan());
        ASSERT_FALSE(result) << text;
        EXPECT_TRUE(std::holds_alternative<FeedbackError::Data>(result.error().kind)) << result.error().text();
    }
}

TEST_F(Readback, TheReadbackFindsWhatDiffersFromThePlan) {
    const auto plan = readback_plan({planned("tool.py", "print(1)\n")});
    ASSERT_TRUE(materialise_runtime_files(root(), plan));
    // The new text is as long as the planned one, so a size comparison alone would miss the
    // change.
    testing::write_file(root() / "tool.py", "print(2)\n");
    EXPECT_EQ(read_back_root(root(), plan, "i").error().text(),
              "installation readback failed: tool.py differs from the plan");
    // The file has to go first, since create_symlink fails when the name is taken.
    fs::remove(root() / "tool.py");
    fs::create_symlink(root() / "SKILL.md", root() / "tool.py");
    // During readback a link in a file's place is reported as a difference from the plan, not with
    // the link message that materialise_runtime_files gives.
    EXPECT_EQ(read_back_root(root(), plan, "i").error().text(),
              "installation readback failed: tool.py differs from the plan");

    // The canonical path now maps to ".nimbrel-source/rev-1/other.md", which no planned runtime
    // file provides. This plan does not list tool.py, so the link left there does not affect the
    // result.
    auto uncopied = readback_plan();
    uncopied.canonical_files[0].path = "other.md";
    EXPECT_EQ(read_back_root(root(), uncopied, "i").error().text(),
              "installation readback failed: canonical file .nimbrel-source/rev-1/other.md was not read back");
    // The source copy on disk still matches its planned bytes; only the canonical digest
    // disagrees, so the canonical entry is checked in its own right.
    auto misdigested = readback_plan();
    misdigested.canonical_files[0].digest = readback_digest("else");
    EXPECT_EQ(read_back_root(root(), misdigested, "i").error().text(),
              "installation readback failed: .nimbrel-source/rev-1/SKILL.md differs from the plan");
}

}  // namespace
}  // namespace ostrel::feedback::transport
