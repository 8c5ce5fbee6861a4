/*
 * Supports the runtime's collections: CArxPlex chains raw blocks of fixed-size elements, and
 * ArxMapPickSize turns an element count and a target load into a hash table size taken from an
 * ascending table.
 */
#include <cstdlib>

#include "arx/arxcoll.h"

namespace ARX {

CArxPlex* CArxPlex::Create(CArxPlex*& head, std::size_t nMax, std::size_t cbElement) noexcept {
    if (nMax == 0 || cbElement == 0) return nullptr;
    // Refuses any nMax whose nMax * cbElement plus the header would not fit in size_t.
    if (nMax > (static_cast<std::size_t>(-1) - sizeof(CArxPlex)) / cbElement) return nullptr;
    auto* p = static_cast<CArxPlex*>(_arxMemoryManager->Allocate(sizeof(CArxPlex) + nMax * cbElement));
    if (!p) return nullptr;
    p->pNext = head;
    // New blocks go in front of the chain.
    head = p;
    return p;
}

void CArxPlex::FreeDataChain() noexcept {
    CArxPlex* p = this;
    while (p) {
        CArxPlex* next = p->pNext;
        std::free(p);
        p = next;
    }
}

namespace detail {

const std::uint32_t g_arxMapPrimes[61] = {
    17,      23,      29,      37,      41,      53,      67,      83,      103,      131,      163,      211,
    257,     331,     409,     521,     647,     821,     1031,    1291,    1627,     2053,     2591,     3251,
    4099,    5167,    6521,    8209,    10331,   13007,   16411,   20663,   26017,    32771,    41299,    52021,
    65537,   82571,   104033,  131101,  165161,  208067,  262147,  330287,  416147,   524309,   660563,   832291,
    1048583, 1321139, 1664543, 2097169, 2642257, 3329023, 4194319, 5284493, 6658049,  8388617,  10568993, 13316089,
    0xFFFFFFFFu};

std::uint32_t ArxMapPickSize(std::size_t count, float optimalLoad) noexcept {
    const float q = static_cast<float>(count) / optimalLoad;
    std::uint32_t n;
    if (!(q < 4294967296.0f)) n = 0xFFFFFFFFu;  // also catches NaN
    else if (q <= 0.0f) n = 0;
    else n = static_cast<std::uint32_t>(q);
    const std::uint32_t* p = g_arxMapPrimes;
    while (*p < n) ++p;
    // Example: 100 elements at load 0.75 give 133, and the first entry not below it is 163; past
    // the last real entry the computed size itself is returned.
    return *p == 0xFFFFFFFFu ? n : *p;
}

}  // namespace detail
}  // namespace ARX
