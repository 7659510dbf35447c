/*
 * Routes Claude Code through a gateway by writing the base URL and a credential helper command
 * into its settings. apply_settings first writes a standalone file built from scratch, then merges
 * the same values into the settings target, keeping that file's other members. Before the merge,
 * values it would replace are saved to a record, unless the file already names a helper of this
 * program. The same command builder serves writing and checking: enrolment_state compares the
 * helper found in settings files with the command the running executable would write. Helper
 * commands are recognised in two forms, a quoted POSIX path and an encoded PowerShell script.
 */
#include "integration/enrol/claude_code.hpp"

#include <sys/stat.h>

#include <optional>

#include <fmt/format.h>

#include "base64.hpp"
#include "basedirs.hpp"
#include "identifiers/text.hpp"
#include "identifiers/utf8.hpp"
#include "install/mdm/claude_code_settings/helper.hpp"
#include "integration/claude_code_cli/permissions.hpp"
#include "json/host_object.hpp"
#include "obs/event.hpp"
#include "platform/processes.hpp"
#include "shell_quote.hpp"

namespace ostrel::integration::enrol::claude_code {

namespace fs = std::filesystem;
namespace helper = install::mdm::claude_code_settings::helper;
using install::InstallError;

namespace {

// The leading space is part of the value: it follows the quoted path directly when the command is
// built, and is_own_api_key_helper compares the remainder with it exactly. Changing it means
// commands already written to settings are no longer recognised.
constexpr std::string_view kHelperArguments = " credential-helper --host claude-code";
constexpr std::string_view kEncodedMarker = " -EncodedCommand ";
// Must stay equal to the end of the script that encoded_helper_command builds, arguments and exit
// statement included.
constexpr std::string_view kEncodedNeedle = "credential-helper --host claude-code; exit $LASTEXITCODE";

// The word a POSIX shell reads from the start of `text` made only of single-quoted runs and
// "\'" escapes, and the rest after it; none when the text does not start that way.
std::optional<std::pair<std::string, std::string_view>> leading_quoted_word(std::string_view text) {
    // For example, '/opt/it'\''s/x' -v is read as the run /opt/it, an escaped quote and the run
    // s/x, giving the word /opt/it's/x and the rest " -v".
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
    // `any` tells a quoted empty word, which is a valid result, from text that has no quoted start
    // at all.
    if (!any) return std::nullopt;
    return std::pair{std::move(word), text.substr(i)};
}

// UTF-16LE bytes as UTF-8 text; none when a surrogate is unpaired.
std::optional<std::string> utf16le_to_utf8(std::string_view bytes) {
    std::string out;
    // Reads the low byte first. The size must be even, which is_encoded_helper checks beforehand,
    // because a lone last byte would make this read beyond the end.
    auto unit = [&](std::size_t at) {
        return static_cast<char32_t>(static_cast<unsigned char>(bytes[at]) |
                                     (static_cast<unsigned char>(bytes[at + 1]) << 8));
    };
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        char32_t c = unit(i);
        // A low surrogate is only valid after a high one, and the branch below consumes those, so
        // one met here is unpaired.
        if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 2 >= bytes.size()) return std::nullopt;
            const char32_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra
            // step of 2 afterwards skips the second unit.
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        identifiers::append_utf8(out, c);
    }
    return out;
}

// Looks only at the program name at the start and at the tail of the decoded script. The switches
// in between and the executable path inside the script are not compared, so a helper written from
// another install location still matches.
bool is_encoded_helper(std::string_view command) {
    const auto marker = command.find(kEncodedMarker);
    if (marker == std::string_view::npos || !command.substr(0, marker).starts_with("powershell.exe")) return false;
    const auto bytes = base64::decode_standard(identifiers::trim_unicode(command.substr(marker + kEncodedMarker.size())));
    if (!bytes || bytes->size() % 2 != 0) return false;
    const auto text = utf16le_to_utf8(*bytes);
    return text && text->ends_with(kEncodedNeedle);
}

