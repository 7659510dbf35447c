// The brand record: every product-specific name, text, folder, identifier and image.
//
// Two static records exist: the maker's default (`default_brand`, built into the library) and
// the customer record the executable's entry unit registers with `install`. Code reads the
// record in force through `current`, which gives the default until a record is registered.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::brand {

using Bytes = std::span<const unsigned char>;

// Read-only static data; every text is UTF-8.
struct Brand {
    std::string_view display_name;
    std::string_view app_slug;            // version output, the bracketed name in text log lines
    std::string_view version;             // expected to equal the library version
    std::string_view company;
    std::string_view short_slug;          // config and data folder name, last policy key segment
    std::string_view config_file_name;
    std::string_view pat_file_name;
    std::string_view brand_dir;           // state, log and cache folder name
    std::string_view workspace_folder;    // empty: no workspace and no drive sync
    std::string_view oauth_client_name;
    std::string_view env_prefix;
    std::string_view default_gateway_url;
    std::string_view device_link_path;
    std::string_view product_name_alt;
    std::string_view window_title;
    std::string_view product_name_alt2;
    std::string_view sign_in_label;
    std::string_view sign_in_hint;
    std::string_view docs_url;
    std::string_view contact_email;
    std::string_view pitch_head;
    std::string_view pitch_body;
    std::string_view launchd_sync_label;
    std::string_view systemd_sync_unit;
    std::string_view sync_task_name;
    std::string_view launchd_gui_label;
    std::string_view gui_autostart_name;
    std::string_view app_user_model_id;
    std::string_view icon_svg;            // square, view box 0 0 32 32
    std::string_view wordmark_svg;
    Bytes app_icon_png;                   // 1024 x 1024
    Bytes tray_icon_png;                  // 44 x 44
    Bytes app_icon_ico;                   // several sizes
    std::string_view css_override;        // may be empty
    std::optional<std::string_view> demo_notice;
    bool force_dark;
};

// The maker's record, in force while no other is registered.
extern const Brand default_brand;

// Registers `record` (which must outlive the process) for the whole process. Only the first
// call takes effect; later calls change nothing. Safe to race: exactly one record wins.
void install(const Brand& record);

// The registered record, else the default. Never fails; takes no lock.
const Brand& current();

// "{env_prefix}_{suffix}", e.g. "NB_OSTREL_CONFIG" for the default record.
std::string env_var(std::string_view suffix, const Brand& record = current());

// "SOFTWARE\Policies\{short_slug}": the key of the program's own policy values.
std::string policy_key();

// Compares the brand's version with the library version (OSTREL_VERSION): equal is silent,
// the same major and minor logs DEBUG, anything else (or an unparsable version) logs WARN.
void check_version(const Brand& record = current());

// True when both texts are semantic versions with the same major and minor numbers.
bool same_minor(std::string_view a, std::string_view b);

}  // namespace ostrel::brand
