/*
 * Converts a policy receipt to JSON and back, and to a diagnostic line. The outcome is the part
 * that needs care: it is a variant written either as a bare string or as an object with one key,
 * so outcome_json and read_outcome must change together for a stored receipt to stay readable.
 */
#include "install/policy_receipt.hpp"

#include <array>

#include <fmt/format.h>

namespace ostrel::install {

namespace {

using config::store::PolicyHive;

std::string_view scope_text(PolicyHive hive) { return hive == PolicyHive::Machine ? "machine" : "user"; }

json::Value outcome_json(const config::store::WriteOutcome& outcome) {
    // The inner braces form a key and value pair, so the result is an object such as {"Written":
    // "machine"} and not an array.
    if (const auto* w = std::get_if<config::store::Written>(&outcome))
        return json::Value{{"Written", scope_text(w->hive)}};
    if (const auto* a = std::get_if<config::store::AlreadyVerified>(&outcome))
        return json::Value{{"AlreadyVerified", scope_text(a->hive)}};
    return "SatisfiedByMachine";
}

std::expected<config::store::WriteOutcome, json::Error> read_outcome(const json::Value& v) {
    static constexpr std::array<std::string_view, 3> kVariants{"Written", "AlreadyVerified", "SatisfiedByMachine"};
    if (v.is_string()) {
        const auto& name = v.get_ref<const std::string&>();
        if (name == "SatisfiedByMachine") return config::store::SatisfiedByMachine{};
        // These names are known but need a scope, so the bare string is reported as a wrong type
        // and not as an unknown variant.
        if (name == "Written" || name == "AlreadyVerified")
            return std::unexpected(json::invalid_type(v, "newtype variant"));
        return std::unexpected(json::unknown_variant(name, kVariants));
    }
    // The single key is the variant's name, so an empty object or one with two keys is ambiguous
    // and refused.
    if (!v.is_object() || v.size() != 1) return std::unexpected(json::invalid_type(v, "enum WriteOutcome"));
    const auto only = v.begin();
    const std::string& name = only.key();
    const json::Value& payload = only.value();
    // Checked before the payload, so that a wrong name is reported ahead of a wrong scope.
    if (name != "Written" && name != "AlreadyVerified") return std::unexpected(json::unknown_variant(name, kVariants));
    const auto hive =
        TRY(json::read_variant<PolicyHive>(payload, {{"machine", PolicyHive::Machine}, {"user", PolicyHive::User}}));
    if (name == "Written") return config::store::Written{hive};
    return config::store::AlreadyVerified{hive};
}

}  // namespace

void to_json(json::Value& out, const PolicyReceipt& receipt) {
    out = json::Value::object();
    out["outcome"] = outcome_json(receipt.outcome);
    out["names"] = receipt.names;
    out["location"] = receipt.location;
}

std::expected<PolicyReceipt, json::Error> json_read(const json::Value& v, json::Tag<PolicyReceipt>) {
    auto fields = TRY(json::Fields::open(v, "PolicyReceipt", {"outcome", "names", "location"}));
    // Taken as raw JSON because the outcome may be a string or an object; read_outcome tells them
    // apart.
    const auto outcome = TRY(fields.required<json::Value>("outcome"));
    auto read = TRY(read_outcome(outcome));
    auto names = TRY(fields.required<std::vector<std::string>>("names"));
    auto location = TRY(fields.required<std::string>("location"));
    return PolicyReceipt{std::move(read), std::move(names), std::move(location)};
}

std::string receipt_debug(const PolicyReceipt& receipt) {
    std::vector<std::string> quoted;
    for (const auto& name : receipt.names) quoted.push_back(fmt::format("\"{}\"", name));
    // fmt::join refers to the strings in `quoted`, which must live until format returns.
    return fmt::format("PolicyReceipt {{ outcome: {}, names: [{}], location: \"{}\" }}",
                       config::store::outcome_debug(receipt.outcome), fmt::join(quoted, ", "), receipt.location);
}

}  // namespace ostrel::install
