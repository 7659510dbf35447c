/*
 * Keeps the onboarding sentinel as a small JSON file and answers from it whether setup was
 * finished. Reading goes from the file's text through json::read_text to json_read, writing from
 * the record through to_json to write_sentinel. Neither path hands an error to its caller: reading
 * falls back to false, and writing returns nothing.
 */
#include "gui/onboarding.hpp"

#include "basedirs.hpp"
#include "brand.hpp"
#include "gui/first_run/record.hpp"
#include "gui/first_use.hpp"
#include "obs/event.hpp"

namespace ostrel::gui::onboarding {

namespace {

constexpr std::string_view kOnboardingTarget = "nimbrel_ostrel::gui::onboarding";

}  // namespace

std::expected<OnboardedRecord, json::Error> json_read(const json::Value& v, json::Tag<OnboardedRecord>) {
    // Each TRY returns the first error to the caller, so with both keys missing only completed_at
    // is looked at.
    const auto fields = TRY(json::Fields::open(v, "OnboardedRecord", {"completed_at", "app_version"}));
    auto completed_at = TRY(fields.required<std::string>("completed_at"));
    auto app_version = TRY(fields.required<std::string>("app_version"));
    return OnboardedRecord{std::move(completed_at), std::move(app_version)};
}

void to_json(json::Value& out, const OnboardedRecord& record) {
    out = json::Value::object();
    out["completed_at"] = record.completed_at;
    out["app_version"] = record.app_version;
}

bool is_onboarded(const platform::Environment& env) {
    const auto text = first_run::record::read_sentinel_text(first_use::kOnboardedFile, env);
    if (!text) return false;
    const auto record = json::read_text<OnboardedRecord>(*text);
    if (!record) {
        // The folder is dereferenced without a check because text to parse can only have come from
        // a file inside it.
        const auto path = *basedirs::metadata_dir(env) / first_use::kOnboardedFile;
        LOG_WARN(kOnboardingTarget, "onboarding sentinel is corrupt; treating as absent", {"error", record.error().text()},
                 {"path", path.string()});
        return false;
    }
    return true;
}

void mark_onboarded(const platform::Environment& env) {
    const OnboardedRecord record{first_run::record::completed_now(), std::string(brand::current().version)};
    first_run::record::write_sentinel(first_use::kOnboardedFile, json::Value(record),
                                      {kOnboardingTarget, "no metadata dir; onboarding sentinel not written",
                                       "onboarding: sentinel parent mkdir failed",
                                       "onboarding: sentinel serialize failed", "onboarding: sentinel write failed"},
                                      env);
}

}  // namespace ostrel::gui::onboarding
