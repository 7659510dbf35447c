// Short propagation of std::expected errors.
//
//     auto value = TRY(parse(text));   // returns the error from the enclosing function
//
// TRY yields the value of a successful result and otherwise returns std::unexpected with
// its error, converted to the enclosing function's error type where a conversion exists.
// CO_TRY does the same inside a coroutine (co_return). Both work for std::expected<void, E>.
//
// Never use TRY inside a braced initializer (`Rec{.a = TRY(x()), .b = TRY(y())}`): when a
// later TRY returns, g++ skips the destructors of the members already built and leaks them.
// Read each field into a local first, then build the record.
#pragma once

#include <expected>
#include <utility>

#define OSTREL_TRY_CAT2(a, b) a##b
#define OSTREL_TRY_CAT(a, b) OSTREL_TRY_CAT2(a, b)

#define TRY(...) OSTREL_TRY_IMPL(OSTREL_TRY_CAT(ostrel_try_, __COUNTER__), return, __VA_ARGS__)
#define CO_TRY(...) OSTREL_TRY_IMPL(OSTREL_TRY_CAT(ostrel_try_, __COUNTER__), co_return, __VA_ARGS__)

#define OSTREL_TRY_IMPL(tmp, ret, ...)                                   \
    ({                                                                   \
        auto&& tmp = (__VA_ARGS__);                                      \
        if (!tmp.has_value()) ret std::unexpected(std::move(tmp).error()); \
        std::move(tmp).value();                                          \
    })

