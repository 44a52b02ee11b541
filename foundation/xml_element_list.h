// The owner of every node of one XML document. Nodes and their strings are carved out of one
// arena of fixed-size blocks (no heap allocation per node or per string, and block memory is
// recycled by the heap from one document to the next). Clearing or destroying the list
// releases the arena whole; the nodes' destructors are not run, which is sound because all
// their memory, strings included, lies in the arena. Not thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <memory_resource>
#include <utility>
#include <vector>

#include "foundation/xml_node.h"

namespace lm {

// A bump allocator over blocks of kBlockSize bytes; a request larger than a quarter block gets
// a block of its own. Deallocation is a no-op: memory returns on Release.
class TXMLArena final : public std::pmr::memory_resource {
public:
    static constexpr std::size_t kBlockSize = 64 * 1024;

    // Frees every block except the first standard one, which is kept for the next document.
    void Release();

protected:
    void* do_allocate(std::size_t bytes, std::size_t alignment) override;
    void do_deallocate(void*, std::size_t, std::size_t) override {}
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
        return this == &other;
    }

private:
    void* AllocateSlow(std::size_t bytes, std::size_t alignment);

    std::vector<std::unique_ptr<std::byte[]>> m_blocks;  // standard blocks, the last one in use
    std::vector<std::unique_ptr<std::byte[]>> m_large;   // blocks of one large request each
    std::byte* m_next = nullptr;
    std::byte* m_end = nullptr;
};

class TElementList final {
public:
    TElementList() = default;
    TElementList(const TElementList&) = delete;
    TElementList& operator=(const TElementList&) = delete;

    // The allocator every node string of this document must use.
    TXMLAllocator Allocator() { return TXMLAllocator(&m_arena); }

    // Constructs an element or a CDATA node owned by this list; the allocator is appended to
    // the constructor arguments.
    template <typename T, typename... Args>
    T* CreateElement(Args&&... args) {
        ++m_elementCount;
        return Construct<T>(std::forward<Args>(args)..., Allocator());
    }

    TXMLAttribute* CreateAttribute(std::string_view name, std::string_view value) {
        return Construct<TXMLAttribute>(name, value, Allocator());
    }

    // How many elements (CDATA nodes included) were created since the last Clear.
    std::size_t ElementCount() const { return m_elementCount; }

    // Releases every node.
    void Clear() {
        m_elementCount = 0;
        m_arena.Release();
    }

private:
    template <typename T, typename... Args>
    T* Construct(Args&&... args) {
        void* memory = m_arena.allocate(sizeof(T), alignof(T));
        return std::construct_at(static_cast<T*>(memory), std::forward<Args>(args)...);
    }

    TXMLArena m_arena;
    std::size_t m_elementCount = 0;
};

}  // namespace lm
