// The receipt of one policy write: what it did, which value names it concerned and where.
// JSON: {"outcome": {"Written": "machine"} | {"AlreadyVerified": "user"} | "SatisfiedByMachine",
//        "names": [...], "location": "..."}, keys in this order; read from an object or from a
// three-element array in key order.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "config/store/outcome.hpp"
#include "json/strict.hpp"

namespace ostrel::install {

struct PolicyReceipt {
    config::store::WriteOutcome outcome;
    std::vector<std::string> names;
    std::string location;

    friend bool operator==(const PolicyReceipt&, const PolicyReceipt&) = default;
};

void to_json(json::Value& out, const PolicyReceipt& receipt);
std::expected<PolicyReceipt, json::Error> json_read(const json::Value& v, json::Tag<PolicyReceipt>);

// PolicyReceipt { outcome: Written(Machine), names: ["a", "b"], location: "SOFTWARE\Policies\Claude" }
std::string receipt_debug(const PolicyReceipt& receipt);

}  // namespace ostrel::install
