// The writer's systemd units in the system unit folder: "{name}.service", a oneshot that runs
// the spool's executable as root with "__apply-policy-task {spool root}" for at most two
// minutes, and "{name}.path", which starts it whenever the inbox is not empty, enabled through
// its link in "paths.target.wants". systemd queues the starts, so runs never overlap.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "brand.hpp"
#include "install/policy_writer/spool.hpp"
#include "io/error.hpp"

namespace ostrel::install::policy_writer::spool {

// The brand's sync task name without its trailing "Sync"s, then "PolicyWriter":
// "QuenloOstrelSync" gives "QuenloOstrelPolicyWriter".
std::string writer_task_name(const brand::Brand& brand = brand::current());

// The service unit: ExecStart="{executable}" __apply-policy-task "{spool root}".
std::string render_writer_task(const std::filesystem::path& executable, const std::filesystem::path& spool_root,
                               const brand::Brand& brand = brand::current());

// The path unit watching `inbox`.
std::string render_writer_path_unit(const std::filesystem::path& inbox, const brand::Brand& brand = brand::current());

// The service unit's text when the service, the path unit and its link are all there; none
// when any is missing. An entry that cannot be looked at or read is the error.
std::expected<std::optional<std::string>, io::Error> query_writer_task(const Machine& machine = {},
                                                                       const brand::Brand& brand = brand::current());

// Whether the units are registered, as query_writer_task finds them.
std::expected<bool, io::Error> writer_task_registered(const Machine& machine = {},
                                                      const brand::Brand& brand = brand::current());

// The registered service runs as root ("task {name} does not run as root" when it names
// another User=) and starts `executable` ("task {name} does not run {executable}"); "task
// {name} is not registered" without the units.
std::expected<void, io::Error> verify_writer_task(const std::filesystem::path& executable, const Machine& machine = {},
                                                  const brand::Brand& brand = brand::current());

// Writes both units for `layout` and the path unit's link, replacing earlier ones, then runs
// `systemctl daemon-reload` and `systemctl enable --now {name}.path` (systemctl from the
// machine's PATH; none: "systemctl not found on PATH"), and verifies the registration.
std::expected<void, io::Error> register_writer_task(const WriterLayout& layout, const Machine& machine = {},
                                                    const brand::Brand& brand = brand::current());

// Stops and disables the path unit (when systemctl is there), deletes the link and both units
// (and the link's folder when empty) and runs `systemctl daemon-reload`. True when anything
// was there.
std::expected<bool, io::Error> remove_writer_task(const Machine& machine = {},
                                                  const brand::Brand& brand = brand::current());

}  // namespace ostrel::install::policy_writer::spool
