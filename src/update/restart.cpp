#include "update/restart.hpp"

#include "basedirs.hpp"

namespace ostrel::update {

std::expected<std::filesystem::path, platform::RuntimeDirError> restart_handoff_path(const platform::Environment& env) {
    auto path = basedirs::instance_lock_path(env);
    if (path) path->replace_extension("handoff");
    return path;
}

}  // namespace ostrel::update
