#include "update.hpp"

#include <fmt/format.h>

#include "overloaded.hpp"
#include "semver.hpp"

namespace ostrel::update {

std::expected<ReleaseManifest, json::Error> json_read(const json::Value& v, json::Tag<ReleaseManifest>) {
    const auto fields = TRY(json::Fields::open(v, "ReleaseManifest", {"version", "sha256", "size", "notes_url"}));
    auto version = TRY(fields.required<std::string>("version"));
    auto sha256 = TRY(fields.required<std::string>("sha256"));
    const auto size = TRY(fields.required<std::uint64_t>("size"));
    auto notes_url = TRY(fields.optional<std::string>("notes_url"));
    return ReleaseManifest{std::move(version), std::move(sha256), size, std::move(notes_url)};
}

std::string UpdateError::text() const {
    return std::visit(Overloaded{
                          [](const Check& e) { return fmt::format("update check failed: {}", e.source.text()); },
                          [](const BadRemoteVersion& e) {
                              return fmt::format("gateway advertised an unparseable version {}: {}", e.version, e.source);
                          },
                          [](const BadLocalVersion& e) {
                              return fmt::format("this build carries an unparseable version {}: {}", e.version, e.source);
                          },
                      },
                      value);
}

std::expected<ReleaseCheck, UpdateError> compare_release(std::string_view running, const ReleaseManifest& release) {
    const auto remote = semver::parse(release.version);
    if (!remote) return std::unexpected(UpdateError{UpdateError::BadRemoteVersion{release.version, remote.error()}});
    const auto local = semver::parse(running);
    if (!local) return std::unexpected(UpdateError{UpdateError::BadLocalVersion{std::string(running), local.error()}});
    if (semver::compare(*remote, *local) > 0) return ReleaseCheck{ReleaseCheck::Available{release}};
    return ReleaseCheck{ReleaseCheck::Current{std::string(running)}};
}

}  // namespace ostrel::update
