/*
 * Changes the stored sign-in state as short sequences of file steps, where TRY leaves at the first
 * error. The `*_steps` functions do the work for login, gateway change, logout and reset, and the
 * public functions of those operations wrap them in a log span. Operations that may switch the
 * gateway read the one in force before and after the configuration write and compare the two. The
 * small helpers turn each library's own error into a SignInSetupError variant, so the sequences
 * carry a single error type.
 */
#include "auth/setup.hpp"

#include <system_error>
#include <type_traits>
#include <utility>

#include "auth/cache.hpp"
#include "auth/plugin_oauth/store.hpp"
#include "basedirs.hpp"
#include "brand.hpp"
#include "buildinfo.hpp"
#include "config/edit.hpp"
#include "config/file.hpp"
#include "config/profile.hpp"
#include "fsutil/files.hpp"
#include "fsutil/remove.hpp"
#include "gui/first_use.hpp"
#include "identifiers/text.hpp"
#include "json/try.hpp"
#include "mcp_registry.hpp"
#include "obs/event.hpp"
#include "obs/span.hpp"
#include "sync/state_files.hpp"
#include "toml/document.hpp"

namespace ostrel::auth::setup {

namespace {

using E = SignInSetupError;

constexpr std::string_view kTarget = "nimbrel_ostrel::auth::setup";
// Counted in bytes over the whole trimmed token, prefix and "." included.
constexpr std::size_t kMinPatLength = 40;

// The bare std::unexpected converts to an expected of whatever value type the caller returns, so
// one helper serves every step.
std::unexpected<E> fail(auto variant) { return std::unexpected(E{std::move(variant)}); }

// `result` with its error wrapped in the variant W, which holds it as `source`.
template <class W, class T, class S>
std::expected<T, E> wrap(std::expected<T, S>&& result) {
    if (!result) return fail(W{std::move(result.error())});
    // A void result has no value to move out, so that case returns an empty success.
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*result);
}

template <class T>
std::expected<T, E> io_step(std::string_view action, const fs::path& path, std::expected<T, io::Error>&& result) {
    // The error keeps `action` as a view, so it must outlive the error; the callers here pass
    // string literals.
    if (!result) return fail(E::Io{action, path, std::move(result.error())});
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*result);
}

std::expected<void, E> prepare(const SetupPaths& paths) {
    return io_step("prepare", paths.dir, fsutil::create_private_dir_all(paths.dir));
}

std::expected<void, E> remove_file(const fs::path& path) {
    auto removed = fsutil::remove_file_if_exists(path);
    // The removal's own text already says "remove {path}"; the variant says it again, so keep
    // only the system's reason where there is one.
    if (!removed && removed.error().os_code != 0) removed = std::unexpected(io::os_error(removed.error().os_code));
    return io_step("remove", path, std::move(removed));
}

// A write killed mid-way leaves a temporary copy beside the file, of a secret too.
void remove_stale_temporaries(const Env& env) {
    // Yields no result, so its callers cannot fail on it.
    for (const auto& folder : basedirs::own_folders(env)) fsutil::remove::remove_stale_temporaries(folder);
}

std::expected<void, E> clear_cache(const Env& env) { return wrap<E::Cache>(cache::clear(env)); }

std::expected<void, E> delete_oauth_client(plugin_oauth::SecretStore& secrets, const Env& env) {
    return wrap<E::PluginOAuth>(plugin_oauth::delete_client(secrets, env));
}

// Whether `path` exists; a path that cannot be examined counts as missing (its removal then
// reports why).
bool file_exists(const fs::path& path) {
    // The error_code overload keeps an unreadable path from throwing out of functions that report
    // errors by value.
    std::error_code ec;
    return fs::exists(path, ec);
}

bool oauth_client_exists(const Env& env) {
    const auto path = plugin_oauth::oauth_client_path(env);
    // Without a resolvable path the answer is false, not an error.
    return path && file_exists(*path);
}

