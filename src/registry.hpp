// Process-wide registration lists: what a build adds to the library without the library
// knowing it (the customer's whoami path, host kinds it does not offer, starter artifacts).
//
// Each list is a singly linked list of statically allocated nodes with one head pointer. The
// entry unit pushes its nodes with an explicit call before it starts the library (a static
// constructor in a static library would be dropped by the linker when nothing refers to its
// object file). A push is a compare-and-swap on the head; a node is never removed, and pushing
// a node that is already linked changes nothing. After start-up the lists are read-only.
//
// Lists whose entries are defined by other modules (host adapters, host emitters, credential
// providers) are declared beside those entry types with the same `List`.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "gui/server_marketplace/components.hpp"
#include "models/host.hpp"

namespace ostrel::registry {

template <class T>
class List;

// A list node; it must live as long as the process (a static object).
template <class T>
class Node {
public:
    explicit constexpr Node(T value) : value_(std::move(value)) {}
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    const T& value() const { return value_; }
    const Node* next() const { return next_; }

private:
    friend class List<T>;
    T value_;
    Node* next_ = nullptr;
    std::atomic<bool> linked_{false};
};

template <class T>
class List {
public:
    void push(Node<T>& node) {
        if (node.linked_.exchange(true)) return;
        Node<T>* head = head_.load(std::memory_order_relaxed);
        do node.next_ = head;
        while (!head_.compare_exchange_weak(head, &node, std::memory_order_release, std::memory_order_relaxed));
    }

    // The node pushed last; none for an empty list.
    const Node<T>* head() const { return head_.load(std::memory_order_acquire); }

    // Every value, the one pushed last first. Readers that need an order sort them.
    std::vector<T> values() const {
        std::vector<T> out;
        for (const Node<T>* n = head(); n; n = n->next()) out.push_back(n->value());
        return out;
    }

private:
    std::atomic<Node<T>*> head_{nullptr};
};

// The whoami path the gateway is asked, when a build replaces the default.
List<std::string_view>& whoami_paths();
// The head of `whoami_paths`, else "/v1/ostrel/whoami".
std::string_view whoami_path();

// Host kinds this build leaves out of the host catalogue.
List<models::HostKind>& not_offered_kinds();

// Contributors of items to the marketplace listing; sorted by `order` where they are read.
struct ContributorEntry {
    const gui::server_marketplace::StarterArtifactContributor* contributor;
    std::int32_t order;
};
List<ContributorEntry>& starter_artifact_contributors();

}  // namespace ostrel::registry
