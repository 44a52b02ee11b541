// The owner of every node of one XML document. Nodes are carved out of one growing arena (no
// allocation per node beyond the strings they hold) and recorded in creation order; clearing
// or destroying the list destroys every node exactly once. Not thread-safe.
#pragma once

#include <memory>
#include <memory_resource>
#include <utility>
#include <vector>

#include "foundation/xml_node.h"

namespace lm {

class TElementList final {
public:
    TElementList() = default;
    ~TElementList() { Clear(); }
    TElementList(const TElementList&) = delete;
    TElementList& operator=(const TElementList&) = delete;

    // Constructs a node (an element, a CDATA node or an attribute) owned by this list.
    template <typename T, typename... Args>
    T* Create(Args&&... args) {
        void* memory = m_arena.allocate(sizeof(T), alignof(T));
        T* node = std::construct_at(static_cast<T*>(memory), std::forward<Args>(args)...);
        if constexpr (std::is_same_v<T, TXMLAttribute>) {
            m_attributes.push_back(node);
        } else {
            m_elements.push_back(node);
        }
        return node;
    }

    // The elements (CDATA nodes included) in creation order.
    const std::vector<TXMLElement*>& Elements() const { return m_elements; }

    // Destroys every node and returns the arena's memory.
    void Clear() {
        for (TXMLElement* e : m_elements) std::destroy_at(e);
        for (TXMLAttribute* a : m_attributes) std::destroy_at(a);
        m_elements.clear();
        m_attributes.clear();
        m_arena.release();
    }

private:
    std::pmr::monotonic_buffer_resource m_arena;
    std::vector<TXMLElement*> m_elements;
    std::vector<TXMLAttribute*> m_attributes;
};

}  // namespace lm
