// The policy store's error: one variant per failure with its context, each rendering its own
// message; `Partial` shows the values written before the failure and the failure unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "config/store/outcome.hpp"
#include "install/policy_receipt.hpp"
#include "io/error.hpp"
#include "json/strict.hpp"

namespace ostrel::config::store {

struct StoreError;

namespace store_error {
// Values written before a failure, one receipt per value in write order.
struct Partial {
    std::vector<install::PolicyReceipt> completed;
    std::shared_ptr<const StoreError> source;
};
struct Unsupported {
    std::string text;
};
struct NoUserPolicyPath {};
struct InvalidValue {
    std::string location;
    std::string expected;
};
struct Win32 {
    std::string call;
    std::string target;
    std::uint32_t status;
};
struct Io {
    std::string context;
    io::Error source;
};
struct Decode {
    std::string context;
    json::Error source;
};
struct AccessDenied {
    PolicyHive hive;
    std::string subkey;
};
struct HiveConflict {
    std::string subkey;
    std::vector<std::string> differing;
};
struct VerifyMismatch {
    PolicyHive hive;
    std::string subkey;
    std::string name;
};
}  // namespace store_error

struct StoreError {
    using Partial = store_error::Partial;
    using Unsupported = store_error::Unsupported;
    using NoUserPolicyPath = store_error::NoUserPolicyPath;
    using InvalidValue = store_error::InvalidValue;
    using Win32 = store_error::Win32;
    using Io = store_error::Io;
    using Decode = store_error::Decode;
    using AccessDenied = store_error::AccessDenied;
    using HiveConflict = store_error::HiveConflict;
    using VerifyMismatch = store_error::VerifyMismatch;

    std::variant<Partial, Unsupported, NoUserPolicyPath, InvalidValue, Win32, Io, Decode, AccessDenied, HiveConflict,
                 VerifyMismatch>
        value;

    // The display text, e.g. "config store: registry value x (type 4) is not REG_SZ".
    std::string text() const;

    template <class V>
    const V* as() const {
        return std::get_if<V>(&value);
    }
};

}  // namespace ostrel::config::store