// The gateway in force as the configuration loader sees it.
std::expected<std::string, E> gateway_in_force(const Env& env) {
    const auto config = TRY(wrap<E::ConfigRead>(config::Config::load(env)));
    return wrap<E::ConfigRead>(config::profile::resolve_gateway(config.gateway_url));
}

std::expected<fs::path, E> metadata_dir(const Env& env) {
    auto dir = basedirs::metadata_dir(env);
    if (!dir) return fail(E::Unresolvable{"ostrel metadata path"});
    return std::move(*dir);
}

// Removes the synced-state files; returns the metadata folder.
std::expected<fs::path, E> forget_synced_state(const Env& env) {
    auto dir = TRY(metadata_dir(env));
    // Each file may already be missing, but a real removal failure stops the loop and leaves the
    // later names in place.
    for (const auto name : sync::state_files::kAll) TRY(remove_file(dir / name));
    return dir;
}

std::expected<void, E> forget_synced_state_if_moved(const std::string& previous, const Env& env) {
    // Must run after the configuration write. It asks the loader again instead of trusting the
    // value just written, so both sides of the comparison are resolved the same way.
    const auto current = TRY(gateway_in_force(env));
    if (mcp_registry::same_gateway(previous, current)) return {};
    LOG_INFO(kTarget, "gateway changed; forgetting the previous gateway's synced state", {"previous", previous},
             {"current", current});
    TRY(forget_synced_state(env));
    return {};
}

std::expected<void, E> write_pat_setup(const SetupPaths& paths, std::optional<std::string_view> gateway) {
    // Resolved before the edit, so a file that is not TOML or has a bad `gateway_url` fails here
    // and stays untouched.
    const auto effective = TRY(effective_gateway(paths.config_file, gateway));
    return wrap<E::ConfigWrite>(config::write_pat_setup(paths.config_file, effective, paths.pat_file.string()));
}

// Drops `pat` and `session` under the configuration lock; the file goes when nothing is left.
std::expected<void, E> remove_credential_tables(const fs::path& config_file) {
    // Taken before the read and kept in scope until the return. Reading first would let another
    // locked edit land in between and be overwritten by this older text.
    const auto lock = TRY(wrap<E::ConfigWrite>(config::hold_edit_lock(config_file)));
    const auto text = TRY(io_step("read", config_file, fsutil::read_to_string_if_exists(config_file)));
    // A file that vanished since the caller's check parses as an empty document, renders blank and
    // ends in a removal that accepts a missing file.
    auto doc = toml::Document::parse(text.value_or(""));
    if (!doc) return fail(E::ConfigParse{config_file, std::move(doc.error())});
    TRY(wrap<E::ConfigWrite>(config::toml_remove(*doc, {"pat"})));
    TRY(wrap<E::ConfigWrite>(config::toml_remove(*doc, {"session"})));
    const auto rendered = doc->render();
    if (identifiers::is_blank(rendered)) return remove_file(config_file);
    return io_step("write and verify", config_file, fsutil::write_private_file(config_file, rendered));
}

std::expected<SetupPaths, E> login_steps(std::string_view token, std::optional<std::string_view> gateway,
                                         const Env& env) {
    const auto trimmed = identifiers::trim_unicode(token);
    // Checked before anything touches the disk, so a malformed token leaves the existing sign-in
    // as it was.
    TRY(wrap<E::Token>(check_pat_format(trimmed)));
    auto setup = TRY(paths(env));
    TRY(prepare(setup));
    // Must precede write_pat_setup; read afterwards, it would be the new gateway and the move
    // would go unnoticed.
    const auto previous = TRY(gateway_in_force(env));
    // The token goes to disk before the configuration names its file, so a failed write here
    // leaves the configuration unchanged.
    TRY(io_step("write and verify", setup.pat_file, fsutil::write_private_file(setup.pat_file, trimmed)));
    TRY(write_pat_setup(setup, gateway));
    // Cleared even when the gateway stays the same, since the PAT may have changed.
    TRY(clear_cache(env));
    TRY(forget_synced_state_if_moved(previous, env));
    LOG_INFO(kTarget, "login: PAT and config written", {"config_file", setup.config_file});
    return setup;
}

