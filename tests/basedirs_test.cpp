/*
 * Checks how the program's folders and files are derived from environment variables and a brand. A
 * table gives each case its variables and the paths it expects; resolve asks for every role at
 * once, and the loop compares the roles that the case lists. Paths are written with a {h} mark
 * that expand replaces by the test's temporary folder. A last test covers the list of folders the
 * program counts as its own.
 */
#include "basedirs.hpp"

#include <map>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "brand_record.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::basedirs {
namespace {

using Roles = std::map<std::string, std::string>;
// Stands for an empty optional in the string maps, so that "no folder" can be expected like any
// path and is not confused with an empty one.
constexpr std::string_view none = "<none>";

std::string shown(const std::optional<fs::path>& p) { return p ? p->string() : std::string(none); }

// Turns each result into text under a role name. The lock path is the one that comes with an
// error, and its text takes the place of the path, so a failed lookup shows its reason in the
// mismatch.
Roles resolve(const Env& env, const Brand& brand) {
    auto lock = instance_lock_path(env, brand);
    return {
        {"config_home", shown(config_home(env))},
        {"data_home", shown(data_home(env))},
        {"cache_home", shown(cache_home(env))},
        {"home", shown(home_dir(env))},
        {"config", shown(config_dir(env, brand))},
        {"config_file", shown(config_file_path(env, brand))},
        {"data", shown(data_dir(env, brand))},
        {"lock", lock ? lock->string() : lock.error().text()},
        {"state", shown(state_dir(env, brand))},
        {"metadata", shown(metadata_dir(env, brand))},
        {"staging", shown(staging_dir(env, brand))},
        {"updates", shown(updates_dir(env, brand))},
        {"log", shown(log_dir(env, brand))},
        {"cache", shown(cache_dir(env, brand))},
        {"workspace", shown(workspace_dir(env, brand))},
        {"drive", shown(drive_dir(env, brand))},
    };
}

std::string expand(std::string text, const std::string& home) {
    // The search goes on after the inserted text, not at its start, so a home path that itself
    // held {h} could not make the loop run forever.
    for (auto at = text.find("{h}"); at != std::string::npos; at = text.find("{h}", at + home.size()))
        text.replace(at, 3, home);
    return text;
}

TEST(BaseDirs, FoldersByRoleFromTheEnvironment) {
    testing::TempDir home;
    const std::string h = home.path().string();
    // The private runtime folder for rows without a data folder; a runtime directory must be 0700.
    fs::create_directory(home.path() / "run");
    ::chmod((home.path() / "run").c_str(), 0700);

    // A copy of the default brand with just the workspace folder blanked, so the row that uses it
    // differs from the others in that one point.
    Brand no_workspace = brand::default_brand;
    no_workspace.workspace_folder = "";

    // A row lists in want only the roles it is about, and roles left out are not checked. The
    // brand is the default one unless the row points to another; the rows keep a pointer, so the
    // brand has to outlive the table.
    struct Case {
        std::string name;
        std::map<std::string, std::string, std::less<>> env;
        Roles want;
        const Brand* brand = &brand::default_brand;
    };
    // Together the rows fix the order of precedence. For data, state and cache an absolute XDG
    // variable wins, then LOCALAPPDATA, then the default under HOME; the config folder skips
    // LOCALAPPDATA. With XDG_STATE_HOME set to the relative "xs" and LOCALAPPDATA to {h}/L, the
    // state folder is {h}/L/nimbrel-ostrel. The home role prefers HOME, while the workspace
    // prefers USERPROFILE, so with both set they lie in different places.
    const Case cases[] = {
        {"linux defaults under HOME",
         {{"HOME", "{h}"}},
         {{"config_home", "{h}/.config"},
          {"data_home", "{h}/.local/share"},
          {"cache_home", "{h}/.cache"},
          {"home", "{h}"},
          {"config", "{h}/.config/nimbrel"},
          {"config_file", "{h}/.config/nimbrel/nimbrel-ostrel.toml"},
          {"data", "{h}/.local/share/nimbrel"},
          {"lock", "{h}/.local/share/nimbrel/ostrel.lock"},
          {"state", "{h}/.local/state/nimbrel-ostrel"},
          {"metadata", "{h}/.local/state/nimbrel-ostrel/metadata"},
          {"staging", "{h}/.local/state/nimbrel-ostrel/staging"},
          {"updates", "{h}/.local/state/nimbrel-ostrel/updates"},
          {"log", "{h}/.local/state/nimbrel-ostrel"},
          {"cache", "{h}/.cache/nimbrel-ostrel"},
          {"workspace", "{h}/Nimbrel"},
          {"drive", "{h}/Nimbrel/Drive"}}},
        {"XDG variables come first, and the log folder has no Claude segment",
         {{"HOME", "{h}"},
          {"XDG_CONFIG_HOME", "{h}/xc"},
          {"XDG_DATA_HOME", "{h}/xd"},
          {"XDG_STATE_HOME", "{h}/xs"},
          {"XDG_CACHE_HOME", "{h}/xk"},
          {"LOCALAPPDATA", "{h}/L"},
          {"USERPROFILE", "{h}/U"}},
         {{"config", "{h}/xc/nimbrel"},
          {"config_file", "{h}/xc/nimbrel/nimbrel-ostrel.toml"},
          {"data", "{h}/xd/nimbrel"},
          {"lock", "{h}/xd/nimbrel/ostrel.lock"},
          {"state", "{h}/xs/nimbrel-ostrel"},
          {"metadata", "{h}/xs/nimbrel-ostrel/metadata"},
          {"log", "{h}/xs/nimbrel-ostrel"},
          {"cache", "{h}/xk/nimbrel-ostrel"},
          {"home", "{h}"}}},
        {"relative XDG variables do not count",
         {{"HOME", "{h}"},
          {"XDG_CONFIG_HOME", "xc"},
          {"XDG_DATA_HOME", "xd"},
          {"XDG_STATE_HOME", "xs"},
          {"XDG_CACHE_HOME", "xk"},
          {"LOCALAPPDATA", "{h}/L"}},
         {{"config", "{h}/.config/nimbrel"},
          {"data", "{h}/L/nimbrel"},
          {"state", "{h}/L/nimbrel-ostrel"},
          {"log", "{h}/L/Claude/nimbrel-ostrel"},
          {"cache", "{h}/L/nimbrel-ostrel"}}},
        {"Windows variables keep the Windows layout",
         {{"HOME", "{h}"}, {"LOCALAPPDATA", "{h}/L"}, {"USERPROFILE", "{h}/U"}},
         {{"config", "{h}/.config/nimbrel"},
          {"data", "{h}/L/nimbrel"},
          {"lock", "{h}/L/nimbrel/ostrel.lock"},
          {"state", "{h}/L/nimbrel-ostrel"},
          {"updates", "{h}/L/nimbrel-ostrel/updates"},
          {"log", "{h}/L/Claude/nimbrel-ostrel"},
          {"cache", "{h}/L/nimbrel-ostrel"},
          {"home", "{h}"},
          {"workspace", "{h}/U/Nimbrel"},
          {"drive", "{h}/U/Nimbrel/Drive"}}},
        {"LOCALAPPDATA is used unchanged for state and logs",
         {{"LOCALAPPDATA", "rel"}},
         {{"state", "rel/nimbrel-ostrel"}, {"log", "rel/Claude/nimbrel-ostrel"}}},
        {"no HOME: only the profile folder resolves; the lock goes to the private runtime folder",
         {{"USERPROFILE", "{h}/U"}, {"XDG_RUNTIME_DIR", "{h}/run"}},
         {{"config_home", std::string(none)},
          {"data_home", std::string(none)},
          {"cache_home", std::string(none)},
          {"home", "{h}/U"},
          {"config", std::string(none)},
          {"config_file", std::string(none)},
          {"data", std::string(none)},
          {"lock", "{h}/run/nimbrel/ostrel.lock"},
          {"state", std::string(none)},
          {"metadata", std::string(none)},
          {"log", std::string(none)},
          {"cache", std::string(none)},
          {"workspace", "{h}/U/Nimbrel"},
          {"drive", "{h}/U/Nimbrel/Drive"}}},
        {"a relative HOME does not count",
         {{"HOME", "rel"}, {"XDG_RUNTIME_DIR", "{h}/run"}},
         {{"home", std::string(none)}, {"config", std::string(none)}, {"workspace", std::string(none)},
          {"lock", "{h}/run/nimbrel/ostrel.lock"}}},
        {"the config variable is used unchanged, also relative",
         {{"NB_OSTREL_CONFIG", "my.toml"}},
         {{"config_file", "my.toml"}, {"config", std::string(none)}}},
        {"a config variable that is not UTF-8 does not count",
         {{"HOME", "{h}"}, {"NB_OSTREL_CONFIG", "\xff.toml"}},
         {{"config_file", "{h}/.config/nimbrel/nimbrel-ostrel.toml"}}},
        {"an empty variable counts as unset",
         {{"HOME", "{h}"}, {"NB_OSTREL_CONFIG", ""}, {"LOCALAPPDATA", ""}, {"USERPROFILE", ""}},
         {{"config_file", "{h}/.config/nimbrel/nimbrel-ostrel.toml"},
          {"state", "{h}/.local/state/nimbrel-ostrel"},
          {"workspace", "{h}/Nimbrel"}}},
        {"the customer brand names its own folders and variable",
         {{"HOME", "{h}"}, {"LOCALAPPDATA", "{h}/L"}, {"NB_OSTREL_CONFIG", "nb.toml"}},
         {{"config_file", "{h}/.config/quenlo/quenlo-ostrel.toml"},
          {"lock", "{h}/L/quenlo/ostrel.lock"},
          {"state", "{h}/L/quenlo-ostrel"},
          {"log", "{h}/L/Claude/quenlo-ostrel"},
          {"cache", "{h}/L/quenlo-ostrel"},
          {"workspace", "{h}/Quenlo"}},
         &app::brand_record},
        {"the customer's config variable",
         {{"HOME", "{h}"}, {"QUENLO_OSTREL_CONFIG", "/etc/q.toml"}},
         {{"config_file", "/etc/q.toml"}},
         &app::brand_record},
        {"a brand without a workspace folder has no workspace and no drive",
         {{"HOME", "{h}"}, {"USERPROFILE", "{h}/U"}},
         {{"workspace", std::string(none)}, {"drive", std::string(none)}, {"state", "{h}/.local/state/nimbrel-ostrel"}},
         &no_workspace},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // resolve computes the lock path in every row, even where the row does not check it, so
        // TMPDIR points into the test's own folder. A row could still override it, since its
        // variables are added afterwards.
        std::map<std::string, std::string, std::less<>> vars{{"TMPDIR", h}};
        // Only values are expanded. Names are used as they stand, and a value without the mark,
        // such as a relative path, passes through unchanged.
        for (const auto& [name, value] : c.env) vars[name] = expand(value, h);
        auto got = resolve(Env(vars), *c.brand);
        // at() throws for a role that resolve does not fill in, so a misspelled role in a row
        // fails the test and is not silently skipped.
        for (const auto& [role, want] : c.want) EXPECT_EQ(got.at(role), expand(want, h)) << role;
    }
}

// The config variable names a file in /h/mine, and that folder must not be listed: it belongs to
// the user and may hold other things. The brand's usual config folder is listed all the same.
TEST(BaseDirs, OwnFoldersEachOnceAndNeverTheConfigOverridesFolder) {
    const Env env({{"HOME", "/h"}, {"NB_OSTREL_CONFIG", "/h/mine/ostrel.toml"}});
    // The log folder is the state folder here.
    const std::vector<fs::path> want{"/h/.config/nimbrel", "/h/.local/share/nimbrel", "/h/.local/state/nimbrel-ostrel",
                                     "/h/.local/state/nimbrel-ostrel/metadata", "/h/.cache/nimbrel-ostrel"};
    // Compares the whole vector, so order and duplicates count. State and log resolve to one path
    // here and may appear once, while the metadata folder has its own entry although it lies
    // inside the state folder.
    EXPECT_EQ(own_folders(env, brand::default_brand), want);
}

}  // namespace
}  // namespace ostrel::basedirs
