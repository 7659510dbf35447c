/*
 * Installs, checks and removes the pair of systemd units that run the policy writer. Registration
 * renders both texts, writes them with the link, has systemctl reload and enable, and ends with
 * the same verification that callers can run alone. Verification reads the service text through
 * the query, which gives none unless service, path unit and link are all present. Removal looks at
 * each file for itself, so it also clears a partial set. File locations come from the machine's
 * unit folder and the brand, so these steps must be given the same two.
 */
#include "install/policy_writer/writer_task.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <sstream>

#include <fmt/format.h>

#include "fsutil/files.hpp"
#include "install/apply/quoting.hpp"
#include "install/apply/system_tool.hpp"
#include "sysproc.hpp"

namespace ostrel::install::policy_writer::spool {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSuffix = "Sync";

// `link` is where `systemctl enable` puts its own link for `WantedBy=paths.target`, so it has to
// change together with the [Install] section of the path unit.
struct UnitFiles {
    fs::path service;
    fs::path path_unit;
    fs::path link;
};

UnitFiles unit_files(const Machine& machine, const brand::Brand& brand) {
    // Service and path unit must share this base name: the path unit has no `Unit=` line, and
    // systemd then starts the service of the same name.
    const auto name = writer_task_name(brand);
    return UnitFiles{machine.unit_dir / (name + ".service"), machine.unit_dir / (name + ".path"),
                     machine.unit_dir / "paths.target.wants" / (name + ".path")};
}

// An argument word of an ExecStart= line, always in double quotes as the unit shows it.
std::string quoted_argument(std::string_view text) {
    auto word = apply::systemd_exec_argument(text);
    // A word that already begins with a quote is left alone; a bare /srv/spool becomes
    // "/srv/spool".
    return word.starts_with('"') ? word : fmt::format("\"{}\"", word);
}

// Verification builds its expected `ExecStart=` prefix with this function too, so a change in
// quoting makes units written earlier fail the check until they are registered again.
std::string quoted_program(std::string_view text) {
    auto word = apply::systemd_exec_program(text);
    return word.starts_with('"') ? word : fmt::format("\"{}\"", word);
}

// A path in a unit setting: systemd expands "%" specifiers there.
std::string unit_path(const fs::path& path) {
    std::string out;
    for (const char c : path.string()) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

// Whether something (a link itself included) is at `path`.
std::expected<bool, io::Error> present(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    // ENOTDIR means that a parent in the path is not a folder, so nothing can be there. Other
    // failures are errors, not a "no".
    if (errno == ENOENT || errno == ENOTDIR) return false;
    const auto cause = io::last_os_error();
    return std::unexpected(cause.with_message(fmt::format("{}: {}", path.string(), cause.text())));
}

// The value of the first "{key}=" line.
std::optional<std::string> setting(std::string_view unit, std::string_view key) {
    std::istringstream lines{std::string(unit)};
    // The character after the key must be `=`, so "User" does not match a longer key. In
    // "User=root" position 4 holds the sign and the value starts at 5. Sections are not told
    // apart.
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == '=')
            return line.substr(key.size() + 1);
    return std::nullopt;
}

std::expected<void, io::Error> systemctl(const fs::path& program, const std::vector<std::string>& args) {
    std::string what = "systemctl";
    for (const auto& arg : args) what += " " + arg;
    if (auto ran = apply::run_tool(program, args, what); !ran) return std::unexpected(io::other(ran.error().text()));
    return {};
}

}  // namespace

std::string writer_task_name(const brand::Brand& brand) {
    // "FooSyncSync" gives "FooPolicyWriter", and a name of nothing but "Sync" gives
    // "PolicyWriter". The view points into the brand's string; the format call copies what is
    // left.
    std::string_view name = brand.sync_task_name;
    while (name.ends_with(kSuffix)) name.remove_suffix(kSuffix.size());
    return fmt::format("{}PolicyWriter", name);
}

std::string render_writer_task(const fs::path& executable, const fs::path& spool_root, const brand::Brand& brand) {
    // No `User=` line is written because a system unit runs as root without one, and no [Install]
    // section because the path unit starts the service. Verification matches the program and
    // command words, so their order and spacing matter.
    return fmt::format(
        "[Unit]\n"
        "Description={} policy writer: applies a gateway-signed Claude Desktop policy to the machine hive on request\n"
        "\n"
        "[Service]\n"
        "Type=oneshot\n"
        "ExecStart={} {} {}\n"
        "TimeoutStartSec=2min\n",
        brand.display_name, quoted_program(executable.string()), kWriterCommand, quoted_argument(spool_root.string()));
}

std::string render_writer_path_unit(const fs::path& inbox, const brand::Brand& brand) {
    return fmt::format(
        "[Unit]\n"
        "Description={} policy writer requests\n"
        "\n"
        "[Path]\n"
        "DirectoryNotEmpty={}\n"
        "\n"
        "[Install]\n"
        "WantedBy=paths.target\n",
        brand.display_name, unit_path(inbox));
}

