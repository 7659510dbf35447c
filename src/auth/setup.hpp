// Sign-in set-up and sign-out: writes and removes what the credential chain reads (the PAT
// file, the configuration's `gateway_url`, `pat` and `session` entries, the credential cache,
// the plugin OAuth client) and the files synced for a gateway the user left.
//
// Every operation stops at its first failing step and returns that error; earlier steps are
// not undone. Configuration changes run under the configuration lock (the locked editor's
// transactions, or the lock taken around sign-out's edit), which is waited for without a
// time-out: call these from a thread that may block. Reading the configuration takes no lock.
//
// Log events (target "nimbrel_ostrel::auth::setup"): INFO "gateway changed; forgetting the
// previous gateway's synced state" (`previous`, `current`), INFO "login: PAT and config written"
// and "session setup: config written" (`config_file`); DEBUG spans "login" (`gateway_url`,
// `has_gateway`), "set_gateway_url" (`gateway_url`), "logout" and "clean" (`secrets`).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "auth/plugin_oauth/secret_store.hpp"
#include "auth/setup_error.hpp"
#include "platform/environment.hpp"

namespace ostrel::auth::setup {

namespace fs = std::filesystem;
using Env = platform::Environment;

// Where set-up writes: the configuration folder (basedirs::config_dir) with the brand's PAT file,
// and the configuration file every command reads (basedirs::config_file_path, so the
// "<PREFIX>_CONFIG" override counts here as it does for the loader).
struct SetupPaths {
    fs::path dir;          // the configuration folder + short_slug
    fs::path config_file;  // basedirs::config_file_path
    fs::path pat_file;     // dir + pat_file_name
    friend bool operator==(const SetupPaths&, const SetupPaths&) = default;
};

// Whether each file existed before the full reset removed it.
struct CleanReport {
    SetupPaths paths;
    bool pat_existed = false;
    bool config_existed = false;
    bool oauth_client_existed = false;
};

struct CredentialFilesStatus {
    SetupPaths paths;
    bool config_exists = false;
    bool pat_exists = false;
    bool oauth_client_exists = false;
};

// The personal-access-token format, on the trimmed token: the build's token prefix (exact,
// case-sensitive), then a "." somewhere, then at least 40 bytes.
std::expected<void, PatFormatError> check_pat_format(std::string_view trimmed);

// Unresolvable "OS config directory" without a configuration folder.
std::expected<SetupPaths, SignInSetupError> paths(const Env& env = {});

// The gateway set-up writes: `explicit_gateway` unchanged when given, else the file's
// `gateway_url` (untrimmed), else the brand's default. The file, when it exists, is checked
// either way: unreadable is Io "read", not TOML is ConfigParse, a `gateway_url` that is not a
// string or is blank is GatewayNotString.
std::expected<std::string, SignInSetupError> effective_gateway(const fs::path& config_file,
                                                               std::optional<std::string_view> explicit_gateway);

// PAT sign-in: checks the trimmed token, prepares the folder, notes the gateway in force,
// writes the PAT file (private, the trimmed token without a line end), puts the configuration
// in PAT mode for the effective gateway, clears the credential cache and forgets the synced
// state when the gateway in force moved. Returns the paths.
std::expected<SetupPaths, SignInSetupError> login(std::string_view token, std::optional<std::string_view> gateway,
                                                  const Env& env = {});

// The configuration side of a browser sign-in: session mode with a fresh generation for the
// effective gateway, and the credential cache cleared. The PAT file stays; synced state too.
std::expected<SetupPaths, SignInSetupError> session_setup(std::optional<std::string_view> gateway,
                                                          const Env& env = {});

// Switches to the gateway `url` (trimmed; blank is EmptyGateway), leaving the configuration in
// PAT mode pointing at the PAT file; clears the cache and forgets synced state when it moved.
std::expected<SetupPaths, SignInSetupError> set_gateway_url(std::string_view url, const Env& env = {});

// Sign-out: removes the PAT file, the synced state, the credential cache and the plugin OAuth
// client (its secret in `secrets`, then its file), then drops `pat` and `session` from the
// configuration under its lock, keeping every other key (a file left blank is removed), and
// removes stale temporary files from the program's folders. Missing files are fine, so a second
// sign-out succeeds too.
std::expected<SetupPaths, SignInSetupError> logout(plugin_oauth::SecretStore& secrets, const Env& env = {});

// Full reset: removes the PAT file, the configuration file (without the lock), the synced
// state, the GUI's first-use records, the credential cache, the plugin OAuth client and stale
// temporary files in the program's folders.
std::expected<CleanReport, SignInSetupError> clean(plugin_oauth::SecretStore& secrets, const Env& env = {});

// The paths and which of the credential files exist (the OAuth client's is
// plugin_oauth::oauth_client_path).
std::expected<CredentialFilesStatus, SignInSetupError> credential_files_status(const Env& env = {});

}  // namespace ostrel::auth::setup
