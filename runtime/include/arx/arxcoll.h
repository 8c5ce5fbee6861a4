// Keyed collections: a chained hash map with prime-sized bins whose nodes come from
// blocks and a free list, and a map holding one reference on every object it stores.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>

#include "arx/arxexcept.h"
#include "arx/arxmem.h"
#include "arx/arxsmart.h"
#include "arx/arxtrace.h"

namespace ARX {

// Opaque iteration position (a node of the map).
struct ArxPositionTag;
using POSITION = ArxPositionTag*;

// A block of nodes: the link to the next block, then room for the nodes.
struct CArxPlex {
    CArxPlex* pNext;

    void* data() noexcept { return this + 1; }

    // Allocates a block of nMax elements of cbElement bytes through the library's
    // memory manager and links it at the head of the chain; null on failure.
    static CArxPlex* Create(CArxPlex*& head, std::size_t nMax, std::size_t cbElement) noexcept;
    // Frees this block and every block after it.
    void FreeDataChain() noexcept;
};

template <typename T>
struct CDefaultHashTraits {
    static_assert(std::is_integral_v<T>, "the default hash is defined for integers");
    // Identity, truncated to 32 bits.
    static std::uint32_t Hash(const T& element) noexcept { return static_cast<std::uint32_t>(element); }
};

template <typename T>
struct CDefaultCompareTraits {
    static bool CompareElements(const T& a, const T& b) noexcept { return a == b; }
};

// Elements copied by value (for records such as CK_ATTRIBUTE, only the record itself:
// whatever it points to is neither owned nor copied).
template <typename T>
struct CElementTraits {
    using INARGTYPE = const T&;
    using OUTARGTYPE = T&;
    static std::uint32_t Hash(const T& element) noexcept { return CDefaultHashTraits<T>::Hash(element); }
    static bool CompareElements(const T& a, const T& b) noexcept { return a == b; }
};

// Values are smart pointers: storing takes a reference, removing releases it, and a
// lookup hands out the plain pointer without a reference.
template <class T>
struct CSmartPtrElementTraits {
    using INARGTYPE = const CSmartPtr<T>&;
    using OUTARGTYPE = T*&;
};

namespace detail {
// PickSize: the first table prime not below count / optimalLoad, or that quotient itself
// beyond the table.
std::uint32_t ArxMapPickSize(std::size_t count, float optimalLoad) noexcept;
// The prime table: 60 primes followed by the end marker 0xFFFFFFFF.
extern const std::uint32_t g_arxMapPrimes[61];
}  // namespace detail

template <typename K, typename V, class KTraits = CElementTraits<K>, class VTraits = CElementTraits<V>>
class CArxMap {
public:
    using KINARGTYPE = typename KTraits::INARGTYPE;
    using KOUTARGTYPE = typename KTraits::OUTARGTYPE;

    class CPair {
    public:
        const K m_key;
        V m_value;

    protected:
        explicit CPair(KINARGTYPE key) : m_key(key), m_value() {}
    };

    class CNode : public CPair {
    public:
        CNode(KINARGTYPE key, std::uint32_t hash) : CPair(key), m_pNext(nullptr), m_nHash(hash) {}
        CNode* m_pNext;
        std::uint32_t m_nHash;
    };

    explicit CArxMap(std::uint32_t nBins = 17, float fOptimalLoad = 0.75f, float fLoThreshold = 0.25f,
                     float fHiThreshold = 2.25f, std::uint32_t nBlockSize = 10)
        : m_fOptimalLoad(fOptimalLoad),
          m_fLoThreshold(fLoThreshold),
          m_fHiThreshold(fHiThreshold),
          m_nBlockSize(nBlockSize) {
        if (nBlockSize == 0 || !(fOptimalLoad > 0.0f)) ArxThrow(ARX_E_INVALIDARG);
        m_nBins = nBins ? nBins : PickSize(0);
        UpdateRehashThresholds();
    }
    ~CArxMap() { RemoveAll(); }
    CArxMap(const CArxMap&) = delete;
    CArxMap& operator=(const CArxMap&) = delete;

    std::size_t GetCount() const noexcept { return m_nElements; }
    bool IsEmpty() const noexcept { return m_nElements == 0; }
    std::uint32_t GetHashTableSize() const noexcept { return m_nBins; }
    bool HasBins() const noexcept { return m_ppBins != nullptr; }
    std::size_t GetHighRehashThreshold() const noexcept { return m_nHiRehashThreshold; }
    std::size_t GetLowRehashThreshold() const noexcept { return m_nLoRehashThreshold; }
    // Number of node blocks currently allocated.
    std::size_t GetBlockCount() const noexcept {
        std::size_t n = 0;
        for (const CArxPlex* p = m_pBlocks; p; p = p->pNext) ++n;
        return n;
    }

