// The two errors of installation: `UninstallError`, of the install and uninstall operations,
// and `InstallError`, of the policy layer (Claude Desktop policy, elevated job, policy writer,
// the managed files of Claude Code, Codex and OpenCode). Each variant renders its own text; a
// variant that wraps another error shows that error's text unchanged and gives it as source().
//
// Payloads whose error types do not exist yet (the profile facts of the host integrations, the
// purge of local state, the mobileconfig application) are held as their display text.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "auth/setup_error.hpp"
#include "config/edit_error.hpp"
#include "config/file_error.hpp"
#include "config/store/error.hpp"
#include "config/trust.hpp"
#include "install/command_error.hpp"
#include "install/mdm/desktop_policy_error.hpp"
#include "install/outcome.hpp"
#include "install/policy_writer/error.hpp"
#include "io/error.hpp"
#include "json/strict.hpp"
#include "sync/manifest.hpp"
#include "sync/summary.hpp"

namespace ostrel::install {

struct InstallError;
struct UninstallError;

namespace install_error {
// The signed desktop policy was refused; its own text.
struct DesktopPolicy {
    mdm::desktop_policy::DesktopPolicyError source;
};
// The stored manifest failed its check; its own text.
struct Manifest {
    sync::manifest::ManifestVerifyError source;
};
// The host integrations' profile facts could not be had; their own text.
struct ProfileFacts {
    std::string source;
};
// "policy partially completed {completed's diagnostic form}; {source}"
struct Partial {
    MdmApplication completed;
    std::shared_ptr<const InstallError> source;
};
// "invalid policy configuration: {key}: {detail}"
struct InvalidConfig {
    std::string key;
    std::string detail;
};
// "invalid policy configuration: {key}: {source}"
struct ConfigJson {
    std::string key;
    json::Error source;
};
// "egress allow-list {text, quoted with escapes} names no host"
struct Egress {
    std::string text;
};
// "gateway url: {source}" — why the URL did not parse.
struct GatewayUrl {
    std::string source;
};
// "{path}: expected mode 0700"
struct HelperMode {
    std::filesystem::path path;
};
// "forced login method conflicts with the managed settings: {detail}"
struct ForcedLoginConflict {
    std::string detail;
};
// "{what} remains after policy removal: {detail}"
struct RemovalIncomplete {
    std::string what;
    std::string detail;
};
// "USER cannot identify a managed-preferences directory: {detail}"
struct ManagedPrefsUser {
    std::string detail;
};
// "USER cannot identify a managed-preferences directory: {source}" — reading USER failed.
struct ManagedPrefsUserUnset {
    std::string source;
};
// The configuration could not be loaded; its own text.
struct Config {
    config::ConfigFileError source;
};
// Its own text.
struct Trust {
    config::trust::TrustError source;
};
// Its own text.
struct Store {
    config::store::StoreError source;
};
// "{action} {path}: {source}"
struct Io {
    std::string action;
    std::filesystem::path path;
    io::Error source;
};
// "cannot resolve {what}"
struct Resolve {
    std::string what;
};
// "{path} is not valid JSON: {source}"
struct Json {
    std::filesystem::path path;
    json::Error source;
};
// "{path}: "env" is present but is not an object"
struct EnvNotObject {
    std::filesystem::path path;
};
// "gateway url {gateway} uses http:// for a non-loopback host; Ostrel rejects this. Use
// https:// or http://127.0.0.1:<port>."
struct InsecureGateway {
    std::string gateway;
};
// "--apply on {os} must be run from a {os} binary"
struct WrongHostOs {
    std::string os;
};
// "org-plugins {context}: {source}"
struct OrgPlugins {
    std::string context;
    io::Error source;
};
// "{path} is not provisioned; run install --apply as root (sudo or pkexec) before using Cowork"
struct OrgPluginsMissing {
    std::filesystem::path path;
};
// "policy writer: {source}"
struct PolicyWriter {
    policy_writer::PolicyWriterError source;
};
}  // namespace install_error

struct InstallError {
    using DesktopPolicy = install_error::DesktopPolicy;
    using Manifest = install_error::Manifest;
    using ProfileFacts = install_error::ProfileFacts;
    using Partial = install_error::Partial;
    using InvalidConfig = install_error::InvalidConfig;
    using ConfigJson = install_error::ConfigJson;
    using Egress = install_error::Egress;
    using GatewayUrl = install_error::GatewayUrl;
    using HelperMode = install_error::HelperMode;
    using ForcedLoginConflict = install_error::ForcedLoginConflict;
    using RemovalIncomplete = install_error::RemovalIncomplete;
    using ManagedPrefsUser = install_error::ManagedPrefsUser;
    using ManagedPrefsUserUnset = install_error::ManagedPrefsUserUnset;
    using Config = install_error::Config;
    using Trust = install_error::Trust;
    using Store = install_error::Store;
    using Io = install_error::Io;
    using Resolve = install_error::Resolve;
    using Json = install_error::Json;
    using EnvNotObject = install_error::EnvNotObject;
    using InsecureGateway = install_error::InsecureGateway;
    using WrongHostOs = install_error::WrongHostOs;
    using OrgPlugins = install_error::OrgPlugins;
    using OrgPluginsMissing = install_error::OrgPluginsMissing;
    using PolicyWriter = install_error::PolicyWriter;

