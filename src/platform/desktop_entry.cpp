/*
 * Finds an application's desktop entry by its name and splits an Exec value into an argument list.
 * find_by_name walks the folders from application_dirs in order, the user's before the shared
 * ones, and Search hands the .desktop files it meets to parse until a name matches. Exec text is
 * decoded in two layers: parse undoes the value escapes, and exec_argv handles quotes and field
 * codes, so it expects text that has been through the first layer.
 */
#include "platform/desktop_entry.hpp"

#include <algorithm>
#include <system_error>

#include "fsutil/files.hpp"

namespace ostrel::platform::desktop_entry {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBlank = " \t";

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// The value escapes of the desktop entry format.
std::string unescaped_value(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash at the very end stays, as does one before an unknown letter. exec_argv
        // relies on this layer: "\\$5" in the file becomes "\$5" here, and is read there as $5.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[++i]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            default:
                out += '\\';
                out += value[i];
        }
    }
    return out;
}

std::vector<fs::path> data_dirs(const Environment& env) {
    std::vector<fs::path> dirs;
    if (const auto list = env.get("XDG_DATA_DIRS")) {
        std::string_view rest = *list;
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            const fs::path dir(rest.substr(0, colon));
            // Relative and empty elements are dropped: "/a::b:/c" gives /a and /c. If nothing is
            // left, the defaults below apply, as they do when the variable is unset.
            if (dir.is_absolute()) dirs.push_back(dir);
            rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        }
    }
    if (dirs.empty()) dirs = {"/usr/local/share", "/usr/share"};
    return dirs;
}

struct Search {
    std::string_view name;
    std::optional<io::Error> failure;

    // The entry named `name` in `dir` or below; records the first folder that does not list.
    std::optional<Entry> walk(const fs::path& dir) {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) {
            // A missing folder is normal in this search. Of other errors the first is kept and the
            // search goes on; find_by_name returns it only if no folder held a match.
            if (ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory && !failure)
                failure = io::os_error(ec.value()).with_message("read " + dir.string() + ": " + ec.message());
            return std::nullopt;
        }
        std::vector<fs::directory_entry> children;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            children.push_back(*it);
        }
        if (ec && !failure) failure = io::os_error(ec.value()).with_message("read " + dir.string() + ": " + ec.message());
        // Directory order is unspecified, so sorting settles which entry wins when several in a
        // folder share a name.
        std::ranges::sort(children, {}, [](const fs::directory_entry& e) { return e.path().filename(); });
        for (const auto& child : children) {
            std::error_code kind_ec;
            // Linked folders are not entered, so a link back to a parent cannot make the recursion
            // endless. A linked .desktop file still counts, since is_regular_file follows links.
            if (child.is_directory(kind_ec) && !child.is_symlink(kind_ec)) {
                if (auto found = walk(child.path())) return found;
                continue;
            }
            if (child.path().extension() != ".desktop" || !child.is_regular_file(kind_ec)) continue;
            const auto text = fsutil::read_to_string_if_exists(child.path());
            if (!text || !*text) continue;
            if (auto entry = parse(**text, child.path()); entry && entry->name == name) return entry;
        }
        return std::nullopt;
    }
};

}  // namespace

std::optional<Entry> parse(std::string_view text, const fs::path& file) {
    Entry entry{file, {}, std::nullopt};
    bool in_group = false;
    bool named = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // The carriage return is not in kBlank, so blanks in front of it can only be trimmed once
        // it is gone.
        if (!line.empty() && line.back() == '\r') line = trimmed(line.substr(0, line.size() - 1));
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            in_group = line == "[Desktop Entry]";
            continue;
        }
        // Only the first equals sign splits, so "Exec=env A=1 app" keeps A=1 in its value. Keys
        // are compared whole, which passes over translated ones such as Name[de]; a repeated key
        // overwrites the earlier value.
        const auto equals = line.find('=');
        if (!in_group || equals == std::string_view::npos) continue;
        const auto key = trimmed(line.substr(0, equals));
        const auto value = unescaped_value(trimmed(line.substr(equals + 1)));
        if (key == "Name") {
            entry.name = value;
            named = true;
        } else if (key == "Exec") {
            entry.exec = value;
        }
    }
    if (!named) return std::nullopt;
    return entry;
}

std::vector<fs::path> application_dirs(const Environment& env) {
    std::vector<fs::path> dirs;
    if (auto home = env.absolute_path("XDG_DATA_HOME")) dirs.push_back(*home / "applications");
    else if (auto user = env.absolute_path("HOME")) dirs.push_back(*user / ".local" / "share" / "applications");
    for (const auto& dir : data_dirs(env)) dirs.push_back(dir / "applications");
    return dirs;
}

std::expected<std::optional<Entry>, io::Error> find_by_name(std::string_view name, const Environment& env) {
    Search search{name, std::nullopt};
    for (const auto& dir : application_dirs(env))
        if (auto found = search.walk(dir)) return found;
    if (search.failure) return std::unexpected(std::move(*search.failure));
    return std::optional<Entry>{};
}

std::expected<std::vector<std::string>, io::Error> exec_argv(std::string_view exec) {
    std::vector<std::string> argv;
    std::string current;
    bool in_argument = false;  // something, even an empty quoted text, was read
    bool only_field_code = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (c == ' ' || c == '\t') {
            // A word made only of field codes is dropped: "app %U" gives just app, while --file=%u
            // gives --file= and a bare pair of quotes gives an empty argument.
            if (in_argument && !(only_field_code && current.empty())) argv.push_back(std::move(current));
            current.clear();
            in_argument = only_field_code = false;
            continue;
        }
        if (c == '"') {
            in_argument = true;
            only_field_code = false;
            // Quoted text joins whatever touches it, so a"b c"d is the single argument ab cd.
            // Percent signs are plain text in here. The loop stops on the closing quote, and the
            // outer loop steps past it.
            for (++i;; ++i) {
                if (i == exec.size())
                    return std::unexpected(io::error(io::ErrorKind::InvalidData, "unterminated quote in Exec line"));
                if (exec[i] == '"') break;
                if (exec[i] == '\\' && i + 1 < exec.size() && std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos)
                    ++i;
                current += exec[i];
            }
            continue;
        }
        if (c == '%' && i + 1 < exec.size()) {
            ++i;
            if (exec[i] == '%') {
                current += '%';
                only_field_code = false;
            } else if (!in_argument) {
                // Set only when the code opens the argument; after an empty pair of quotes the
                // argument must survive, although the code adds nothing.
                only_field_code = true;
            }
            in_argument = true;
            continue;
        }
        current += c;
        in_argument = true;
        only_field_code = false;
    }
    if (in_argument && !(only_field_code && current.empty())) argv.push_back(std::move(current));
    if (argv.empty()) return std::unexpected(io::error(io::ErrorKind::InvalidData, "empty Exec line"));
    return argv;
}

}  // namespace ostrel::platform::desktop_entry
