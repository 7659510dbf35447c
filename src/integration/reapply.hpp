// The shared file routines of the host integrations. Host apps keep settings in JSON files the
// user and other tools edit too: the program reads them as objects, changes only its own keys,
// refuses to overwrite what it cannot read as the shape it expects, and writes atomically.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/error.hpp"
#include "json/strict.hpp"
#include "platform/environment.hpp"
#include "sync/apply_error.hpp"

namespace ostrel::integration::reapply {

using sync::ApplyError;
using ForeignShape = ApplyError::ForeignShape;

// A file written and read back: its path and the SHA-256 of the bytes written (64 lower-case
// hexadecimal digits). Collected as installation evidence.
struct FileReceipt {
    std::filesystem::path path;
    std::string sha256;
    friend bool operator==(const FileReceipt&, const FileReceipt&) = default;
};

// For a file the caller has just written: reads it back and compares it with `bytes` ("{path}:
// contents did not match the requested write" when they differ), then yields the receipt.
std::expected<FileReceipt, io::Error> write_with_receipt(const std::filesystem::path& path, std::string_view bytes);

// A host's JSON file as an object. Missing, empty or blank (after one byte-order mark): an empty
// object. The host apps keep the last value of a repeated key, and so does this reader.
// Errors (Io): "read {path}"; "parse {path}; refusing to overwrite" (invalid data);
// "{path} is not a JSON object; refusing to overwrite" with the cause "unexpected JSON root".
std::expected<json::Value, ApplyError> read_json_object(const std::filesystem::path& path);

// "null", "a boolean", "a number", "a string", "an array", "an object".
std::string_view json_type_name(const json::Value& value);

// The object under `key` for editing, inserted empty when absent; a value of another shape is
// reported (expected "an object") and `object` stays as it was. `path` names the file.
std::expected<json::Value*, ForeignShape> object_entry(json::Value& object, std::string_view path,
                                                       std::string_view key);

// What a write does to the program's secrets (a host token, a bearer header) in a host file. A
// file holds the secrets of one writer of the program at most: that writer says Held while its
// entries are in the file and Released when its write takes the last of them out; every other
// write says None.
enum class Secret { None, Held, Released };

// A host app's file written atomically where a link at `path` leads: dotfile managers keep
// settings behind links, and the link stays. A new file is private to the user. An existing one
// keeps its mode, except that it is private (no group or other bits) while it holds a secret:
// the user's wider mode is recorded first, in the replaced-values record beside `path` (see
// kReplacedRecord), and a Released write puts it back and forgets it. A record that cannot be
// read or written fails the write before the file changes.
std::expected<void, io::Error> write_host_file(const std::filesystem::path& path, std::string_view bytes,
                                               Secret secret);

// Writes `value` as a host file (write_host_file), atomically, through a link at `path` to the
// file it leads to. An existing file changes only where its content does (json::host_file_edit)
// and is not written at all when that leaves its bytes as they are; a new one is pretty-printed
// (two-space indentation, keys in order) followed by `new_file_end`. The parent is created first
// (Io "create {parent}"); Io "read {path}" when the present file cannot be read; Serialize {path}
// when the value cannot be printed; Io "atomic_write {path}" when the write fails.
std::expected<void, ApplyError> write_json_atomic(const std::filesystem::path& path, const json::Value& value,
                                                  std::string_view new_file_end = {}, Secret secret = Secret::None);

// Values of the user's that the program replaced in a host's files, kept so that taking its own
// values out puts them back. A private JSON file {"<host file>": {"<key>": <value>}}, the host
// files named by absolute path; a key names nested objects with "/" ("env/ANTHROPIC_BASE_URL").
// Its entry "modes" ({"<host file>": "<octal mode>"}) holds the modes write_host_file narrowed.
// Missing reads as {}; anything but an object of objects is InvalidData "<record> is corrupt".
std::expected<json::Value, io::Error> read_replaced(const std::filesystem::path& record);
// The record's name, in the folder of the host files it serves.
inline constexpr std::string_view kReplacedRecord = ".nimbrel-replaced.json";
// Records `value` for the file and key unless one is recorded there already: the first value
// replaced is the user's, later ones were the program's.
void remember_replaced(json::Value& replaced, const std::string& file, const std::string& key, const json::Value& value);
// The file's recorded values, taken out of `replaced` ({} when none).
json::Value take_replaced(json::Value& replaced, const std::string& file);
// Sets each of a file's recorded values back at its key in `object`, making the objects a key
// passes through; a key whose way a value of another shape blocks is left out.
void put_back_replaced(json::Value& object, const json::Value& values);
// Writes the record privately; an empty one is removed instead.
std::expected<void, io::Error> write_replaced(const std::filesystem::path& record, const json::Value& replaced);

// The ownership ledger of a folder: the files the program wrote there and owns, relative with
// "/" separators, sorted. Read from {"files": [...]} (other keys ignored, "files" twice an
// error, missing an empty list) or from an array whose first element is the list; written as
// {"files": [...]}, two-space indented.
struct Ledger {
    std::vector<std::string> files;
    friend bool operator==(const Ledger&, const Ledger&) = default;
};
std::expected<Ledger, json::Error> json_read(const json::Value& v, json::Tag<Ledger>);
void to_json(json::Value& out, const Ledger& ledger);
// The ledger's file text.
std::expected<Ledger, json::Error> parse_ledger(std::string_view text);
std::string ledger_text(const Ledger& ledger);

// "themes/<name>.json" gives <name>; any other path none.
std::optional<std::string> theme_name(std::string_view relative_path);

struct StagingDirs {
    std::filesystem::path metadata;
    std::filesystem::path staging;
};

// Before a sync's apply step: creates `folder` (Io "create {folder}"), the metadata folder (its
// own errors), and a fresh staging folder in the state folder, emptied of an earlier run's
// leftovers (Io "resolve ostrel staging dir" / "create staging at {folder}").
std::expected<StagingDirs, ApplyError> prepare_staging_dir(const std::filesystem::path& folder,
                                                           const platform::Environment& env = {});

}  // namespace ostrel::integration::reapply
