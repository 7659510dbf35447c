/*
 * Turns the two installation error variants into display text and rebuilds them as partial
 * failures. text() visits the stored alternative and overload resolution picks the matching
 * show(), so the wording lives in one function per alternative. Where an alternative holds a typed
 * error, show() asks that error for its text, and for wrapped installation errors this leads back
 * into text() and recurses. partial() builds the nested case, putting the finished work and the
 * error that stopped it into one value.
 */
#include "install/error.hpp"

#include <fmt/format.h>

#include "install/source_text.hpp"

namespace ostrel::install {

namespace {

using I = InstallError;
using U = UninstallError;

// Adds no prefix, so the reader sees exactly the inner error's message; callers that must tell
// such alternatives apart need as<V>(), not the text.
std::string show(const I::DesktopPolicy& e) { return e.source.text(); }
std::string show(const I::Manifest& e) { return e.source.text(); }
std::string show(const I::ProfileFacts& e) { return e.source; }
// Dereferences source without a check, so a Partial must carry a non-null pointer; partial() below
// guarantees that through make_shared. If the inner error is itself a Partial, its whole message,
// prefix included, follows the semicolon.
std::string show(const I::Partial& e) {
    return fmt::format("policy partially completed {}; {}", debug(e.completed), e.source->text());
}
std::string show(const I::InvalidConfig& e) {
    return fmt::format("invalid policy configuration: {}: {}", e.key, e.detail);
}
// Shares its wording with InvalidConfig above; only the origin of the last part differs, a JSON
// error here and a ready-made string there.
std::string show(const I::ConfigJson& e) {
    return fmt::format("invalid policy configuration: {}: {}", e.key, e.source.text());
}
// The {:?} form quotes and escapes the text, so blank or odd input stays visible: a single space
// prints as " " and an empty string as "".
std::string show(const I::Egress& e) { return fmt::format("egress allow-list {:?} names no host", e.text); }
std::string show(const I::GatewayUrl& e) { return fmt::format("gateway url: {}", e.source); }
std::string show(const I::HelperMode& e) { return fmt::format("{}: expected mode 0700", e.path.string()); }
std::string show(const I::ForcedLoginConflict& e) {
    return fmt::format("forced login method conflicts with the managed settings: {}", e.detail);
}
std::string show(const I::RemovalIncomplete& e) {
    return fmt::format("{} remains after policy removal: {}", e.what, e.detail);
}
std::string show(const I::ManagedPrefsUser& e) {
    return fmt::format("USER cannot identify a managed-preferences directory: {}", e.detail);
}
std::string show(const I::ManagedPrefsUserUnset& e) {
    return fmt::format("USER cannot identify a managed-preferences directory: {}", e.source);
}
std::string show(const I::Config& e) { return e.source.text(); }
std::string show(const I::Trust& e) { return e.source.text(); }
std::string show(const I::Store& e) { return e.source.text(); }
// With action "read", path "/etc/x" and an inner text of "denied" this gives "read /etc/x:
// denied". string() puts the path in without quotes.
std::string show(const I::Io& e) { return fmt::format("{} {}: {}", e.action, e.path.string(), e.source.text()); }
std::string show(const I::Resolve& e) { return fmt::format("cannot resolve {}", e.what); }
std::string show(const I::Json& e) { return fmt::format("{} is not valid JSON: {}", e.path.string(), e.source.text()); }
std::string show(const I::EnvNotObject& e) {
    return fmt::format("{}: \"env\" is present but is not an object", e.path.string());
}
// Only {} is filled in; <port> is printed literally as a hint to the user.
std::string show(const I::InsecureGateway& e) {
    return fmt::format(
        "gateway url {} uses http:// for a non-loopback host; Ostrel rejects this. Use https:// or "
        "http://127.0.0.1:<port>.",
        e.gateway);
}
// The explicit index {0} uses the one argument twice. fmt does not allow mixing it with plain {}
// in the same format string.
std::string show(const I::WrongHostOs& e) { return fmt::format("--apply on {0} must be run from a {0} binary", e.os); }
std::string show(const I::OrgPlugins& e) { return fmt::format("org-plugins {}: {}", e.context, e.source.text()); }
std::string show(const I::OrgPluginsMissing& e) {
    return fmt::format("{} is not provisioned; run install --apply as root (sudo or pkexec) before using Cowork",
                       e.path.string());
}
std::string show(const I::PolicyWriter& e) { return fmt::format("policy writer: {}", e.source.text()); }

std::string show(const U::Partial& e) {
    return fmt::format("installation partially completed {}; {}", debug(e.completed), e.source->text());
}
std::string show(const U::Config& e) { return e.source.text(); }
std::string show(const U::ConfigRead& e) { return e.source.text(); }
std::string show(const U::Trust& e) { return e.source.text(); }
std::string show(const U::BinaryPath& e) {
    return fmt::format("cannot determine current executable path: {}", e.source.text());
}
std::string show(const U::OrgPluginsUnresolvable&) { return "cannot resolve org-plugins directory for this OS"; }
std::string show(const U::Bootstrap& e) { return fmt::format("directory bootstrap failed: {}", e.source.text()); }
// The arguments fill the placeholders in order: path, then the binary name inside the suggested
// command, then the cause.
std::string show(const U::SystemOrgPluginsDenied& e) {
    return fmt::format(
        "permission denied creating {} — Claude Desktop only reads org plugins from the system path. Re-run as "
        "root: `sudo {} install --apply` (or use the install script). Underlying error: {}",
        e.path.string(), e.bin, e.source.text());
}
std::string show(const U::CleanLocalState& e) { return fmt::format("clean local state: {}", e.source); }
std::string show(const U::MetadataUnresolvable&) { return "ostrel metadata directory unresolvable"; }
std::string show(const U::Enumerate& e) { return fmt::format("enumerate {}: {}", e.path.string(), e.source.text()); }
std::string show(const U::Remove& e) { return fmt::format("remove {}: {}", e.path.string(), e.source.text()); }
std::string show(const U::LastSync& e) { return fmt::format("last-sync sentinel: {}", e.source.text()); }
// The source is a whole InstallError, so prefixes stack: an InvalidConfig with key "k" and detail
// "d" reads "managed settings removal failed: invalid policy configuration: k: d".
std::string show(const U::MdmRemove& e) {
    return fmt::format("managed settings removal failed: {}", e.source.text());
}
// The source is itself a variant of an I/O error and an InstallError, which has no text() member,
// so error_text renders it.
std::string show(const U::ManagedProfileRemove& e) {
    return fmt::format("managed profile removal failed: {}", error_text(e.source));
}
std::string show(const U::CredentialPurge& e) { return fmt::format("credential purge failed: {}", e.source.text()); }
std::string show(const U::Sentinel& e) { return fmt::format("version sentinel write failed: {}", e.source.text()); }
std::string show(const U::MdmApply& e) { return fmt::format("apply failed: {}", e.source.text()); }
std::string show(const U::MobileconfigApply& e) { return fmt::format("apply --mobileconfig failed: {}", e.source); }
std::string show(const U::MobileconfigUnsupported&) { return "--apply-mobileconfig is only supported on macOS"; }
std::string show(const U::ScheduleApply& e) {
    return fmt::format("registering the scheduled sync job failed: {}", e.source);
}
std::string show(const U::ScheduleRemove& e) {
    return fmt::format("removing the scheduled sync job failed: {}", e.source.text());
}
// Begins with the same words as ScheduleApply, but holds a typed CommandError instead of a string.
std::string show(const U::ScheduleCommand& e) {
    return fmt::format("registering the scheduled sync job failed: {}", e.source.text());
}
// Units "a.service" and "a.timer" appear as "(a.service, a.timer)"; an empty list leaves "()".
// fmt::join only refers to e.units, so it is used up within this one format call.
std::string show(const U::ScheduleActivation& e) {
    return fmt::format(
        "scheduler units written ({}) but not activated: {}; activate them by hand or re-run --apply-schedule "
        "where systemd --user is available",
        fmt::join(e.units, ", "), e.source);
}
std::string show(const U::ScheduleOsMismatch&) { return "--apply-schedule can only register a job for the OS it runs on"; }
std::string show(const U::Schedule& e) { return fmt::format("failed to write {}: {}", e.path.string(), e.source.text()); }

}  // namespace

// The generic lambda is compiled for every alternative, so adding one to the variant without a
// show() overload breaks the build instead of losing a message.
std::string InstallError::text() const {
    return std::visit([](const auto& e) { return show(e); }, value);
}

// std::visit needs one return type across the alternatives, so source_text has to give the same
// type for those with and without a wrapped error.
std::optional<std::string> InstallError::source() const {
    return std::visit([](const auto& e) { return source_text(e); }, value);
}

std::string UninstallError::text() const {
    return std::visit([](const auto& e) { return show(e); }, value);
}

std::optional<std::string> UninstallError::source() const {
    return std::visit([](const auto& e) { return source_text(e); }, value);
}

// Both arguments are taken by value and moved on, so a caller can hand over its step list without
// a copy. The source goes on the heap because UninstallError cannot contain itself; copies of the
// result share that one immutable object.
UninstallError partial(std::vector<InstallStep> completed, UninstallError source) {
    return {UninstallError::Partial{std::move(completed), std::make_shared<const UninstallError>(std::move(source))}};
}

// Same construction for the policy layer; the argument types select the overload.
InstallError partial(MdmApplication completed, InstallError source) {
    return {InstallError::Partial{std::move(completed), std::make_shared<const InstallError>(std::move(source))}};
}

}  // namespace ostrel::install
