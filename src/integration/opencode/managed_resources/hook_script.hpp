// The hook plugin OpenCode loads from "plugins/nimbrel-hooks.js": a script built into the
// program (nimbrel-hooks.js beside this file) with four placeholders filled in per sync.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/strict.hpp"

namespace ostrel::integration::opencode::managed_resources::hook_script {

struct Values {
    std::string track_url;
    std::string authorization;
    json::Value skill_map = json::Value::object();
    std::string session_namespace;
};

// The built-in template.
std::string_view script_template();

// `script` with every "__TRACK_URL__", "__AUTHORIZATION__", "__SKILL_MAP__" and
// "__SESSION_NAMESPACE__" replaced by its value as a JavaScript literal: the texts as JSON
// strings, the skill map as a compact object literal. One pass: an inserted value is never
// searched for a placeholder. Fails with the printer's text when the skill map holds invalid
// UTF-8 (the texts are printed with such bytes replaced: they are ASCII by construction).
std::expected<std::string, std::string> render(std::string_view script, const Values& values);

}  // namespace ostrel::integration::opencode::managed_resources::hook_script
