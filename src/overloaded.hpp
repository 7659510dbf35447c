// One visitor out of several lambdas, for std::visit.
#pragma once

namespace ostrel {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace ostrel
