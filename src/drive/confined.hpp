// Disk work inside the Drive folder on the gateway's word. A gateway path that passed the text
// rule can still lead outside through a symbolic link already in the folder (made by the user
// or an agent's tool), so every such step walks from a descriptor of the Drive folder one
// component at a time without following links, creates missing folders with mkdirat, and
// renames inside the verified folder descriptors. A component that is a link (the last one
// included) refuses the path as PathOutsideFolder. The Drive folder itself may be a link.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drive/error.hpp"
#include "io/error.hpp"
#include "platform/owner_only.hpp"

namespace ostrel::drive::confined {

// The Drive folder opened as a folder; Io "open drive folder" {folder}.
std::expected<platform::Fd, DriveError> open_folder(const std::filesystem::path& drive_folder);

// One name in a verified folder of the Drive folder.
struct Place {
    platform::Fd dir;             // the folder holding `name`
    std::string name;             // the last component
    std::filesystem::path path;   // the absolute path, for messages only
};

enum class Parents { Existing, Create };

// The folder of `components` (relative to the Drive folder open at `root`, whose path is
// `drive_folder`) and its last name. With Parents::Existing a missing folder on the way gives
// none; with Create it is made. A link on the way: PathOutsideFolder {named} (`named` is the
// gateway path the step serves); other failures (a file where a folder should be) Io "open
// folder" / "create folder".
std::expected<std::optional<Place>, DriveError> open_place(int root, const std::filesystem::path& drive_folder,
                                                           const std::vector<std::string>& components,
                                                           std::string_view named, Parents parents);

// What is at the place, none when nothing; a link there is PathOutsideFolder {named}; Io
// "stat" {path}.
std::expected<std::optional<struct stat>, DriveError> look(const Place& place, std::string_view named);

// The regular file at the place opened for reading, never through a link; Io "open for
// hashing" {path}.
std::expected<platform::Fd, DriveError> open_file(const Place& place);

// renameat2 of `from_name` in folder `from_dir` to the place; with `replace` false it never
// replaces (AlreadyExists when something is there). The folder is flushed afterwards, as far
// as it can be: the move stands either way.
std::expected<void, io::Error> move_into(int from_dir, const std::string& from_name, const Place& to, bool replace);

// True when both describe the same file with the same size and nanosecond modification time.
bool same_version(const struct stat& a, const struct stat& b);

}  // namespace ostrel::drive::confined
