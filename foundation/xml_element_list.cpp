#include "foundation/xml_element_list.h"

#include <algorithm>
#include <cstdint>

namespace lm {
namespace {

std::byte* AlignUp(std::byte* p, std::size_t alignment) {
    // Alignments are powers of two.
    const auto value = reinterpret_cast<std::uintptr_t>(p);
    return p + ((0 - value) & (alignment - 1));
}

}  // namespace

void* TXMLArena::AllocateSlow(std::size_t bytes, std::size_t alignment) {
    if (bytes + alignment > kBlockSize / 4) {
        // A large string gets a block of its own; the current block stays in use.
        m_large.push_back(std::make_unique_for_overwrite<std::byte[]>(bytes + alignment));
        return AlignUp(m_large.back().get(), alignment);
    }
    // Blocks double from the first size; a request a doubled block cannot hold gets a full one.
    std::size_t size =
        std::min(kBlockSize, kFirstBlockSize << std::min<std::size_t>(m_blocks.size(), 3));
    if (bytes + alignment > size) size = kBlockSize;
    m_blocks.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
    m_end = m_blocks.back().get() + size;
    std::byte* p = AlignUp(m_blocks.back().get(), alignment);
    m_next = p + bytes;
    return p;
}

void TXMLArena::Release() {
    m_large.clear();
    if (m_blocks.empty()) return;
    m_blocks.resize(1);
    m_next = m_blocks.front().get();
    m_end = m_next + kFirstBlockSize;
}

}  // namespace lm
