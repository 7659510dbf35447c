// The running-instance record: how a second start reaches the GUI instance that holds the
// singleton claim. The running instance writes it once its focus server listens; the GUI entry
// removes it when the GUI ends, and a later start removes it when it finds it stale.
//
// The file is the instance lock path with the extension "json", one JSON object
//     {"pid": 4242, "port": 51234, "token": "..."}
// with all three keys required and other keys ignored. The token goes into a request line, so
// a token with anything but ASCII letters, digits, '_' and '-' makes the record invalid.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "brand.hpp"
#include "io/error.hpp"
#include "json/strict.hpp"
#include "platform/environment.hpp"
#include "platform/known_folders.hpp"

namespace ostrel::single_instance {

struct RunningSidecar {
    std::uint32_t pid = 0;
    std::uint16_t port = 0;  // the focus server on 127.0.0.1
    std::string token;       // the focus request must carry it
};

void to_json(nlohmann::ordered_json& out, const RunningSidecar& sidecar);
// Type errors name "struct RunningSidecar"; an unsafe token fails with
// "invalid value: {the token}, expected a token of URL-safe characters".
std::expected<RunningSidecar, json::Error> json_read(const json::Value& v, json::Tag<RunningSidecar>);

// The instance lock path with the extension "json".
std::expected<std::filesystem::path, platform::RuntimeDirError> sidecar_path(
    const platform::Environment& env = {}, const brand::Brand& brand = brand::current());

// Deletes the record at `path`; a missing one is fine. Other deletion errors come back as they
// are; a file that is still there afterwards gives "{path}: sidecar removal did not land".
std::expected<void, io::Error> remove_sidecar(const std::filesystem::path& path);

}  // namespace ostrel::single_instance
