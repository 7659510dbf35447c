// The runtime's executor: the io_context's own, with its blocking and relationship behaviour
// (work dispatched from a worker runs at once), that starts the workers when it is first handed
// work. Only the runtime builds it; everyone else sees an any_io_executor.
#pragma once

#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

namespace ostrel::context {

// What the executor asks of its owner: start the workers once, before the first work is queued.
class WorkerStarter {
public:
    virtual void start_workers() = 0;

protected:
    ~WorkerStarter() = default;
};

template <class Inner>
class WorkerExecutor {
public:
    WorkerExecutor(Inner inner, WorkerStarter* starter) noexcept : inner_(std::move(inner)), starter_(starter) {}

    template <class F>
    void execute(F&& work) const {
        starter_->start_workers();
        inner_.execute(std::forward<F>(work));
    }

    template <class Property>
        requires boost::asio::can_query<const Inner&, const Property&>::value
    decltype(auto) query(const Property& property) const {
        return boost::asio::query(inner_, property);
    }

    template <class Property>
        requires boost::asio::can_require<const Inner&, const Property&>::value
    auto require(const Property& property) const {
        return wrap(boost::asio::require(inner_, property));
    }

    template <class Property>
        requires boost::asio::can_prefer<const Inner&, const Property&>::value
    auto prefer(const Property& property) const {
        return wrap(boost::asio::prefer(inner_, property));
    }

    friend bool operator==(const WorkerExecutor& a, const WorkerExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.starter_ == b.starter_;
    }
    friend bool operator!=(const WorkerExecutor& a, const WorkerExecutor& b) noexcept { return !(a == b); }

private:
    template <class Other>
    WorkerExecutor<Other> wrap(Other other) const {
        return WorkerExecutor<Other>(std::move(other), starter_);
    }

    Inner inner_;
    WorkerStarter* starter_;
};

}  // namespace ostrel::context
