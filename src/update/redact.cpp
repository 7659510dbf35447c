/*
 * Masks secrets in a parsed TOML document in place: redact_table and redact_node call each other
 * to walk down through tables and arrays, and only a table key can trigger a replacement.
 */
#include "update/redact.hpp"

#include "diagnostics_state.hpp"

namespace ostrel::update {

namespace {

void redact_node(::toml::node& node);

void redact_table(::toml::table& table) {
    for (auto&& [key, value] : table) {
        // The key exists already, so this assigns and adds no entry during the iteration. A
        // subtable under a secret-like key is replaced whole and not walked.
        if (diagnostics_state::is_secret_like_key(key.str()))
            table.insert_or_assign(key, "***REDACTED***");
        else
            redact_node(value);
    }
}

void redact_node(::toml::node& node) {
    if (auto* table = node.as_table()) {
        redact_table(*table);
    } else if (auto* array = node.as_array()) {
        for (auto& element : *array) redact_node(element);
    }
}

}  // namespace

void redact_secret_values(::toml::table& document) { redact_table(document); }

}  // namespace ostrel::update