// UTF-8 text as UTF-16LE bytes; a malformed byte stands as U+FFFD.
std::string utf16le(std::string_view text) {
    std::string out;
    const auto unit = [&](char32_t u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = identifiers::decode_utf8_at(text, i);
        const char32_t code = c ? c->code : U'\uFFFD';
        // A malformed byte moves the position by one, so the text after it is still converted.
        i += c ? c->length : 1;
        if (code < 0x10000) {
            unit(code);
        } else {
            // The reverse of the pairing in utf16le_to_utf8: 0x1F600 less 0x10000 is 0xF600, whose
            // upper bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
            unit(0xD800 + ((code - 0x10000) >> 10));
            unit(0xDC00 + ((code - 0x10000) & 0x3FF));
        }
    }
    return out;
}

// The first non-empty text under `key` (inside "env" when `in_env`), in file order.
std::optional<std::string> first_text(std::span<const json::Value> files, const char* key, bool in_env) {
    // An empty or non-text value does not end the search; the next file is tried. Each key is
    // looked up separately, so the helper and the base URL may come from different files.
    for (const auto& file : files) {
        const auto* holder = in_env ? json::member(file, "env") : &file;
        const auto* value = holder ? json::member(*holder, key) : nullptr;
        if (value && value->is_string() && !value->get_ref<const std::string&>().empty())
            return value->get<std::string>();
    }
    return std::nullopt;
}

// A file not yet enrolled (no helper of ours) holds the user's own helper and routing values:
// they go into the record before being replaced, so that removal puts them back.
std::expected<void, InstallError> remember_users_values(const json::Value& settings, const json::Value& entries,
                                                        const fs::path& file, const platform::Environment& env) {
    // With a helper of ours in place, the routing values came from an earlier enrolment, and
    // recording them would pass them off as the user's own.
    const auto* helper_now = json::member(settings, "apiKeyHelper");
    if (helper_now && helper_now->is_string() && is_own_api_key_helper(helper_now->get_ref<const std::string&>()))
        return {};
    const auto* env_now = json::member(settings, "env");
    // The pointers refer into `settings`, which must stay unchanged until the record is built.
    std::vector<std::pair<std::string, const json::Value*>> theirs;
    if (helper_now) theirs.emplace_back("apiKeyHelper", helper_now);
    // Only values that are present and differ from the new ones are kept, under names such as
    // "env/ANTHROPIC_BASE_URL". A value that is already equal loses nothing by being overwritten.
    for (const auto& [key, value] : entries.items())
        if (const auto* now = env_now ? json::member(*env_now, key) : nullptr; now && *now != value)
            theirs.emplace_back("env/" + key, now);
    // Returning before the record path is resolved means a missing metadata directory is an error
    // only when there is something to save.
    if (theirs.empty()) return {};
    const auto record = replaced_record_path(env);
    if (!record) return std::unexpected(helper::resolve_error("the ostrel metadata directory"));
    auto replaced = TRY(read_replaced(*record));
    for (const auto& [key, value] : theirs) reapply::remember_replaced(replaced, file.string(), key, *value);
    if (auto written = reapply::write_replaced(*record, replaced); !written)
        return std::unexpected(helper::io_error("write", *record, std::move(written.error())));
    return {};
}

