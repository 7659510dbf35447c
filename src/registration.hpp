// Process-wide registration lists: values that units of the executable add before `main`
// runs, read afterwards. Each list is a singly linked list of statically allocated nodes;
// a node is pushed at the head once (a compare-and-swap loop) and never removed, so readers
// need no lock once start-up is over.
//
//     constinit registration::List<std::string_view> paths;
//     registration::Node<std::string_view> node{"/a"};
//     registration::Registrar<std::string_view> pushed{paths, node};  // at static initialisation
#pragma once

#include <atomic>

namespace ostrel::registration {

template <class T>
struct Node {
    T value;
    Node* next = nullptr;
};

template <class T>
class List {
public:
    constexpr List() = default;

    void push(Node<T>& node) {
        Node<T>* head = head_.load(std::memory_order_relaxed);
        do node.next = head;
        while (!head_.compare_exchange_weak(head, &node, std::memory_order_release, std::memory_order_relaxed));
    }

    // The node pushed last; nullptr for an empty list.
    const Node<T>* head() const { return head_.load(std::memory_order_acquire); }

private:
    std::atomic<Node<T>*> head_{nullptr};
};

// Pushes `node` onto `list` when constructed; define one at namespace scope.
template <class T>
struct Registrar {
    Registrar(List<T>& list, Node<T>& node) { list.push(node); }
};

}  // namespace ostrel::registration
