/*
 * Holds the one constant record that gives the program its customer identity: names, file names,
 * service labels, sign-in text, contact points and artwork. The SVG and CSS text stands in the
 * unnamed namespace above the record, while the PNG and ICO images come from the embedded headers.
 * Nothing runs here.
 */
#include "brand_record.hpp"

#include "embedded/quenlo_app_icon_ico.hpp"
#include "embedded/quenlo_app_icon_png.hpp"
#include "embedded/quenlo_tray_icon_png.hpp"

namespace ostrel::app {

namespace {

constexpr std::string_view icon_svg = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32">
<path d="M0 0h32v32H0z" fill="#2b2d42"/>
<path d="M16 5 27 16 16 27 5 16z" fill="#f2a541"/>
</svg>
)";

// The name is drawn in currentColor, so it takes the surrounding text colour where the SVG is
// placed inline; the diamond keeps its own.
constexpr std::string_view wordmark_svg = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 150 32">
<path d="M16 4 28 16 16 28 4 16z" fill="#f2a541"/>
<text x="36" y="23" font-family="serif" font-weight="bold" font-size="20" fill="currentColor">Quenlo</text>
</svg>
)";

// These two values repeat the diamond and background colours of icon_svg, so a change of colour
// belongs in both.
constexpr std::string_view css_override = R"(:root {
  --brand-accent: #f2a541;
  --brand-surface: #2b2d42;
}
)";

}  // namespace

// constinit demands constant initialisers, so static initialisers elsewhere can already read the
// record. The header's extern declaration gives this const object external linkage. The designated
// initialisers must keep the member order of Brand.
constinit const brand::Brand brand_record{
    .display_name = "Quenlo Ostrel",
    .app_slug = "quenlo-ostrel",
    .version = "0.74.0",
    .company = "Harvane",
    .short_slug = "quenlo",
    .config_file_name = "quenlo-ostrel.toml",
    .pat_file_name = "quenlo-ostrel.pat",
    .brand_dir = "quenlo-ostrel",
    .workspace_folder = "Quenlo",
    .oauth_client_name = "quenlo-ostrel.oauth-client",
    .env_prefix = "QUENLO_OSTREL",
    .default_gateway_url = "https://gateway.quenlo.example",
    .device_link_path = "/ostrel-auth/device-link",
    .product_name_alt = "Quenlo Ostrel",
    .window_title = "Quenlo Ostrel",
    .product_name_alt2 = "Quenlo Ostrel",
    .sign_in_label = "Sign in",
    .sign_in_hint = "Opens your browser — sign in with Quenlo SSO. This device is linked automatically once you approve.",
    .docs_url = "https://help.quenlo.example/ostrel",
    .contact_email = "ostrel-support@quenlo.example",
    .pitch_head = "Quenlo's coding agents, ready to go.",
    .pitch_body = "Sign in with your Quenlo account and your agents are set up for you.",
    .launchd_sync_label = "example.quenlo.ostrel.sync",
    .systemd_sync_unit = "quenlo-ostrel-sync",
    .sync_task_name = "QuenloOstrelSync",
    .launchd_gui_label = "example.quenlo.ostrel.gui",
    .gui_autostart_name = "QuenloOstrelGui",
    .app_user_model_id = "example.quenlo.ostrel",
    .icon_svg = icon_svg,
    .wordmark_svg = wordmark_svg,
    .app_icon_png = embedded::quenlo_app_icon_png,
    .tray_icon_png = embedded::quenlo_tray_icon_png,
    .app_icon_ico = embedded::quenlo_app_icon_ico,
    .css_override = css_override,
    .demo_notice = std::nullopt,
    .force_dark = true,
};

}  // namespace ostrel::app
