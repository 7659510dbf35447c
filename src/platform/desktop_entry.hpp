// Desktop entries: the ".desktop" files under the XDG data folders that list the applications
// a user can start from the desktop's menu. Only what finding and starting an app by its menu
// name needs is read: the unlocalised "Name" and "Exec" of the "[Desktop Entry]" group.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/error.hpp"
#include "platform/environment.hpp"

namespace ostrel::platform::desktop_entry {

struct Entry {
    std::filesystem::path file;
    std::string name;
    std::optional<std::string> exec;
    friend bool operator==(const Entry&, const Entry&) = default;
};

// The "Name" and "Exec" keys of the "[Desktop Entry]" group, their escapes ("\s", "\n", "\t",
// "\r", "\\") decoded; keys of other groups, localised keys and comments are passed over.
// None when the group has no "Name".
std::optional<Entry> parse(std::string_view text, const std::filesystem::path& file);

// Where entries live, most important first: "applications" under XDG_DATA_HOME (else
// "~/.local/share"), then under each absolute folder of XDG_DATA_DIRS (else "/usr/local/share"
// and "/usr/share").
std::vector<std::filesystem::path> application_dirs(const Environment& env = {});

// The first entry named exactly `name`, walking each folder of application_dirs with its
// sub-folders (in name order; linked folders are not entered). A missing folder holds nothing;
// a file that does not read is passed over. None when no entry has the name; the error of a
// folder that could not be listed when no entry had it elsewhere either.
std::expected<std::optional<Entry>, io::Error> find_by_name(std::string_view name, const Environment& env = {});

// An "Exec" value as an argument list: split at unquoted spaces, double-quoted arguments with
// "\\", "\"", "\`" and "\$" unescaped, field codes ("%f", "%U", ...) dropped (an argument that
// was only a field code goes altogether), "%%" kept as "%". InvalidData "unterminated quote in
// Exec line" or "empty Exec line".
std::expected<std::vector<std::string>, io::Error> exec_argv(std::string_view exec);

}  // namespace ostrel::platform::desktop_entry
