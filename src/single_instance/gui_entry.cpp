#include "single_instance/gui_entry.hpp"

#include <optional>

#include <fmt/format.h>

#include "fsutil/files.hpp"
#include "obs/event.hpp"
#include "single_instance/claim.hpp"
#include "single_instance/focus.hpp"
#include "single_instance/sidecar.hpp"
#include "stdio.hpp"

namespace ostrel::single_instance {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "nimbrel_ostrel::single_instance";

std::optional<RunningSidecar> read_sidecar(const fs::path& path) {
    auto text = fsutil::read_to_string_if_exists(path);
    if (!text) {
        LOG_WARN(kTarget, "running-instance sidecar unreadable", {"path", path}, {"error", text.error().text()});
        return std::nullopt;
    }
    if (!*text) return std::nullopt;
    auto sidecar = json::read_text<RunningSidecar>(**text);
    if (!sidecar) {
        LOG_WARN(kTarget, "running-instance sidecar malformed", {"path", path}, {"error", sidecar.error().text()});
        return std::nullopt;
    }
    return std::move(*sidecar);
}

int run_owned(const GuiParts& gui, const std::optional<fs::path>& sidecar) {
    const int code = gui.run_gui();
    if (!sidecar) return code;
    if (auto removed = remove_sidecar(*sidecar); !removed) {
        stdio::warn_to_log(fmt::format("clear ostrel sidecar: {}", removed.error().text()));
        return 1;
    }
    return code;
}

int focus_other(const GuiParts& gui, const std::optional<fs::path>& path, const brand::Brand& brand) {
    const std::optional<RunningSidecar> sidecar = path ? read_sidecar(*path) : std::nullopt;
    if (sidecar && request_focus(sidecar->port, sidecar->token)) {
        stdio::warn_to_log("gui: another ostrel instance is already running; focused its window");
        return 0;
    }
    if (sidecar) {
        if (auto removed = remove_sidecar(*path); !removed)
            stdio::warn_to_log(fmt::format("remove stale ostrel sidecar: {}", removed.error().text()));
    }
    stdio::warn_to_log("gui: another ostrel instance holds the lock but did not answer the focus request; exiting");
    user_alert::alert(fmt::format("{} is already running", brand.display_name),
                      "It is not responding, so its window could not be opened. Quit it from the menu bar, then try "
                      "again.",
                      gui.dialog);
    return 1;
}

}  // namespace

int gui_entry(const GuiParts& gui, const platform::Environment& env, const brand::Brand& brand) {
    if (!gui.web_runtime_present()) return 1;

    auto claim = claim_singleton(env);
    // Without a lock path (no data folder and no private runtime folder) no instance can have
    // published a record, so there is none to read or clear.
    auto path = sidecar_path(env, brand);
    const std::optional<fs::path> sidecar = path ? std::optional<fs::path>(std::move(*path)) : std::nullopt;

    // `claim` holds the lock until this returns, after the record is gone, so the next start
    // never finds a stale one.
    if (std::holds_alternative<SingletonClaim::Owned>(claim.outcome)) return run_owned(gui, sidecar);
    if (auto* failed = std::get_if<SingletonClaim::Failed>(&claim.outcome)) {
        stdio::warn_to_log(fmt::format(
            "gui: singleton check failed: {}; refusing to start a second instance blind", failed->text()));
        return 70;
    }
    return focus_other(gui, sidecar, brand);
}

}  // namespace ostrel::single_instance
