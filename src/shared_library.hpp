// Libraries loaded at run time (dlopen) instead of linked: a heavy library costs every start
// of the executable while only some commands use it, and agents start it again and again.
#pragma once

#include <expected>
#include <string>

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

}  // namespace ostrel::shared_library
