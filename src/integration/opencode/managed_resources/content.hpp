// Plugin content reshaped for OpenCode on its way into the config folder.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::integration::opencode::managed_resources::content {

// An agent file as an OpenCode subagent. A leading byte-order mark goes. Front matter ("---"
// and a line feed, closed by a later "\n---") keeps its lines except any whose first non-blank
// text is "mode:", and gains "mode: subagent" first; what follows the closing "---" stays as
// it is. Without front matter (a first line ending in CR LF counts as none) the text gets
// "---\nmode: subagent\n---\n\n" in front.
std::string as_subagent(std::string_view text);

}  // namespace ostrel::integration::opencode::managed_resources::content
