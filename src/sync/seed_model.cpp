/*
 * Reads the managed settings, sets the default model when none is named or only its plain form is,
 * and writes the file back verified; any other value returns false before a write.
 */
#include "sync/seed_model.hpp"

#include "install/mdm/claude_code_settings/helper.hpp"
#include "install/mdm/claude_code_settings/model_picker/merge.hpp"
#include "integration/enrol/claude_code.hpp"
#include "json/try.hpp"

namespace ostrel::sync::seed_model {

namespace helper = install::mdm::claude_code_settings::helper;
namespace merge = install::mdm::claude_code_settings::model_picker::merge;

std::expected<bool, install::InstallError> seed_default_model(std::string_view model,
                                                              const platform::Environment& env,
                                                              const std::filesystem::path& managed_dir) {
    const auto path = helper::settings_target(env, managed_dir);
    if (!path) return std::unexpected(helper::resolve_error("the managed settings path"));
    auto settings = TRY(integration::enrol::claude_code::read_settings_object(*path));
    if (const auto current = settings.find("model"); current != settings.end()) {
        // Only the plain form of the same model is ours to upgrade to its "[1m]" variant.
        const bool upgrade = current->is_string() && model != merge::strip_1m_suffix(model) &&
                             current->get_ref<const std::string&>() == merge::strip_1m_suffix(model);
        // With `model` "m[1m]", a current "m" is replaced, while "m[1m]" or "n" stays. With a
        // plain `model` no existing value is replaced.
        if (!upgrade) return false;
    }
    settings["model"] = std::string(model);
    // The inner TRY runs first, so settings that cannot be serialized return before the file is
    // written.
    TRY(helper::write_verified(*path, TRY(helper::to_json_bytes(settings, *path))));
    return true;
}

}  // namespace ostrel::sync::seed_model
