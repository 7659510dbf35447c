// The loopback secret: the credential every host app presents to the local proxy, kept in
// "ostrel-loopback.key" in the configuration folder as 43 URL-safe Base64 characters (32
// random bytes) and nothing else. It is minted on the first proxy start and then only read;
// a reset replaces it. Wherever the program mentions it, its fingerprint stands in for it.
//
// Files are created without replacing: two processes minting at once agree on the first file
// written, and the loser adopts its value.
//
// Errors keep the kind of the failure underneath; their texts:
//   "no config dir"
//   "{path}: loopback secret is empty; re-apply enrollment"
//   "loopback secret unavailable; proxy has not been started"
//   unreadable: "{path} cannot be read ({error}); this account does not own the file and cannot
//     repair it. Use "Reset local proxy secret" in the app or delete the file (as an
//     administrator if needed), start the ostrel again, then repair each agent"
//   unremovable: "{cause}; it could not be removed either: {removal}"
//   reset: "{error}; delete {path} as an administrator, then start the ostrel again"
//   second read after the repair: "read after DACL repair: {error}"
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "io/error.hpp"
#include "platform/environment.hpp"

namespace ostrel::proxy::secret {

namespace fs = std::filesystem;
using Env = platform::Environment;

inline constexpr std::string_view kKeyFileName = "ostrel-loopback.key";

// "ostrel-loopback.key" in the configuration folder; none without a configuration home.
std::optional<fs::path> loopback_key_path(const Env& env = {});

// The secret on file, minted when there is none. A file this user can neither read nor repair
// is removed (WARN) and minted afresh.
std::expected<std::string, io::Error> load_or_mint(const Env& env = {});

// The secret on file; never mints or removes anything.
std::expected<std::string, io::Error> load_existing(const Env& env = {});

struct ResetSecret {
    std::string secret;
    fs::path path;
};
// Replaces the secret on file with a new one (WARN: every host profile is now stale).
std::expected<ResetSecret, io::Error> reset(const Env& env = {});

// The trimmed secret in `path`; none when there is no file.
std::expected<std::optional<std::string>, io::Error> read_secret(const fs::path& path);

// Writes a new secret to `path` unless a file appeared there meanwhile, whose secret is then
// returned instead.
std::expected<std::string, io::Error> mint_secret(const fs::path& path);

// "<empty>", or the first eight hexadecimal digits of the text's SHA-256 digest.
std::string fingerprint(std::string_view text);

// What to do when a host app holds a stale secret; names the app's command twice.
std::string reapply_hint();

// Equal bytes. Unequal lengths answer at once; otherwise every byte is compared, so the time
// taken does not tell where two texts differ.
bool constant_time_eq(std::string_view a, std::string_view b);

// The whole file; on "permission denied" the file's access is repaired for this user and the
// read tried once more.
std::expected<std::string, io::Error> read_private_bytes(const fs::path& path);

// Shared by the install identity: the recovery from a private file that stays unreadable.
// Removes it (WARN with the path, the error and the remediation hint) or, when it cannot be
// removed, gives the unreadable-file error around both failures.
std::expected<void, io::Error> remove_unreadable(const fs::path& path, const io::Error& read_error);

// The unreadable-file error for `path`: the text above around `cause`, with its kind.
io::Error unreadable_file(const fs::path& path, const io::Error& cause);

// The configuration folder, or "no config dir".
std::expected<fs::path, io::Error> config_folder(const Env& env);

}  // namespace ostrel::proxy::secret