std::expected<SetupPaths, E> set_gateway_url_steps(std::string_view url, const Env& env) {
    const auto trimmed = identifiers::trim_unicode(url);
    if (trimmed.empty()) return fail(E::EmptyGateway{});
    auto setup = TRY(paths(env));
    TRY(prepare(setup));
    // Noted before the write for the same comparison as in login_steps.
    const auto previous = TRY(gateway_in_force(env));
    // Only the PAT file's path is written; whether that file exists is not checked, and its
    // content is left alone.
    TRY(write_pat_setup(setup, trimmed));
    TRY(clear_cache(env));
    TRY(forget_synced_state_if_moved(previous, env));
    return setup;
}

std::expected<SetupPaths, E> logout_steps(plugin_oauth::SecretStore& secrets, const Env& env) {
    auto setup = TRY(paths(env));
    TRY(remove_file(setup.pat_file));
    TRY(forget_synced_state(env));
    TRY(clear_cache(env));
    TRY(delete_oauth_client(secrets, env));
    // A missing configuration needs no edit, so the lock is not taken. One that cannot be parsed
    // fails at this point, after the PAT file, cache and OAuth client are already gone.
    if (file_exists(setup.config_file)) TRY(remove_credential_tables(setup.config_file));
    // Comes last, so it also covers the folders after the configuration rewrite; an earlier
    // failure skips it.
    remove_stale_temporaries(env);
    return setup;
}

std::expected<CleanReport, E> clean_steps(plugin_oauth::SecretStore& secrets, const Env& env) {
    CleanReport report;
    report.paths = TRY(paths(env));
    // Each existence flag is sampled just before its removal, because removing a missing file
    // succeeds too and could not tell the two cases apart.
    report.pat_existed = file_exists(report.paths.pat_file);
    TRY(remove_file(report.paths.pat_file));
    report.config_existed = file_exists(report.paths.config_file);
    TRY(remove_file(report.paths.config_file));
    // The returned metadata folder is reused for the first-use records, which live beside the
    // synced state.
    const auto metadata = TRY(forget_synced_state(env));
    TRY(remove_file(metadata / gui::first_use::kFirstRunFile));
    TRY(remove_file(metadata / gui::first_use::kOnboardedFile));
    TRY(clear_cache(env));
    // Asked before the deletion, after which the answer would be false.
    report.oauth_client_existed = oauth_client_exists(env);
    TRY(delete_oauth_client(secrets, env));
    remove_stale_temporaries(env);
    return report;
}

}  // namespace

// The first broken rule decides the error. With a prefix of "ab_", "xy.z" gives Prefix, "ab_x"
// gives Separator and "ab_x.y", at 6 bytes, gives TooShort; 39 bytes still fail and 40 pass.
std::expected<void, PatFormatError> check_pat_format(std::string_view trimmed) {
    if (!trimmed.starts_with(buildinfo::pat_prefix())) return std::unexpected(PatFormatError{PatFormatError::Prefix{}});
    if (trimmed.find('.') == std::string_view::npos)
        return std::unexpected(PatFormatError{PatFormatError::Separator{}});
    if (trimmed.size() < kMinPatLength) return std::unexpected(PatFormatError{PatFormatError::TooShort{}});
    return {};
}

