/*
 * Holds the built-in brand record and a process-wide pointer to a registered one, and derives
 * names and a version check from the record in force. `install` sets the pointer once and
 * `current` reads it, falling back to the built-in record while it is null. Functions with a
 * record parameter can be given another record, while `policy_key` goes through `current`.
 */
#include "brand.hpp"

#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "embedded/nimbrel_app_icon_ico.hpp"
#include "embedded/nimbrel_app_icon_png.hpp"
#include "embedded/nimbrel_tray_icon_png.hpp"
#include "obs/event.hpp"
#include "semver.hpp"

namespace ostrel::brand {

namespace {

constexpr std::string_view icon_svg = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32">
<rect width="32" height="32" rx="6" fill="#1f4e79"/>
<circle cx="16" cy="16" r="9.6" fill="#e8f1f8"/>
</svg>
)";

// Inlined into the page's top bar: the name takes the bar's text colour, so it reads on the light
// and the dark theme alike.
constexpr std::string_view wordmark_svg = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 160 32">
<circle cx="16" cy="16" r="10" fill="#1f4e79"/>
<text x="34" y="22" font-family="sans-serif" font-size="18" fill="currentColor">nimbrel ostrel</text>
</svg>
)";

// Null until `install` succeeds, and never changed after that. It points at the caller's record
// and does not own it.
std::atomic<const Brand*> g_installed{nullptr};

}  // namespace

// Constant initialisation makes the record ready before any dynamic initialiser runs, so code in
// other units may call `current` during static start-up.
constinit const Brand default_brand{
    .display_name = "Nimbrel Ostrel",
    .app_slug = "nimbrel-ostrel",
    .version = "0.74.0",
    .company = "Nimbrel",
    .short_slug = "nimbrel",
    .config_file_name = "nimbrel-ostrel.toml",
    .pat_file_name = "nimbrel-ostrel.pat",
    .brand_dir = "nimbrel-ostrel",
    .workspace_folder = "Nimbrel",
    .oauth_client_name = "nimbrel-ostrel.oauth-client",
    .env_prefix = "NB_OSTREL",
    .default_gateway_url = "http://127.0.0.1:8080",
    .device_link_path = "/ostrel/device-link",
    .product_name_alt = "nimbrel-ostrel",
    .window_title = "nimbrel ostrel",
    .product_name_alt2 = "nimbrel-ostrel",
    .sign_in_label = "Sign in to your gateway",
    .sign_in_hint = "Opens your browser to sign in on the gateway; this device is linked automatically.",
    .docs_url = "https://docs.nimbrel.example/ostrel",
    .contact_email = "support@nimbrel.example",
    .pitch_head = "Your agents, one gateway.",
    .pitch_body = "Sign in once and every coding agent on this machine uses your organisation's gateway.",
    .launchd_sync_label = "example.nimbrel.ostrel.sync",
    .systemd_sync_unit = "nimbrel-ostrel-sync",
    .sync_task_name = "NimbrelOstrelSync",
    .launchd_gui_label = "example.nimbrel.ostrel.gui",
    .gui_autostart_name = "NimbrelOstrelGui",
    .app_user_model_id = "example.nimbrel.ostrel",
    .icon_svg = icon_svg,
    .wordmark_svg = wordmark_svg,
    .app_icon_png = embedded::nimbrel_app_icon_png,
    .tray_icon_png = embedded::nimbrel_tray_icon_png,
    .app_icon_ico = embedded::nimbrel_app_icon_ico,
    .css_override = "",
    .demo_notice = "Development build: connected to a local test gateway.",
    .force_dark = false,
};

void install(const Brand& record) {
    const Brand* empty = nullptr;
    // The exchange succeeds only while the pointer is still null, so a later or losing call leaves
    // it alone. The strong form matters because the weak one may fail without cause, and with no
    // retry loop the record would be lost. The release half pairs with the acquire load in
    // `current`, so a thread that sees the pointer also sees the record's contents.
    g_installed.compare_exchange_strong(empty, &record, std::memory_order_acq_rel);
}

const Brand& current() {
    const Brand* installed = g_installed.load(std::memory_order_acquire);
    // A reference obtained before `install` goes on naming the default record, so callers should
    // not keep one across registration.
    return installed ? *installed : default_brand;
}

std::string env_var(std::string_view suffix, const Brand& record) {
    return fmt::format("{}_{}", record.env_prefix, suffix);
}

std::string policy_key() { return fmt::format("SOFTWARE\\Policies\\{}", current().short_slug); }

bool same_minor(std::string_view a, std::string_view b) {
    const auto left = semver::parse(a);
    const auto right = semver::parse(b);
    // A text that does not parse makes the result false, even when both texts are identical. The
    // patch number is not compared: 0.74.0 and 0.74.3 match, 0.74.0 and 0.75.0 do not.
    return left && right && left->major == right->major && left->minor == right->minor;
}

void check_version(const Brand& record) {
    constexpr std::string_view library = OSTREL_VERSION;
    // Equal texts return before any parsing, so identical versions stay silent even if neither is
    // a semantic version. A mismatch is only logged and does not stop the program.
    if (record.version == library) return;
    if (same_minor(record.version, library)) {
        LOG_DEBUG("nimbrel_ostrel::brand", "brand version differs from the ostrel library version within the same minor",
                  {"displayed", record.version}, {"wire", library});
        return;
    }
    LOG_WARN("nimbrel_ostrel::brand",
             "brand version differs from the ostrel library version; pin the brand package to the core release so "
             "the footer, the heartbeat and the release notes agree",
             {"displayed", record.version}, {"wire", library});
}

}  // namespace ostrel::brand
