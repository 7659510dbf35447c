// Pinning a manifest-signing key into the configuration file: the record is checked first
// (nothing is written for a bad key or gateway), then [sync.trust] is written through the
// locked editor, which refuses when the configured gateway is no longer the record's.
//
// The record type, its check and the trust error live with the trust module and are passed
// in: `make_record` is TrustRecord::new with source "operator" (it yields a record with the
// canonical `gateway` and the `key`, or the trust error), `normalize` the canonical form of a
// gateway, and `write_failed` turns the editor's error into the trust error's Write variant.
#pragma once

#include <expected>
#include <string_view>
#include <type_traits>
#include <utility>

#include "config/edit.hpp"

namespace ostrel::config::trust {

template <class MakeRecord, class WriteFailed>
auto pin_in_config(std::string_view gateway, std::string_view key, const MakeRecord& make_record,
                   const NormalizeGateway& normalize, const WriteFailed& write_failed)
    -> std::expected<void, typename std::invoke_result_t<const MakeRecord&, std::string_view,
                                                         std::string_view>::error_type> {
    const auto record = make_record(gateway, key);
    if (!record) return std::unexpected(record.error());
    if (auto written = set_trust_pin_at(record->gateway, record->key, normalize); !written)
        return std::unexpected(write_failed(std::move(written.error())));
    return {};
}

}  // namespace ostrel::config::trust