    std::variant<DesktopPolicy, Manifest, ProfileFacts, Partial, InvalidConfig, ConfigJson, Egress, GatewayUrl,
                 HelperMode, ForcedLoginConflict, RemovalIncomplete, ManagedPrefsUser, ManagedPrefsUserUnset, Config,
                 Trust, Store, Io, Resolve, Json, EnvNotObject, InsecureGateway, WrongHostOs, OrgPlugins,
                 OrgPluginsMissing, PolicyWriter>
        value;

    std::string text() const;
    // The wrapped error's text; nothing for a variant that wraps none.
    std::optional<std::string> source() const;

    template <class V>
    const V* as() const {
        return std::get_if<V>(&value);
    }
};

namespace uninstall_error {
// "installation partially completed {completed's diagnostic form}; {source}"
struct Partial {
    std::vector<InstallStep> completed;
    std::shared_ptr<const UninstallError> source;
};
// The configuration edit failed; its own text.
struct Config {
    config::ConfigEditError source;
};
// The configuration could not be loaded; its own text.
struct ConfigRead {
    config::ConfigFileError source;
};
// Its own text.
struct Trust {
    config::trust::TrustError source;
};
// "cannot determine current executable path: {source}"
struct BinaryPath {
    io::Error source;
};
// "cannot resolve org-plugins directory for this OS"
struct OrgPluginsUnresolvable {};
// "directory bootstrap failed: {source}"
struct Bootstrap {
    io::Error source;
};
// "permission denied creating {path} — Claude Desktop only reads org plugins from the system
// path. Re-run as root: `sudo {bin} install --apply` (or use the install script). Underlying
// error: {source}"
struct SystemOrgPluginsDenied {
    std::filesystem::path path;
    std::string bin;
    io::Error source;
};
// "clean local state: {source}" — the purge of local state failed.
struct CleanLocalState {
    std::string source;
};
// "ostrel metadata directory unresolvable"
struct MetadataUnresolvable {};
// "enumerate {path}: {source}"
struct Enumerate {
    std::filesystem::path path;
    io::Error source;
};
// "remove {path}: {source}"
struct Remove {
    std::filesystem::path path;
    io::Error source;
};
// "last-sync sentinel: {source}"
struct LastSync {
    sync::summary::ReplayStateError source;
};
// "managed settings removal failed: {source}"
struct MdmRemove {
    InstallError source;
};
// "managed profile removal failed: {source}"
struct ManagedProfileRemove {
    std::variant<io::Error, InstallError> source;
};
// "credential purge failed: {source}" — signing out failed.
struct CredentialPurge {
    auth::setup::SignInSetupError source;
};
// "version sentinel write failed: {source}"
struct Sentinel {
    io::Error source;
};
// "apply failed: {source}"
struct MdmApply {
    InstallError source;
};
// "apply --mobileconfig failed: {source}"
struct MobileconfigApply {
    std::string source;
};
// "--apply-mobileconfig is only supported on macOS"
struct MobileconfigUnsupported {};
// "registering the scheduled sync job failed: {source}"
struct ScheduleApply {
    std::string source;
};
// "removing the scheduled sync job failed: {source}"
struct ScheduleRemove {
    ScheduleRemoveError source;
};
// "registering the scheduled sync job failed: {source}"
struct ScheduleCommand {
    CommandError source;
};
// "scheduler units written ({units joined by ", "}) but not activated: {source}; activate them
// by hand or re-run --apply-schedule where systemd --user is available"
struct ScheduleActivation {
    std::vector<std::string> units;
    std::string source;
};
// "--apply-schedule can only register a job for the OS it runs on"
struct ScheduleOsMismatch {};
// "failed to write {path}: {source}"
struct Schedule {
    std::filesystem::path path;
    io::Error source;
};
}  // namespace uninstall_error

struct UninstallError {
    using Partial = uninstall_error::Partial;
    using Config = uninstall_error::Config;
    using ConfigRead = uninstall_error::ConfigRead;
    using Trust = uninstall_error::Trust;
    using BinaryPath = uninstall_error::BinaryPath;
    using OrgPluginsUnresolvable = uninstall_error::OrgPluginsUnresolvable;
    using Bootstrap = uninstall_error::Bootstrap;
    using SystemOrgPluginsDenied = uninstall_error::SystemOrgPluginsDenied;
    using CleanLocalState = uninstall_error::CleanLocalState;
    using MetadataUnresolvable = uninstall_error::MetadataUnresolvable;
    using Enumerate = uninstall_error::Enumerate;
    using Remove = uninstall_error::Remove;
    using LastSync = uninstall_error::LastSync;
    using MdmRemove = uninstall_error::MdmRemove;
    using ManagedProfileRemove = uninstall_error::ManagedProfileRemove;
    using CredentialPurge = uninstall_error::CredentialPurge;
    using Sentinel = uninstall_error::Sentinel;
    using MdmApply = uninstall_error::MdmApply;
    using MobileconfigApply = uninstall_error::MobileconfigApply;
    using MobileconfigUnsupported = uninstall_error::MobileconfigUnsupported;
    using ScheduleApply = uninstall_error::ScheduleApply;
    using ScheduleRemove = uninstall_error::ScheduleRemove;
    using ScheduleCommand = uninstall_error::ScheduleCommand;
    using ScheduleActivation = uninstall_error::ScheduleActivation;
    using ScheduleOsMismatch = uninstall_error::ScheduleOsMismatch;
    using Schedule = uninstall_error::Schedule;

    std::variant<Partial, Config, ConfigRead, Trust, BinaryPath, OrgPluginsUnresolvable, Bootstrap,
                 SystemOrgPluginsDenied, CleanLocalState, MetadataUnresolvable, Enumerate, Remove, LastSync, MdmRemove,
                 ManagedProfileRemove, CredentialPurge, Sentinel, MdmApply, MobileconfigApply, MobileconfigUnsupported,
                 ScheduleApply, ScheduleRemove, ScheduleCommand, ScheduleActivation, ScheduleOsMismatch, Schedule>
        value;

    std::string text() const;
    // The wrapped error's text; nothing for a variant that wraps none.
    std::optional<std::string> source() const;

    template <class V>
    const V* as() const {
        return std::get_if<V>(&value);
    }
};

// Wraps `source` with the steps completed before it.
UninstallError partial(std::vector<InstallStep> completed, UninstallError source);
// Wraps `source` with the policy application built before it.
InstallError partial(MdmApplication completed, InstallError source);

}  // namespace ostrel::install
