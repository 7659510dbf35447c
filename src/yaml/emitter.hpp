// yaml-cpp is loaded the first time YAML is written, not linked: only a sync that renders skill
// front matter needs it, and most commands never do.
//
// The library's emitter is a C++ class, so its members are resolved by their mangled names
// for the one ABI this build targets (the library's SONAME pins it) and called with the object
// as first argument. Everything is resolved together, once.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "shared_library.hpp"

namespace ostrel::yaml {

inline constexpr std::string_view kLibrary = "libyaml-cpp.so.0.7";

// Loads the library and resolves the emitter's members on the first call; the first answer
// after.
const std::expected<void, shared_library::LoadError>& load();

// Whether this process has loaded the library (by `load` or otherwise).
bool is_loaded();

// A block-style YAML document writer: maps and sequences in block form unless `flow` comes
// first, scalars plain where the library may write them so and double-quoted otherwise, null
// as "null", booleans as "true"/"false", two-space indentation.
class Emitter {
public:
    static std::expected<Emitter, shared_library::LoadError> create();

    Emitter(Emitter&&) noexcept;
    Emitter& operator=(Emitter&&) = delete;
    ~Emitter();

    // The next collection in flow form ("[a, b]", "{}").
    void flow();
    void begin_map();
    void end_map();
    void begin_seq();
    void end_seq();
    // The next scalar or collection is a key, then its value.
    void key();
    void value();
    // A scalar the library writes plain when it can, else double-quoted.
    void scalar(const std::string& text);
    // A scalar in single quotes (double quotes when single ones cannot hold it).
    void single_quoted(const std::string& text);
    void boolean(bool value);
    void null();
    // The tag of the next node, as a reader resolves it: "tag:yaml.org,2002:x" is written "!!x",
    // "!x" as it is, anything else verbatim ("!<...>").
    void tag(std::string_view tag);

    // The document written so far, or the library's error text.
    std::expected<std::string, std::string> text() const;

private:
    struct Storage;
    explicit Emitter(std::unique_ptr<Storage> storage);
    std::unique_ptr<Storage> storage_;
};

}  // namespace ostrel::yaml