// Steps after the standalone file: the settings target, read, checked, merged and written.
std::expected<std::string, InstallError> enrol_target(std::string_view base_url, const std::string& command,
                                                      const Surroundings& surroundings) {
    const auto target = helper::settings_target(surroundings.env, surroundings.managed_dir);
    if (!target) return std::unexpected(helper::resolve_error("the managed settings path"));
    auto settings = TRY(read_settings_object(*target));
    // Checked before anything is recorded or merged, so a conflict leaves both the target and the
    // record as they were.
    if (const auto warnings = forced_login_warnings(settings); !warnings.empty())
        return std::unexpected(
            InstallError{InstallError::ForcedLoginConflict{fmt::format("{}", fmt::join(warnings, "; "))}});
    // Only an absent "env" is created. An explicit null counts as present and is refused by the
    // check below.
    if (!settings.contains("env")) settings["env"] = json::Value::object();
    auto& env = settings["env"];
    if (!env.is_object()) return std::unexpected(InstallError{InstallError::EnvNotObject{*target}});
    const auto entries = gateway_env(base_url);
    // Must come before the merge, which overwrites the very values being saved. If saving fails,
    // the target is not written.
    TRY(remember_users_values(settings, entries, *target, surroundings.env));
    // Sets only the gateway's keys; the user's other environment members stay.
    for (const auto& [key, value] : entries.items()) env[key] = value;
    settings["apiKeyHelper"] = command;
    const auto bytes = TRY(helper::to_json_bytes(settings, *target));
    TRY(write_and_verify(*target, bytes));
    return fmt::format("wrote: {} (ANTHROPIC_BASE_URL, apiKeyHelper, model discovery)", target->string());
}

}  // namespace

// For example, /opt/bin/ostrel gives '/opt/bin/ostrel' credential-helper --host claude-code. The
// quoting is what leading_quoted_word undoes when the command is read back.
std::string api_key_helper_command(const fs::path& exe) {
    std::string command = shell_quote::single_quoted(exe.native());
    command += kHelperArguments;
    return command;
}

std::string encoded_helper_command(std::string_view exe) {
    std::string quoted;
    // Inside a single-quoted PowerShell string a quote is written twice, so it's becomes it''s.
    for (const char c : exe) quoted += c == '\'' ? std::string_view("''") : std::string_view(&c, 1);
    const auto script =
        fmt::format("$ErrorActionPreference = 'Stop'; & '{}'{}; exit $LASTEXITCODE", quoted, kHelperArguments);
    // PowerShell expects -EncodedCommand to be base64 of UTF-16LE text, hence the conversion
    // before encoding. The script ends by passing on the helper's exit code.
    return fmt::format("powershell.exe -NoProfile -NonInteractive{}{}", kEncodedMarker,
                       base64::encode_standard(utf16le(script)));
}

// The path must be absolute but may be any path, so a helper from an earlier install location is
// still ours. Nothing may follow the arguments. Text that starts with a quoted word is judged by
// that form alone and never tried as PowerShell.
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
    // Resolving links gives one path however the program was started, which matters because
    // enrolment_state compares commands as text. If resolving fails, the unresolved path is used.
    return ec ? *exe : canonical;
}

std::optional<std::string> own_helper_command() {
    const auto exe = current_exe();
    if (!exe) return std::nullopt;
    return api_key_helper_command(*exe);
}

std::optional<fs::path> replaced_record_path(const platform::Environment& env) {
    auto dir = basedirs::metadata_dir(env);
    if (!dir) return std::nullopt;
    return *dir / "claude-code-replaced.json";
}

std::expected<json::Value, InstallError> read_replaced(const fs::path& record) {
    auto replaced = reapply::read_replaced(record);
    if (!replaced) return std::unexpected(helper::io_error("read", record, std::move(replaced.error())));
    return std::move(*replaced);
}

std::expected<json::Value, InstallError> read_settings_object(const fs::path& path) {
    auto object = TRY(claude_code_cli::permissions::read_json_file(path));
    // When there is no object to read, the merge starts from an empty one.
    return object ? std::move(*object) : json::Value::object();
}

// Also serves as the list of keys that enrolment takes over. The flags are text, not numbers, so a
// file holding the number 1 counts as different in remember_users_values.
json::Value gateway_env(std::string_view base_url) {
    json::Value env = json::Value::object();
    env["ANTHROPIC_BASE_URL"] = base_url;
    env["CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY"] = "1";
    env["CLAUDE_CODE_ATTRIBUTION_HEADER"] = "0";
    return env;
}

