/*
 * Rewrites the headers of the HTTP hooks in one plugin's hooks file so that they name the host
 * running them. The file is read, parsed into the hooks model, stamped hook by hook, serialized
 * again and compared with the original text, and only a difference is written back. Since the
 * whole file passes through the model, its layout can change along with the headers.
 */
#include "integration/cowork_plugins/hooks.hpp"

#include <map>

#include "fsutil/files.hpp"
#include "integration/claude_code_cli/bundle.hpp"

namespace ostrel::integration::cowork_plugins {

namespace fs = std::filesystem;
namespace bundle = claude_code_cli::bundle;
using sync::ApplyError;

namespace {

constexpr std::string_view kHostHeader = "x-nimbrel-host";
constexpr std::string_view kDeviceCredentialHeader = "x-nimbrel-device-credential";

ApplyError io_failure(std::string context, io::Error source) {
    return ApplyError{ApplyError::Io{std::move(context), std::move(source)}};
}

void stamp(bundle::HttpHook& hook, std::string_view host_id) {
    // Going through a map puts the headers in name order with one entry per name, so stamping the
    // same hook twice gives the same list. That stable order is what lets the byte comparison in
    // stamp_hooks_for_host recognise a file already done.
    std::map<std::string, std::string> headers(hook.headers.begin(), hook.headers.end());
    headers.erase(std::string(kDeviceCredentialHeader));
    headers[std::string(kHostHeader)] = host_id;
    hook.headers.assign(headers.begin(), headers.end());
}

}  // namespace

std::expected<void, ApplyError> stamp_hooks_for_host(const fs::path& path, models::HostKind host) {
    auto text = fsutil::read_to_string_if_exists(path);
    if (!text) return std::unexpected(io_failure("read " + path.string(), std::move(text.error())));
    if (!*text) return {};
    auto file = json::read_text<bundle::HooksFile>(**text);
    if (!file)
        return std::unexpected(io_failure("parse " + path.string(),
                                          io::error(io::ErrorKind::InvalidData, file.error().text())));
    const auto host_id = models::host_kind::id(host);
    for (auto& [event, matchers] : file->hooks)
        for (auto& matcher : matchers)
            for (auto& entry : matcher.hooks)
                if (auto* http = std::get_if<bundle::HttpHook>(&entry.value)) stamp(*http, host_id);
    json::Value value;
    to_json(value, *file);
    std::string bytes;
    try {
        bytes = value.dump(2);
    } catch (const json::Value::exception& ex) {
        return std::unexpected(ApplyError{ApplyError::Serialize{"stamped " + path.string(), ex.what()}});
    }
    // Compares bytes, not meaning: a file with the right headers but a four-space indent differs
    // from the two-space dump and is still rewritten.
    if (bytes == **text) return {};
    if (auto written = fsutil::write_private_file(path, bytes); !written)
        return std::unexpected(io_failure("write " + path.string(), std::move(written.error())));
    return {};
}

}  // namespace ostrel::integration::cowork_plugins
