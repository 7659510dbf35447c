// Libraries loaded at run time (dlopen) instead of linked: a heavy library costs every start
// of the executable while only some commands use it, and agents start it again and again.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::shared_library {

// "cannot load {library}: {cause}" where the library itself failed to load (the loader's own
// words as cause), "{library} lacks {symbol}" where one of its symbols is missing.
struct LoadError {
    std::string library;
    std::string symbol;  // empty when the library itself failed
    std::string cause;
    std::string text() const;
    friend bool operator==(const LoadError&, const LoadError&) = default;
};

// An open library, closed with the object unless kept for the process's life.
class Library {
public:
    // `name` is a file name the loader searches for (its SONAME) or a path.
    static std::expected<Library, LoadError> open(const std::string& name);

    Library(Library&& other) noexcept;
    Library& operator=(Library&&) = delete;
    ~Library();

    // The function `symbol` as `Function` (the caller's declaration, from the library's own
    // header where there is one).
    template <class Function>
    std::expected<Function, LoadError> function(const char* symbol) const {
        auto address = lookup(symbol);
        if (!address) return std::unexpected(std::move(address).error());
        return reinterpret_cast<Function>(*address);
    }

    // Never closes the library: what was resolved from it stays valid until the process ends.
    void keep() && { handle_ = nullptr; }

    const std::string& name() const { return name_; }

private:
    Library(std::string name, void* handle) : name_(std::move(name)), handle_(handle) {}
    std::expected<void*, LoadError> lookup(const char* symbol) const;

    std::string name_;
    void* handle_;
};

// Whether this process has the library `name` (its SONAME) loaded, by us or by anyone else.
bool is_loaded(std::string_view name);

// A table of a library's functions, filled once by `fill(library, table)` when the object is
// built, from the library opened for the process's life (what was resolved stays valid).
// Built as a function's static, it loads on the first use and never again.
template <class Table>
class Resident {
public:
    template <class Fill>
    Resident(std::string_view library, Fill fill) : status_(load(std::string(library), fill)) {}

    // The filled table, or null when the library or one of its functions is missing.
    const Table* table() const { return table_ ? &*table_ : nullptr; }
    // Why there is no table.
    const std::expected<void, LoadError>& status() const { return status_; }

private:
    template <class Fill>
    std::expected<void, LoadError> load(const std::string& name, Fill fill) {
        auto library = Library::open(name);
        if (!library) return std::unexpected(std::move(library).error());
        Table table{};
        if (auto filled = fill(*library, table); !filled) return std::unexpected(std::move(filled).error());
        std::move(*library).keep();
        table_ = table;
        return {};
    }

    std::optional<Table> table_;
    std::expected<void, LoadError> status_;
};

}  // namespace ostrel::shared_library

// In a loader's source file (with json/try.hpp included), given `LIST`, an X-macro naming each
// function of the library once: `struct Functions`, one pointer per function typed from the
// library's own declaration, and `fill`, which resolves every one of them for a Resident.
#define OSTREL_SHARED_LIBRARY_FIELD(name) decltype(&::name) name = nullptr;
#define OSTREL_SHARED_LIBRARY_RESOLVE(name) functions.name = TRY(library.function<decltype(&::name)>(#name));
#define OSTREL_SHARED_LIBRARY_TABLE(LIST)                                                                      \
    struct Functions {                                                                                       \
        LIST(OSTREL_SHARED_LIBRARY_FIELD)                                                                    \
    };                                                                                                       \
    std::expected<void, ::ostrel::shared_library::LoadError> fill(const ::ostrel::shared_library::Library& library, \
                                                                  Functions& functions) {                    \
        LIST(OSTREL_SHARED_LIBRARY_RESOLVE)                                                                  \
        return {};                                                                                           \
    }