    bool Lookup(KINARGTYPE key, V& value) const {
        std::uint32_t bin, hash;
        CNode* prev;
        CNode* node = GetNode(key, bin, hash, prev);
        if (!node) return false;
        value = node->m_value;
        return true;
    }
    const CPair* Lookup(KINARGTYPE key) const {
        std::uint32_t bin, hash;
        CNode* prev;
        return GetNode(key, bin, hash, prev);
    }
    CPair* Lookup(KINARGTYPE key) {
        std::uint32_t bin, hash;
        CNode* prev;
        return GetNode(key, bin, hash, prev);
    }

    // Replaces the value of an existing key or inserts a new node; returns its position.
    POSITION SetAt(KINARGTYPE key, const V& value) {
        bool created = false;
        CNode* node = FindOrCreate(key, created);
        try {
            node->m_value = value;
        } catch (...) {
            if (created) RemoveAtPos(ToPos(node));
            throw;
        }
        return ToPos(node);
    }

    void SetValueAt(POSITION pos, const V& value) { FromPos(pos)->m_value = value; }

    bool RemoveKey(KINARGTYPE key) {
        std::uint32_t bin, hash;
        CNode* prev;
        CNode* node = GetNode(key, bin, hash, prev);
        if (!node) return false;
        RemoveNode(node, prev, true);
        return true;
    }

    // Removes the node at pos. No shrinking rehash happens here, so a walk with
    // GetNextAssoc may remove its current node and still visit every other node once.
    void RemoveAtPos(POSITION pos) {
        CNode* node = FromPos(pos);
        CNode* prev = nullptr;
        const std::uint32_t bin = node->m_nHash % m_nBins;
        if (m_ppBins[bin] != node) {
            prev = m_ppBins[bin];
            while (prev->m_pNext != node) prev = prev->m_pNext;
        }
        RemoveNode(node, prev, false);
    }

    void RemoveAll() noexcept {
        DisableAutoRehash();
        if (m_ppBins) {
            for (std::uint32_t i = 0; i < m_nBins; ++i) {
                CNode* node = m_ppBins[i];
                m_ppBins[i] = nullptr;
                while (node) {
                    CNode* next = node->m_pNext;
                    FreeNode(node);
                    node = next;
                }
            }
        }
        std::free(m_ppBins);
        m_ppBins = nullptr;
        m_nElements = 0;
        if (!IsLocked()) InitHashTable(PickSize(m_nElements), false);
        FreeBlocks();
        EnableAutoRehash();
    }

    POSITION GetStartPosition() const noexcept {
        if (m_nElements == 0 || !m_ppBins) return nullptr;
        for (std::uint32_t i = 0; i < m_nBins; ++i)
            if (m_ppBins[i]) return ToPos(m_ppBins[i]);
        return nullptr;
    }

    // Key and value at pos; pos moves to the next node (found before returning, so the
    // current node may then be removed with RemoveAtPos).
    void GetNextAssoc(POSITION& pos, K& key, V& value) const {
        CNode* node = FromPos(pos);
        pos = ToPos(FindNextNode(node));
        key = node->m_key;
        value = node->m_value;
    }
    const CPair* GetNext(POSITION& pos) const noexcept {
        CNode* node = FromPos(pos);
        pos = ToPos(FindNextNode(node));
        return node;
    }
    CPair* GetNext(POSITION& pos) noexcept {
        CNode* node = FromPos(pos);
        pos = ToPos(FindNextNode(node));
        return node;
    }
    const K& GetKeyAt(POSITION pos) const noexcept { return FromPos(pos)->m_key; }
    V& GetValueAt(POSITION pos) noexcept { return FromPos(pos)->m_value; }
    const V& GetValueAt(POSITION pos) const noexcept { return FromPos(pos)->m_value; }

    // Drops the bin array (nodes are kept: a map that holds elements is rehashed to
    // nBins instead), allocates a zeroed one when asked, records the bin count and
    // recomputes the thresholds. False only when the allocation fails.
    bool InitHashTable(std::uint32_t nBins, bool bAllocNow = true) noexcept {
        if (nBins == 0) nBins = PickSize(m_nElements);
        if (m_nElements != 0) {
            try {
                RehashTo(nBins);
            } catch (...) {
                return false;
            }
            return true;
        }
        std::free(m_ppBins);
        m_ppBins = nullptr;
        if (bAllocNow) {
            m_ppBins = static_cast<CNode**>(std::calloc(nBins, sizeof(CNode*)));
            if (!m_ppBins) return false;
        }
        m_nBins = nBins;
        UpdateRehashThresholds();
        return true;
    }

