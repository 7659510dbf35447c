// Which loopback port the proxy of this install takes, and the port record
// "ostrel-proxy.json" in the configuration folder through which the other processes of the
// install find it: {schema 1, port, pid, install_id, config_dir, bound_at_unix, version},
// pretty-printed, private to the user. Another install's record counts as none.
//
// Error texts: "proxy port path unresolvable" (no configuration home, reading or removing),
// "no config dir" (writing), "parse {path}: {error}", "{path}: unsupported port record schema
// {schema}", "{path}: port outside supported range", and the file errors.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "io/error.hpp"
#include "json/strict.hpp"
#include "platform/environment.hpp"

namespace ostrel::proxy::bind {

namespace fs = std::filesystem;
using Env = platform::Environment;

inline constexpr std::string_view kPortRecordFileName = "ostrel-proxy.json";

// The ports the proxy may serve on, both ends included.
struct PortRange {
    std::uint16_t first = 48217;
    std::uint16_t last = 48226;

    bool contains(std::uint16_t port) const { return port >= first && port <= last; }
    friend bool operator==(const PortRange&, const PortRange&) = default;
};

struct PortRecord {
    std::uint32_t schema = 1;
    std::uint16_t port = 0;
    std::uint32_t pid = 0;
    std::string install_id;
    std::string config_dir;
    std::uint64_t bound_at_unix = 0;
    std::string version;

    friend bool operator==(const PortRecord&, const PortRecord&) = default;
};

void to_json(nlohmann::ordered_json& out, const PortRecord& record);
// Every key required; others ignored.
std::expected<PortRecord, json::Error> json_read(const json::Value& v, json::Tag<PortRecord>);

// An install id that names an install: not empty and not the placeholder "unknown".
bool known_install_id(std::string_view id);

// "ostrel-proxy.json" in the configuration folder; none without a configuration home.
std::optional<fs::path> proxy_port_path(const Env& env = {});

// This install's record; none when there is no file or it belongs to another install.
std::expected<std::optional<PortRecord>, io::Error> read_port_record(std::string_view install_id,
                                                                     const PortRange& range = {},
                                                                     const Env& env = {});

// The recorded port of this install first, then the range in order, no port twice; the read
// error instead when the record cannot be read (the caller then uses fixed_candidates).
std::expected<std::vector<std::uint16_t>, io::Error> candidate_ports(std::string_view install_id,
                                                                     const PortRange& range = {},
                                                                     const Env& env = {});
std::vector<std::uint16_t> fixed_candidates(const PortRange& range = {});

// Writes this process's record for `port`.
std::expected<void, io::Error> write_port_record(std::uint16_t port, std::string_view install_id, const Env& env = {});

// Deletes the record only when this process wrote it.
std::expected<void, io::Error> remove_own_port_record(std::string_view install_id, const PortRange& range = {},
                                                      const Env& env = {});

}  // namespace ostrel::proxy::bind
