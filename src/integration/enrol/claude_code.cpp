#include "integration/enrol/claude_code.hpp"

#include <optional>

#include "base64.hpp"
#include "identifiers/text.hpp"
#include "identifiers/utf8.hpp"
#include "integration/claude_code_cli/permissions.hpp"
#include "platform/processes.hpp"
#include "shell_quote.hpp"

namespace ostrel::integration::enrol::claude_code {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHelperArguments = " credential-helper --host claude-code";
constexpr std::string_view kEncodedMarker = " -EncodedCommand ";
constexpr std::string_view kEncodedNeedle = "credential-helper --host claude-code; exit $LASTEXITCODE";

// The word a POSIX shell reads from the start of `text` made only of single-quoted runs and
// "\'" escapes, and the rest after it; none when the text does not start that way.
std::optional<std::pair<std::string, std::string_view>> leading_quoted_word(std::string_view text) {
    std::string word;
    std::size_t i = 0;
    bool any = false;
    while (i < text.size()) {
        if (text[i] == '\'') {
            const auto close = text.find('\'', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            word.append(text.substr(i + 1, close - i - 1));
            i = close + 1;
        } else if (text.substr(i, 2) == "\\'") {
            word.push_back('\'');
            i += 2;
        } else {
            break;
        }
        any = true;
    }
    if (!any) return std::nullopt;
    return std::pair{std::move(word), text.substr(i)};
}

// UTF-16LE bytes as UTF-8 text; none when a surrogate is unpaired.
std::optional<std::string> utf16le_to_utf8(std::string_view bytes) {
    std::string out;
    auto unit = [&](std::size_t at) {
        return static_cast<char32_t>(static_cast<unsigned char>(bytes[at]) |
                                     (static_cast<unsigned char>(bytes[at + 1]) << 8));
    };
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        char32_t c = unit(i);
        if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 2 >= bytes.size()) return std::nullopt;
            const char32_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        identifiers::append_utf8(out, c);
    }
    return out;
}

bool is_encoded_helper(std::string_view command) {
    const auto marker = command.find(kEncodedMarker);
    if (marker == std::string_view::npos || !command.substr(0, marker).starts_with("powershell.exe")) return false;
    const auto bytes = base64::decode_standard(identifiers::trim_unicode(command.substr(marker + kEncodedMarker.size())));
    if (!bytes || bytes->size() % 2 != 0) return false;
    const auto text = utf16le_to_utf8(*bytes);
    return text && text->find(kEncodedNeedle) != std::string::npos;
}

}  // namespace

std::string api_key_helper_command(const fs::path& exe) {
    std::string command = shell_quote::single_quoted(exe.native());
    command += kHelperArguments;
    return command;
}

bool is_own_api_key_helper(std::string_view command) {
    if (const auto word = leading_quoted_word(command))
        return word->first.starts_with('/') && word->second == kHelperArguments;
    return is_encoded_helper(command);
}

std::expected<fs::path, io::Error> current_exe() {
    auto exe = platform::current_executable();
    if (!exe) return std::unexpected(io::os_error(exe.error().value()));
    std::error_code ec;
    auto canonical = fs::canonical(*exe, ec);
    return ec ? *exe : canonical;
}

std::expected<json::Value, install::InstallError> read_settings_object(const fs::path& path) {
    auto object = TRY(claude_code_cli::permissions::read_json_file(path));
    return object ? std::move(*object) : json::Value::object();
}

}  // namespace ostrel::integration::enrol::claude_code
