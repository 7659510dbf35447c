/*
 * Stores hooks in a service that belongs to the execution context, which use_service creates on
 * first use. The context calls the service's shutdown, which runs the hooks in the order they were
 * added.
 */
#include "asio_shutdown.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace ostrel::asio_shutdown {

namespace {

class Hooks : public boost::asio::execution_context::service {
public:
    // Asio finds the service by this id, so every registration on one context reaches the same
    // list.
    static boost::asio::execution_context::id id;

    explicit Hooks(boost::asio::execution_context& context) : service(context) {}

    void add(std::weak_ptr<const void> owner, std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        // Drops entries of dead owners at each registration, so a long-lived context does not
        // collect them.
        std::erase_if(hooks_, [](const auto& h) { return h.first.expired(); });
        hooks_.emplace_back(std::move(owner), std::move(hook));
    }

private:
    void shutdown() override {
        std::vector<std::pair<std::weak_ptr<const void>, std::function<void()>>> hooks;
        {
            std::lock_guard lock(mutex_);
            // Hooks are taken out and run without the mutex, so a hook that registers another one
            // does not deadlock.
            hooks.swap(hooks_);
        }
        for (const auto& [owner, hook] : hooks) {
            if (const auto alive = owner.lock()) hook();
        }
    }

    std::mutex mutex_;
    std::vector<std::pair<std::weak_ptr<const void>, std::function<void()>>> hooks_;
};

boost::asio::execution_context::id Hooks::id;

}  // namespace

void on_shutdown(boost::asio::execution_context& context, std::weak_ptr<const void> owner, std::function<void()> hook) {
    boost::asio::use_service<Hooks>(context).add(std::move(owner), std::move(hook));
}

}  // namespace ostrel::asio_shutdown