    // Moves every node into nBins bins (0: PickSize of the element count).
    void Rehash(std::uint32_t nBins = 0) {
        if (nBins == 0) nBins = PickSize(m_nElements);
        if (nBins == m_nBins) return;
        RehashTo(nBins);
    }

    void SetOptimalLoad(float fOptimalLoad, float fLoThreshold, float fHiThreshold, bool bRehashNow = false) {
        if (!(fOptimalLoad > 0.0f)) ArxThrow(ARX_E_INVALIDARG);
        m_fOptimalLoad = fOptimalLoad;
        m_fLoThreshold = fLoThreshold;
        m_fHiThreshold = fHiThreshold;
        UpdateRehashThresholds();
        if (bRehashNow && (m_nElements > m_nHiRehashThreshold || m_nElements < m_nLoRehashThreshold))
            Rehash(PickSize(m_nElements));
    }

    void DisableAutoRehash() noexcept { ++m_nLockCount; }
    void EnableAutoRehash() noexcept {
        if (m_nLockCount) --m_nLockCount;
    }
    bool IsLocked() const noexcept { return m_nLockCount != 0; }

    std::uint32_t PickSize(std::size_t count) const noexcept { return detail::ArxMapPickSize(count, m_fOptimalLoad); }

protected:
    static POSITION ToPos(const CNode* node) noexcept {
        return reinterpret_cast<POSITION>(const_cast<CNode*>(node));
    }
    static CNode* FromPos(POSITION pos) noexcept { return reinterpret_cast<CNode*>(pos); }

    CNode* FindOrCreate(KINARGTYPE key, bool& created) {
        std::uint32_t bin, hash;
        CNode* prev;
        CNode* node = GetNode(key, bin, hash, prev);
        created = node == nullptr;
        if (!node) node = CreateNode(key, bin, hash);
        return node;
    }

private:
    void UpdateRehashThresholds() noexcept {
        m_nHiRehashThreshold = static_cast<std::size_t>(static_cast<float>(m_nBins) * m_fHiThreshold);
        m_nLoRehashThreshold = static_cast<std::size_t>(static_cast<float>(m_nBins) * m_fLoThreshold);
        if (m_nLoRehashThreshold < 17) m_nLoRehashThreshold = 0;
    }

    CNode* GetNode(KINARGTYPE key, std::uint32_t& bin, std::uint32_t& hash, CNode*& prev) const {
        hash = KTraits::Hash(key);
        bin = hash % m_nBins;
        prev = nullptr;
        if (!m_ppBins) return nullptr;
        for (CNode* node = m_ppBins[bin]; node; prev = node, node = node->m_pNext) {
            if (node->m_nHash == hash && KTraits::CompareElements(node->m_key, key)) return node;
        }
        return nullptr;
    }

    CNode* CreateNode(KINARGTYPE key, std::uint32_t bin, std::uint32_t hash) {
        if (!m_ppBins) {
            if (!InitHashTable(m_nBins, true)) ArxThrow(ARX_E_OUTOFMEMORY);
        }
        CNode* node = NewNode(key, bin, hash);
        if (m_nElements > m_nHiRehashThreshold && !IsLocked()) {
            try {
                Rehash(PickSize(m_nElements));
            } catch (...) {
                // leave no half-inserted key behind
                RemoveNode(node, nullptr, false);
                throw;
            }
        }
        return node;
    }

    CNode* NewNode(KINARGTYPE key, std::uint32_t bin, std::uint32_t hash) {
        static_assert(alignof(CNode) <= alignof(CArxPlex), "nodes follow the block header");
        if (!m_pFree) {
            CArxPlex* block = CArxPlex::Create(m_pBlocks, m_nBlockSize, sizeof(CNode));
            if (!block) ArxThrow(ARX_E_OUTOFMEMORY);
            CNode* nodes = static_cast<CNode*>(block->data());
            // Last to first, so the block's first node is handed out first.
            for (std::uint32_t i = m_nBlockSize; i-- > 0;) {
                CNode* spare = &nodes[i];
                spare->m_pNext = m_pFree;  // spare nodes are raw storage linked by this field
                m_pFree = spare;
            }
        }
        CNode* spare = m_pFree;
        CNode* nextFree = spare->m_pNext;
        CNode* node = ::new (static_cast<void*>(spare)) CNode(key, hash);
        m_pFree = nextFree;
        ++m_nElements;
        node->m_pNext = m_ppBins[bin];
        m_ppBins[bin] = node;
        return node;
    }