std::expected<std::optional<std::string>, io::Error> query_writer_task(const Machine& machine,
                                                                       const brand::Brand& brand) {
    const auto files = unit_files(machine, brand);
    for (const auto* path : {&files.service, &files.path_unit, &files.link}) {
        const auto there = present(*path);
        if (!there) return std::unexpected(there.error());
        if (!*there) return std::optional<std::string>{};
    }
    auto text = fsutil::read_to_string_if_exists(files.service);
    if (!text) return std::unexpected(text.error());
    return std::move(*text);
}

std::expected<bool, io::Error> writer_task_registered(const Machine& machine, const brand::Brand& brand) {
    auto unit = query_writer_task(machine, brand);
    if (!unit) return std::unexpected(unit.error());
    return unit->has_value();
}

std::expected<void, io::Error> verify_writer_task(const fs::path& executable, const Machine& machine,
                                                  const brand::Brand& brand) {
    const auto name = writer_task_name(brand);
    const auto unit = query_writer_task(machine, brand);
    if (!unit) return std::unexpected(unit.error());
    if (!*unit) return std::unexpected(io::error(io::ErrorKind::NotFound, fmt::format("task {} is not registered", name)));
    // A missing `User=` passes, as a system unit runs as root by default; "0" is the same account
    // by number.
    if (const auto user = setting(**unit, "User"); user && *user != "root" && *user != "0")
        return std::unexpected(
            io::error(io::ErrorKind::PermissionDenied, fmt::format("task {} does not run as root", name)));
    const auto start = setting(**unit, "ExecStart");
    // The prefix ends in a space, so the command must be a whole word and not the start of a
    // longer one. The spool root after it is not compared.
    if (!start || !start->starts_with(fmt::format("{} {} ", quoted_program(executable.string()), kWriterCommand)))
        return std::unexpected(io::error(io::ErrorKind::InvalidData,
                                         fmt::format("task {} does not run {}", name, executable.string())));
    return {};
}

std::expected<void, io::Error> register_writer_task(const WriterLayout& layout, const Machine& machine,
                                                    const brand::Brand& brand) {
    const auto files = unit_files(machine, brand);
    // Both texts are ready before the first write, and the pairs point into `files`, which must
    // outlive them. The service comes first, so a failure between the writes leaves no new path
    // unit without its service.
    const std::array<std::pair<const fs::path*, std::string>, 2> units{
        {{&files.service, render_writer_task(layout.exe, layout.root, brand)},
         {&files.path_unit, render_writer_path_unit(layout.inbox, brand)}}};
    for (const auto& [path, text] : units)
        if (auto written = fsutil::write_file_atomic(*path, text); !written)
            return std::unexpected(
                written.error().with_message(fmt::format("write {}: {}", path->string(), written.error().text())));
    if (auto linked = apply::replace_symlink(files.path_unit, files.link); !linked)
        return std::unexpected(
            linked.error().with_message(fmt::format("link {}: {}", files.link.string(), linked.error().text())));
    const auto program = sysproc::find_on_path("systemctl", machine.env);
    if (!program) return std::unexpected(io::error(io::ErrorKind::NotFound, "systemctl not found on PATH"));
    // systemd has to reread the unit files before the next call, or `enable --now` could start the
    // path unit from an earlier text.
    if (auto reloaded = systemctl(*program, {"daemon-reload"}); !reloaded) return reloaded;
    if (auto enabled = systemctl(*program, {"enable", "--now", files.path_unit.filename().string()}); !enabled)
        return enabled;
    return verify_writer_task(layout.exe, machine, brand);
}

std::expected<bool, io::Error> remove_writer_task(const Machine& machine, const brand::Brand& brand) {
    const auto files = unit_files(machine, brand);
    const auto program = sysproc::find_on_path("systemctl", machine.env);
    const auto path_there = present(files.path_unit);
    if (!path_there) return std::unexpected(path_there.error());
    // Stop watching the inbox before the units go, so nothing starts a writer half removed.
    if (*path_there && program)
        if (auto disabled = systemctl(*program, {"disable", "--now", files.path_unit.filename().string()}); !disabled)
            return std::unexpected(disabled.error());
    bool any = false;
    // The link goes before the path unit it points to, so a failure part way does not leave it
    // dangling. `disable` may have removed it already, so each file is looked up again.
    for (const auto* path : {&files.link, &files.path_unit, &files.service}) {
        const auto there = present(*path);
        if (!there) return std::unexpected(there.error());
        if (!*there) continue;
        any = true;
        if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
            const auto cause = io::last_os_error();
            return std::unexpected(cause.with_message(fmt::format("remove {}: {}", path->string(), cause.text())));
        }
    }
    // `systemctl enable` made the folder of the link; it goes too when nothing else is in it.
    ::rmdir(files.link.parent_path().c_str());
    if (any && program)
        if (auto reloaded = systemctl(*program, {"daemon-reload"}); !reloaded) return std::unexpected(reloaded.error());
    return any;
}

}  // namespace ostrel::install::policy_writer::spool
