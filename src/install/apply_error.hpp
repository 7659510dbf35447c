// `ApplyError`: why a step of the elevated side failed (the staged registry profile, the policy
// store, the files and folders a job names), and `io_context`, which names the file operation
// an I/O failure belongs to. Each variant renders its own text; a wrapped error shows its own
// text unchanged.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "config/store/error.hpp"
#include "integration/claude_desktop/windows/writer.hpp"
#include "io/error.hpp"

namespace ostrel::install {

namespace apply_error {
// "{action} {path}: {source}" — a file or folder operation failed or was refused.
struct Io {
    std::string action;
    std::filesystem::path path;
    io::Error source;
};
// "staged registry profile contained no policy values"
struct NoPolicyValues {};
// A staged registry profile line that is not a value entry; its own text.
struct RegLine {
    integration::claude_desktop::windows::writer::RegLineError source;
};
// "policy: {source}" — the policy store could not write or delete.
struct Policy {
    config::store::StoreError source;
};
// "policy: {detail}" — the job named a policy value the elevated side never writes; the job
// file lies where the requester can change it, so its names are checked before any write.
struct PolicyRefused {
    std::string detail;
};
}  // namespace apply_error

struct ApplyError {
    using Io = apply_error::Io;
    using NoPolicyValues = apply_error::NoPolicyValues;
    using RegLine = apply_error::RegLine;
    using Policy = apply_error::Policy;
    using PolicyRefused = apply_error::PolicyRefused;

    std::variant<Io, NoPolicyValues, RegLine, Policy, PolicyRefused> value;

    std::string text() const;
    // The same text as an I/O error, for callers whose own errors carry one: Io keeps its
    // source's kind and OS number (so "permission denied" still shows), the rest are Other.
    io::Error to_io_error() const;

    template <class V>
    const V* as() const {
        return std::get_if<V>(&value);
    }
};

// A file operation about to run: its fixed action word and the path it acts on, so that its
// failure reads "{action} {path}: {cause}".
struct IoContext {
    std::string_view action;
    std::filesystem::path path;

    // The Io failure of this operation.
    ApplyError wrap(io::Error source) const;
    // `result`'s value, or its failure wrapped: `TRY(context.check(read(...)))`.
    template <class T>
    std::expected<T, ApplyError> check(std::expected<T, io::Error> result) const {
        if (!result) return std::unexpected(wrap(std::move(result).error()));
        if constexpr (std::is_void_v<T>)
            return {};
        else
            return std::move(result).value();
    }
};

// `action` is one of the fixed words of the elevated steps ("create", "read staged file", ...);
// it must outlive the context, as a literal does.
IoContext io_context(std::filesystem::path path, std::string_view action);

}  // namespace ostrel::install
