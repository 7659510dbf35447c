/*
 * Finds the configured personal access token, or tells why it cannot be had. configured_pat asks
 * the environment first and otherwise reads the path from configured_pat_file; text from either
 * source gets the same trimming and the same test for emptiness. A variable that is set but blank
 * or invalid ends in an error, without a try at the file.
 */
#include "auth/providers/pat.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "basedirs.hpp"
#include "brand.hpp"
#include "fsutil/files.hpp"
#include "identifiers/text.hpp"

namespace ostrel::auth::providers::pat {

namespace {

std::string show(const PatReadError& e) { return e.text(); }
std::string show(const PatError::NotUnicode& e) {
    return fmt::format("environment variable {} is not valid unicode", e.name);
}
std::string show(const PatError::Empty&) { return "configured PAT is empty"; }

}  // namespace

std::string PatReadError::text() const { return fmt::format("read PAT {}: {}", path, source.text()); }

std::string PatError::text() const {
    return std::visit([](const auto& e) { return show(e); }, kind);
}

std::optional<std::filesystem::path> configured_pat_file(const config::Config& config,
                                                         const platform::Environment& env) {
    if (!config.pat || !config.pat->file) return std::nullopt;
    const std::string& file = *config.pat->file;
    if (file.starts_with("~/")) {
        // substr(2) drops the slash as well: "~/a/b" gives home / "a/b", while a right side of
        // "/a/b" would be absolute and replace the home folder.
        if (const auto home = basedirs::home_dir(env)) return *home / file.substr(2);
    }
    return std::filesystem::path(file);
}

std::expected<std::optional<std::string>, PatError> configured_pat(const config::Config& config,
                                                                   const platform::Environment& env) {
    std::string candidate;
    const auto variable = brand::env_var("PAT");
    if (auto value = env.get_set(variable)) {
        if (!identifiers::is_valid_utf8(*value)) return std::unexpected(PatError{PatError::NotUnicode{variable}});
        candidate = std::move(*value);
    } else if (const auto path = configured_pat_file(config, env)) {
        auto read = fsutil::read_to_string_if_exists(*path);
        if (!read) return std::unexpected(PatError{PatReadError{*config.pat->file, std::move(read.error())}});
        // A configured file that is missing is an error, not an absent PAT. The reader reports
        // absence as an empty result, so ENOENT is supplied here.
        if (!*read) return std::unexpected(PatError{PatReadError{*config.pat->file, io::os_error(ENOENT)}});
        candidate = std::move(**read);
    } else {
        return std::nullopt;
    }
    const auto trimmed = identifiers::trim_unicode(candidate);
    if (trimmed.empty()) return std::unexpected(PatError{PatError::Empty{}});
    // `trimmed` is a view into the local `candidate`, hence the copy.
    return std::optional<std::string>(std::string(trimmed));
}

}  // namespace ostrel::auth::providers::pat