// The same bytes go through both steps, and a failure in the first ends the call before a receipt
// is made.
std::expected<reapply::FileReceipt, InstallError> write_and_verify(const fs::path& path, std::string_view bytes) {
    TRY(helper::write_verified(path, bytes));
    auto receipt = reapply::write_with_receipt(path, bytes);
    if (!receipt) return std::unexpected(helper::io_error("verify", path, std::move(receipt.error())));
    return std::move(*receipt);
}

// The presence of a key is enough, whatever its value. enrol_target refuses to go on unless the
// list is empty.
std::vector<std::string> forced_login_warnings(const json::Value& settings) {
    std::vector<std::string> warnings;
    for (const char* key : {"forceLoginMethod", "forceLoginOrgUUID"})
        if (json::member(settings, key))
            warnings.push_back(fmt::format("WARNING: managed settings already set \"{}\", which blocks the gateway "
                                           "credential at startup — remove it or Claude Code will refuse to run",
                                           key));
    return warnings;
}

// The order matters: the executable is checked before any write, and the standalone file is
// finished before the target is touched. A later failure can then report what was already done.
std::expected<void, InstallError> apply_settings(std::string_view base_url, const Surroundings& surroundings) {
    auto exe = surroundings.exe;
    if (!exe) {
        auto running = current_exe();
        if (!running) return std::unexpected(helper::resolve_error("the running executable"));
        exe = std::move(*running);
    }
    // Follows links and tests only that the file can be found, so no settings are written that
    // name an absent helper.
    if (struct stat st {}; ::stat(exe->c_str(), &st) != 0)
        return std::unexpected(helper::io_error("read helper executable", *exe, io::last_os_error()));
    const auto command = api_key_helper_command(*exe);

    const auto standalone = helper::standalone_settings_path(surroundings.env);
    if (!standalone) return std::unexpected(helper::resolve_error("the user's config directory"));
    // Starts from an empty object rather than the file's present contents, so this file is
    // replaced as a whole, unlike the merged target.
    json::Value content = json::Value::object();
    content["env"] = gateway_env(base_url);
    content["apiKeyHelper"] = command;
    const auto bytes = TRY(helper::to_json_bytes(content, *standalone));
    TRY(write_and_verify(*standalone, bytes));
    install::MdmApplication done{
        .lines = {fmt::format("executable: {} (apiKeyHelper)", exe->string()),
                  fmt::format("wrote: {} (pass to `claude --settings` to route one session without editing "
                              "~/.claude/settings.json)",
                              standalone->string())},
        .policies = {},
        .files = {*standalone},
    };

    auto target = enrol_target(base_url, command, surroundings);
    // The standalone file is already on disk at this point, so the error carries `done` with its
    // path and messages.
    if (!target) return std::unexpected(install::partial(std::move(done), std::move(target.error())));
    done.lines.push_back(std::move(*target));
    // Reached only when both files were written; on a partial result the lines travel in the error
    // and are not logged here.
    for (const auto& line : done.lines) LOG_INFO("ostrel::install", "claude code settings", {"detail", line});
    return {};
}

// Without a base URL, enrolment_state accepts whichever one it finds. The helper is none when the
// running executable cannot be determined.
ExpectedSettings expected_settings(std::optional<std::string> base_url) {
    return {own_helper_command(), std::move(base_url)};
}

ClaudeCodeEnrolment enrolment_state(std::span<const json::Value> files, const ExpectedSettings& expected) {
    const auto helper_found = first_text(files, "apiKeyHelper", false);
    const auto base_url = first_text(files, "ANTHROPIC_BASE_URL", true);
    // An unknown own command also gives NotEnrolled, since there is nothing to compare the found
    // helper with.
    if (!helper_found || !base_url || !expected.helper) return ClaudeCodeEnrolment::NotEnrolled;
    // The helper is compared before the URL, so settings with both out of date report StaleHelper.
    if (*helper_found != *expected.helper) return ClaudeCodeEnrolment::StaleHelper;
    if (expected.base_url && *expected.base_url != *base_url) return ClaudeCodeEnrolment::StaleBaseUrl;
    return ClaudeCodeEnrolment::Current;
}

}  // namespace ostrel::integration::enrol::claude_code
