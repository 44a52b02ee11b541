// The owner of every node of one XML document. Nodes and their strings are carved out of one
// arena of fixed-size blocks (no heap allocation per node or per string, and block memory is
// recycled by the heap from one document to the next). Clearing or destroying the list
// releases the arena whole; the nodes' destructors are not run, which is sound because all
// their memory, strings included, lies in the arena. Not thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <memory_resource>
#include <utility>
#include <vector>

#include "foundation/xml_node.h"

namespace lm {

// A bump allocator over blocks that start at kFirstBlockSize bytes (enough for a typical
// packet) and double up to kBlockSize; a request larger than a quarter of kBlockSize gets a
// block of its own. Deallocation is a no-op: memory returns on Release.
class TXMLArena final : public std::pmr::memory_resource {
public:
    static constexpr std::size_t kFirstBlockSize = 8 * 1024;
    static constexpr std::size_t kBlockSize = 64 * 1024;

    // Frees every block except the first one, which is kept for the next document.
    void Release();

    // The allocation itself, callable without going through memory_resource.
    void* Allocate(std::size_t bytes, std::size_t alignment) {
        const auto next = reinterpret_cast<std::uintptr_t>(m_next);
        const std::size_t pad = (0 - next) & (alignment - 1);  // alignments are powers of two
        if (m_next != nullptr && pad + bytes <= std::size_t(m_end - m_next)) {
            std::byte* p = m_next + pad;
            m_next = p + bytes;
            return p;
        }
        return AllocateSlow(bytes, alignment);
    }

protected:
    void* do_allocate(std::size_t bytes, std::size_t alignment) override {
        return Allocate(bytes, alignment);
    }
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

    // An element or a CDATA node owned by this list, appended to parent's children.
    TXMLElement* CreateElement(TXMLUnicode* document, std::string_view name, TXMLElement* parent) {
        ++m_elementCount;
        auto [memory, names] = AllocateWithText<TXMLElement>(name, {});
        return std::construct_at(static_cast<TXMLElement*>(memory), document,
                                 TXMLString::TStored{names[0]}, parent, Allocator());
    }
    TCDATAElement* CreateCData(TXMLUnicode* document, std::string_view text, TXMLElement* parent) {
        ++m_elementCount;
        void* memory = m_arena.Allocate(sizeof(TCDATAElement), alignof(TCDATAElement));
        return std::construct_at(static_cast<TCDATAElement*>(memory), document, text, parent,
                                 Allocator());
    }

    TXMLAttribute* CreateAttribute(std::string_view name, std::string_view value) {
        auto [memory, texts] = AllocateWithText<TXMLAttribute>(name, value);
        return std::construct_at(static_cast<TXMLAttribute*>(memory), TXMLString::TStored{texts[0]},
                                 TXMLString::TStored{texts[1]});
    }

    // How many elements (CDATA nodes included) were created since the last Clear.
    std::size_t ElementCount() const { return m_elementCount; }

    // Releases every node.
    void Clear() {
        m_elementCount = 0;
        m_arena.Release();
    }

private:
    // Names and most values are short: copied without a call.
    static void CopyBytes(char* to, std::string_view text) {
        const char* from = text.data();
        const std::size_t n = text.size();
        if (n >= 8 && n <= 16) {
            std::memcpy(to, from, 8);
            std::memcpy(to + n - 8, from + n - 8, 8);
        } else if (n >= 4 && n < 8) {
            std::memcpy(to, from, 4);
            std::memcpy(to + n - 4, from + n - 4, 4);
        } else if (n > 16) {
            std::memcpy(to, from, n);
        } else {
            for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
        }
    }

    // Room for a T followed by copies of two texts, in one piece of the arena.
    template <typename T>
    std::pair<void*, std::array<std::string_view, 2>> AllocateWithText(std::string_view a,
                                                                       std::string_view b) {
        auto* memory =
            static_cast<char*>(m_arena.Allocate(sizeof(T) + a.size() + b.size(), alignof(T)));
        char* at = memory + sizeof(T);
        CopyBytes(at, a);
        CopyBytes(at + a.size(), b);
        return {memory,
                {std::string_view(at, a.size()), std::string_view(at + a.size(), b.size())}};
    }

    TXMLArena m_arena;
    std::size_t m_elementCount = 0;
};

}  // namespace lm