    void RemoveNode(CNode* node, CNode* prev, bool allowShrink) noexcept {
        if (prev) prev->m_pNext = node->m_pNext;
        else m_ppBins[node->m_nHash % m_nBins] = node->m_pNext;
        FreeNode(node, allowShrink);
    }

    void FreeNode(CNode* node, bool allowShrink = true) noexcept {
        node->~CNode();
        CNode* spare = node;
        // The destroyed node's storage carries only the free-list link now.
        ::new (static_cast<void*>(&spare->m_pNext)) CNode*(m_pFree);
        m_pFree = spare;
        --m_nElements;
        if (allowShrink && m_nElements < m_nLoRehashThreshold && !IsLocked()) {
            try {
                Rehash(PickSize(m_nElements));
            } catch (...) {
                // keep the old bins: a removal never fails
            }
        }
        if (m_nElements == 0) FreeBlocks();
    }

    void FreeBlocks() noexcept {
        if (m_pBlocks) m_pBlocks->FreeDataChain();
        m_pBlocks = nullptr;
        m_pFree = nullptr;
    }

    CNode* FindNextNode(CNode* node) const noexcept {
        if (node->m_pNext) return node->m_pNext;
        for (std::uint32_t i = node->m_nHash % m_nBins + 1; i < m_nBins; ++i)
            if (m_ppBins[i]) return m_ppBins[i];
        return nullptr;
    }

    void RehashTo(std::uint32_t nBins) {
        ARX_TRACE(arxTraceGeneral, 7, "CArxMap::Rehash: %u bins\n", nBins);
        if (!m_ppBins) {
            InitHashTable(nBins, false);
            return;
        }
        CNode** bins = static_cast<CNode**>(std::calloc(nBins, sizeof(CNode*)));
        if (!bins) ArxThrow(ARX_E_OUTOFMEMORY);
        for (std::uint32_t i = 0; i < m_nBins; ++i) {
            CNode* node = m_ppBins[i];
            while (node) {
                CNode* next = node->m_pNext;
                const std::uint32_t b = node->m_nHash % nBins;
                node->m_pNext = bins[b];
                bins[b] = node;
                node = next;
            }
        }
        std::free(m_ppBins);
        m_ppBins = bins;
        m_nBins = nBins;
        UpdateRehashThresholds();
    }

    CNode** m_ppBins = nullptr;
    std::size_t m_nElements = 0;
    std::uint32_t m_nBins = 17;
    float m_fOptimalLoad;
    float m_fLoThreshold;
    float m_fHiThreshold;
    std::size_t m_nHiRehashThreshold = 0;
    std::size_t m_nLoRehashThreshold = 0;
    std::uint32_t m_nLockCount = 0;
    std::uint32_t m_nBlockSize;
    CArxPlex* m_pBlocks = nullptr;
    CNode* m_pFree = nullptr;
};

// A map whose values are smart pointers to T: the map holds one reference on every
// object it contains.
template <typename K, class T, class KTraits = CElementTraits<K>>
class CMapToSmartPtr : public CArxMap<K, CSmartPtr<T>, KTraits, CSmartPtrElementTraits<T>> {
    using Base = CArxMap<K, CSmartPtr<T>, KTraits, CSmartPtrElementTraits<T>>;

public:
    using typename Base::KINARGTYPE;

    explicit CMapToSmartPtr(std::uint32_t nBins = 17) : Base(nBins) {}

    using Base::Lookup;

    // The plain pointer, without taking a reference.
    bool Lookup(KINARGTYPE key, T*& value) const {
        const typename Base::CPair* pair = Base::Lookup(key);
        if (!pair) return false;
        value = pair->m_value.Get();
        return true;
    }

    // Stores a reference on p; a freshly inserted node is removed again if taking the
    // reference fails.
    POSITION SetAt(KINARGTYPE key, T* p) {
        bool created = false;
        typename Base::CNode* node = Base::FindOrCreate(key, created);
        try {
            node->m_value = p;
        } catch (...) {
            if (created) Base::RemoveAtPos(Base::ToPos(node));
            throw;
        }
        return Base::ToPos(node);
    }
    POSITION SetAt(KINARGTYPE key, const CSmartPtr<T>& p) { return SetAt(key, p.Get()); }

    using Base::GetNextAssoc;
    void GetNextAssoc(POSITION& pos, K& key, T*& value) const {
        const typename Base::CPair* pair = Base::GetNext(pos);
        key = pair->m_key;
        value = pair->m_value.Get();
    }
};

}  // namespace ARX
