// The doctor's checks of the machine-local state: the configuration file, the credential
// source and cached token, the install record, the loopback secret, the manifest key pin, folder ownership and
// access, the version pair and the credential store. Each returns one line; none changes
// anything but what its building blocks do (the working folders are created when missing,
// reading the loopback secret may repair its access).
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "auth/plugin_oauth/secret_store.hpp"
#include "cli/doctor/check.hpp"
#include "config/file.hpp"
#include "io/error.hpp"
#include "platform/environment.hpp"

namespace ostrel::cli::doctor {

// The file a write probe creates and removes again.
inline constexpr std::string_view kWriteProbeName = ".nb-ostrel-writeprobe";

// Creates kWriteProbeName in `folder` (create or truncate, for writing) and removes it again
// (best effort). The name is never followed when it is a link: the probe then fails with the
// open error, so a link planted in a shared folder cannot truncate the file it points at.
std::expected<void, io::Error> write_probe(const std::filesystem::path& folder);

// "config file": missing (Warn), unreadable, or whether it parses as the configuration.
DoctorCheck check_config_file();

// "credential source": whether a PAT, a PAT file or a session is configured.
DoctorCheck check_credential_source(const config::Config& config);

// "cached token scope": whether the cached token was minted for the gateway in force.
DoctorCheck check_cached_token_scope(const config::Config& config);

// "install record": whether the hosts were wired to this executable, at this version, for the
// gateway in force.
DoctorCheck check_install_record(const config::Config& config);

// "loopback secret": present, absent (Warn) or unreadable (with the file's access).
DoctorCheck check_loopback_secret();

// "manifest pubkey pinned" from the effective trust; "manifest pubkey" when it cannot be told.
DoctorCheck check_manifest_pubkey();

// "config dir owner": the configuration folder belongs to this account.
DoctorCheck check_config_dir_owner();

// "ostrel version": `brand_version` against the version reported to the gateway.
DoctorCheck check_version(std::string_view brand_version);

// "private files": every private file of the configuration folder that exists opens for
// reading.
DoctorCheck check_private_files();

// "ostrel working dir": the staging, updates and metadata folders exist and can be written.
DoctorCheck check_working_dirs();

// "org-plugins writable": the chosen org-plugins folder takes a write probe. Several users may
// share it, hence the probe that never follows a link.
DoctorCheck check_org_plugins_writable(const platform::Environment& env = {});

// "credential store": whether the OAuth client secret has an operating-system store.
DoctorCheck check_credential_store(auth::plugin_oauth::SecretStore& store);

}  // namespace ostrel::cli::doctor