std::expected<SetupPaths, E> paths(const Env& env) {
    const auto dir = basedirs::config_dir(env);
    if (!dir) return fail(E::Unresolvable{"OS config directory"});
    const auto& brand = brand::current();
    // An override can place the configuration file outside `dir`, while the PAT file stays inside
    // it. `prepare` creates only `dir`, not the parent of such a file.
    auto config_file = basedirs::config_file_path(env, brand).value_or(*dir / brand.config_file_name);
    return SetupPaths{*dir, std::move(config_file), *dir / brand.pat_file_name};
}

std::expected<std::string, E> effective_gateway(const fs::path& config_file,
                                                std::optional<std::string_view> explicit_gateway) {
    std::optional<std::string> from_file;
    const auto text = TRY(io_step("read", config_file, fsutil::read_to_string_if_exists(config_file)));
    if (text) {
        const auto doc = toml::Document::parse(*text);
        if (!doc) return fail(E::ConfigParse{config_file, doc.error()});
        // A missing key is fine and falls through to the default; only a key that is present has
        // to be a nonblank string.
        if (const auto item = doc->get({"gateway_url"})) {
            const auto* value = item->as_string();
            if (!value || identifiers::is_blank(value->get())) return fail(E::GatewayNotString{config_file});
            from_file = value->get();
        }
    }
    // Placed after the file checks so that an explicit gateway cannot hide a broken file, which
    // the callers are about to edit.
    if (explicit_gateway) return std::string(*explicit_gateway);
    if (from_file) return std::move(*from_file);
    return std::string(brand::current().default_gateway_url);
}

std::expected<SetupPaths, E> login(std::string_view token, std::optional<std::string_view> gateway, const Env& env) {
    const obs::Span span(kTarget, "login");
    auto result = login_steps(token, gateway, env);
    // Logs the argument as given, not the effective gateway; `has_gateway` tells an empty argument
    // from an absent one. The span is closed on failure as well, and the token is not among its
    // fields.
    span.close({{"gateway_url", gateway.value_or("")}, {"has_gateway", gateway.has_value()}});
    return result;
}

std::expected<SetupPaths, E> session_setup(std::optional<std::string_view> gateway, const Env& env) {
    auto setup = TRY(paths(env));
    TRY(prepare(setup));
    // Like write_pat_setup, this validates the file before writing. The cache is cleared only once
    // the session mode has been written.
    const auto effective = TRY(effective_gateway(setup.config_file, gateway));
    TRY(wrap<E::ConfigWrite>(config::write_session_setup(setup.config_file, effective)));
    TRY(clear_cache(env));
    LOG_INFO(kTarget, "session setup: config written", {"config_file", setup.config_file});
    return setup;
}

std::expected<SetupPaths, E> set_gateway_url(std::string_view url, const Env& env) {
    const obs::Span span(kTarget, "set_gateway_url");
    auto result = set_gateway_url_steps(url, env);
    // The field holds the caller's untrimmed text, even when the steps refused it as blank.
    span.close({{"gateway_url", url}});
    return result;
}

std::expected<SetupPaths, E> logout(plugin_oauth::SecretStore& secrets, const Env& env) {
    const obs::Span span(kTarget, "logout");
    auto result = logout_steps(secrets, env);
    span.close({{"secrets", secrets.debug()}});
    return result;
}

std::expected<CleanReport, E> clean(plugin_oauth::SecretStore& secrets, const Env& env) {
    const obs::Span span(kTarget, "clean");
    auto result = clean_steps(secrets, env);
    span.close({{"secrets", secrets.debug()}});
    return result;
}

// Changes nothing and fails only when the paths cannot be resolved. It looks at existence alone,
// so an empty or malformed file still counts, while a path that cannot be examined reads as
// absent.
std::expected<CredentialFilesStatus, E> credential_files_status(const Env& env) {
    CredentialFilesStatus status;
    status.paths = TRY(paths(env));
    status.config_exists = file_exists(status.paths.config_file);
    status.pat_exists = file_exists(status.paths.pat_file);
    status.oauth_client_exists = oauth_client_exists(env);
    return status;
}

}  // namespace ostrel::auth::setup
