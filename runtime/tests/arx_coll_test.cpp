// TLV reader, hash map, reference counting and the map of smart pointers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "arx/arx.h"
#include "arx_test_util.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Appends v as four bytes, lowest byte first, the order used for the tag and length fields of
// every item here.
void PutLE(Bytes& b, std::uint32_t v) {
    unsigned char le[4];
    ARX::Helper::LittleEndian::UInt32ToBytes(v, le);
    b.insert(b.end(), le, le + 4);
}

// Builds one item: a 4-byte tag, a 4-byte length field, then the value bytes. The length field is
// passed separately so that tests can make it disagree with the value.
Bytes Tlv(std::uint32_t tag, const Bytes& value, std::uint32_t lengthField) {
    Bytes b;
    PutLE(b, tag);
    PutLE(b, lengthField);
    b.insert(b.end(), value.begin(), value.end());
    return b;
}
// The well-formed form, in which the length field equals the value size.
Bytes Tlv(std::uint32_t tag, const Bytes& value) { return Tlv(tag, value, static_cast<std::uint32_t>(value.size())); }

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

// ---------------------------------------------------------------- TLV reader

TEST(ArxTlv, AcceptsWellFormedBuffers) {
    // A single item with no value: its value pointer still points just past the 8-byte header,
    // which here is the end of the buffer.
    const Bytes one = Tlv(0x11223344, {});
    ARX::CTLVFinder empty(one.data(), one.size());
    ASSERT_EQ(empty.GetCount(), 1);
    EXPECT_EQ(empty.GetItems()[0].tag, 0x11223344u);
    EXPECT_EQ(empty.GetItems()[0].length, 0u);
    EXPECT_EQ(empty.GetItems()[0].value, one.data() + 8);

    // Item 0 takes 8 + 1 = 9 bytes, so item 1's header starts at 9 and its value at 17. Item 1
    // takes 13 bytes, so item 2's header is at 22 and its empty value at 30, the end of the
    // buffer.
    const Bytes three = Cat({Tlv(1, {0xAA}), Tlv(0x80000002, {1, 2, 3, 4, 5}), Tlv(3, {})});
    ARX::CTLVFinder f(three.data(), three.size());
    ASSERT_EQ(f.GetCount(), 3);
    EXPECT_EQ(f.GetItems()[0].value, three.data() + 8) << "values point into the source";
    EXPECT_EQ(f.GetItems()[0].value[0], 0xAA);
    EXPECT_EQ(f.GetItems()[1].tag, 0x80000002u);
    EXPECT_EQ(f.GetItems()[1].length, 5u);
    EXPECT_EQ(f.GetItems()[1].value, three.data() + 17);
    EXPECT_EQ(f.GetItems()[2].value, three.data() + three.size());

    ARX::CByteBuffer buf(three.data(), static_cast<int>(three.size()));
    // Built from a CByteBuffer, the values point into that buffer's own block.
    ARX::CTLVFinder fromBuffer(buf);
    EXPECT_EQ(fromBuffer.GetCount(), 3);
    EXPECT_EQ(fromBuffer.GetItems()[1].value, buf.GetCBuffer() + 17);

    // Many items: the item array grows past 1024 entries.
    Bytes many;
    for (std::uint32_t i = 0; i < 3000; ++i) {
        // Each item is 9 bytes; the value byte is i truncated to 8 bits, and the last check
        // compares it the same way.
        const Bytes item = Tlv(i, {static_cast<unsigned char>(i)});
        many.insert(many.end(), item.begin(), item.end());
    }
    ARX::CTLVFinder big(many.data(), many.size());
    ASSERT_EQ(big.GetCount(), 3000);
    EXPECT_EQ(big.GetItems()[2999].tag, 2999u);
    EXPECT_EQ(*big.GetItems()[2999].value, static_cast<unsigned char>(2999));
}

TEST(ArxTlv, RejectsMalformedBuffers) {
    const Bytes good = Cat({Tlv(1, {1, 2, 3}), Tlv(2, {4, 5})});
    // Each case breaks one rule: a length reaching past the end, a length whose 32-bit sum with
    // the 8-byte header wraps (8 + 0xFFFFFFF8 = 2^32), or fewer than 8 bytes left for a header.
    std::vector<std::pair<std::string, Bytes>> cases = {
        {"empty", {}},
        {"length one past the end", Tlv(1, {1, 2, 3}, 4)},
        {"second item one past the end", Cat({Tlv(1, {1}), Tlv(2, {1, 2}, 3)})},
        {"huge length", Tlv(1, {1, 2}, 0xFFFFFFFFu)},
        {"length just below wrap", Tlv(1, {}, 0xFFFFFFF8u)},
        {"header cut", Bytes{1, 0, 0, 0, 5}},
    };
    // One to seven trailing zero bytes are too few for another header, and the whole buffer is
    // rejected; the two good items in front are not kept.
    for (int stray = 1; stray <= 7; ++stray) {
        Bytes b = good;
        b.insert(b.end(), static_cast<std::size_t>(stray), 0);
        cases.push_back({"stray bytes " + std::to_string(stray), b});
    }
    for (const auto& [name, bytes] : cases) {
        EXPECT_ARX_THROW(ARX::CTLVFinder(bytes.data(), bytes.size()), ARX::ARX_E_INVALIDDATA);
        SCOPED_TRACE(name);
    }
    // A null source is rejected even though its size claims 8 bytes, and an empty CByteBuffer is
    // rejected like an empty range.
    EXPECT_ARX_THROW(ARX::CTLVFinder(nullptr, 8), ARX::ARX_E_INVALIDDATA);
    ARX::CByteBuffer none;
    EXPECT_ARX_THROW(ARX::CTLVFinder{none}, ARX::ARX_E_INVALIDDATA);
}

namespace {
// A reader for another item form reuses the item array through the virtual TryParse.
class CountingReader : public ARX::CTLVFinder {
public:
    CountingReader(const unsigned char* data, std::uint32_t size) : ARX::CTLVFinder(data, size) {}
    // Counts the call and hands the bytes to the base parser unchanged.
    bool TryParse(const unsigned char* data, std::uint32_t size) override {
        ++calls;
        return ARX::CTLVFinder::TryParse(data, size);
    }
    int calls = 0;
};
}  // namespace

TEST(ArxTlv, TryParseIsTheVirtualHook) {
    const Bytes b = Tlv(7, {9});
    CountingReader r(b.data(), static_cast<std::uint32_t>(b.size()));
    ARX::CTLVFinder& base = r;
    // The call goes through a base reference, reaches the override, and raises calls to 1.
    EXPECT_TRUE(base.TryParse(b.data(), static_cast<std::uint32_t>(b.size())));
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.GetCount(), 2) << "items are appended";
    // Zero bytes are not a valid buffer, so TryParse reports false instead of throwing.
    EXPECT_FALSE(base.TryParse(b.data(), 0));
}

// ---------------------------------------------------------------- hash map

namespace {

using Map = ARX::CArxMap<unsigned long, unsigned long>;

// Keys visited by a full walk, in order.
std::vector<unsigned long> Walk(const Map& m) {
    std::vector<unsigned long> keys;
    // GetNextAssoc advances pos and sets it to null after the last node, which ends the loop.
    ARX::POSITION pos = m.GetStartPosition();
    while (pos) {
        unsigned long k, v;
        m.GetNextAssoc(pos, k, v);
        keys.push_back(k);
    }
    return keys;
}

// The general trace category redirected to a file, at level 7, for one test.
class RehashTraceTest : public ::testing::Test {
protected:
    kavra::test::RuntimeDir dir;
    // The redirect sends the general category, at level 7, to this file for as long as the fixture
    // lives.
    kavra::test::CategoryRedirect redirect{ARX::arxTraceGeneral, dir.file("general.log"), 7};
    std::string Log() const { return kavra::test::ReadAll(dir.file("general.log")); }
};

// Memory manager that counts allocations and can be told to fail; installed as the
// library's memory manager (the one node blocks come from) while it lives.
class CountingHeap : public ARX::IArxMemMgr {
public:
    // Installs itself as the library's memory manager and restores the previous one on
    // destruction. Tests declare it before their map, so the map is destroyed while this manager
    // is still installed.
    CountingHeap() : saved_(ARX::_arxMemoryManager) { ARX::_arxMemoryManager = this; }
    ~CountingHeap() override { ARX::_arxMemoryManager = saved_; }
    void* Allocate(std::size_t n) override {
        ++allocations;
        return fail ? nullptr : std::malloc(n);
    }
    void Free(void* p) override { std::free(p); }
    void* Reallocate(void* p, std::size_t n) override { return fail ? nullptr : std::realloc(p, n); }
    std::size_t GetSize(void*) override { return 0; }
    // Only Allocate calls are counted; Reallocate is not.
    int allocations = 0;
    bool fail = false;

private:
    ARX::IArxMemMgr* saved_;
};

}  // namespace

TEST(ArxMap, PickSizeWalksThePrimeTable) {
    const Map m;
    struct Case {
        std::size_t count;
        std::uint32_t bins;
    };
    // The bin count is the first table prime not below count / 0.75, truncated: 13 gives 17 (17.33
    // becomes 17), 14 gives 23 (18), and 41 gives 67 (54). Past the last prime, 12000000 yields
    // 16000000 itself, and 2^40 is clamped to 0xFFFFFFFF, the table's final entry.
    const Case cases[] = {
        {0, 17},   {13, 17},  {14, 23},  {39, 53},   {40, 53},  {41, 67},  {81, 131},
        {82, 131}, {100, 163}, {9987066, 13316089}, {12000000, 16000000}, {std::size_t(1) << 40, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) EXPECT_EQ(m.PickSize(c.count), c.bins) << c.count;
    EXPECT_EQ(ARX::detail::g_arxMapPrimes[59], 13316089u);
    EXPECT_EQ(ARX::detail::g_arxMapPrimes[60], 0xFFFFFFFFu);
}

TEST_F(RehashTraceTest, GrowsFrom17To53OnThe39thInsertion) {
    Map m;
    // A new map has a bin count but no bin array until something is inserted.
    EXPECT_FALSE(m.HasBins()) << "no bins before the first insertion";
    EXPECT_EQ(m.GetHashTableSize(), 17u);
    // The high threshold is the bin count times 2.25, truncated, so 17 gives 38; the low threshold
    // would be 17 x 0.25 = 4, which is under 17, so it is 0.
    EXPECT_EQ(m.GetHighRehashThreshold(), 38u);
    EXPECT_EQ(m.GetLowRehashThreshold(), 0u);
    for (unsigned long k = 1; k <= 38; ++k) m.SetAt(k, k * 10);
    EXPECT_EQ(m.GetHashTableSize(), 17u);
    EXPECT_EQ(Log(), "");
    // The 39th element exceeds 38, so the map rehashes to PickSize(39) = 53 (39 / 0.75 = 52), and
    // the new high threshold is 53 x 2.25 = 119.
    m.SetAt(39, 390);
    EXPECT_EQ(m.GetHashTableSize(), 53u);
    EXPECT_EQ(m.GetHighRehashThreshold(), 119u);
    EXPECT_EQ(m.GetLowRehashThreshold(), 0u) << "53 x 0.25 = 13 is below 17";
    const std::string log = Log();
    EXPECT_NE(log.find("CArxMap::Rehash: 53 bins\n"), std::string::npos) << log;
    // Trace lines start with the category name and the level.
    EXPECT_EQ(log.find("[TraceGeneral][Level:7]"), 0u) << log;
    // Every element must survive the move to 53 bins with its value intact.
    for (unsigned long k = 1; k <= 39; ++k) {
        unsigned long v = 0;
        ASSERT_TRUE(m.Lookup(k, v)) << k;
        EXPECT_EQ(v, k * 10);
    }
}

TEST_F(RehashTraceTest, ShrinksFrom331BinsBelow82Elements) {
    Map m(331);
    // 331 x 0.25 = 82.75, truncated to 82.
    EXPECT_EQ(m.GetLowRehashThreshold(), 82u);
    for (unsigned long k = 0; k < 100; ++k) m.SetAt(k, k);
    EXPECT_EQ(m.GetHashTableSize(), 331u);
    unsigned long k = 0;
    while (m.GetCount() > 82) ASSERT_TRUE(m.RemoveKey(k++));
    EXPECT_EQ(m.GetHashTableSize(), 331u) << "82 elements: no shrink yet";
    ASSERT_TRUE(m.RemoveKey(k++));
    EXPECT_EQ(m.GetCount(), 81u);
    EXPECT_EQ(m.GetHashTableSize(), 131u) << "81 / 0.75 = 108, next prime 131";
    EXPECT_NE(Log().find("CArxMap::Rehash: 131 bins\n"), std::string::npos);
    for (unsigned long j = k; j < 100; ++j) EXPECT_TRUE(m.Lookup(j) != nullptr) << j;
}

TEST(ArxMap, SeventeenBinsNeverShrink) {
    Map m;
    // 38 elements is the most that 17 bins hold without growing; with a low threshold of 0, no
    // removal can trigger a shrink.
    for (unsigned long k = 0; k < 38; ++k) m.SetAt(k, k);
    for (unsigned long k = 0; k < 38; ++k) {
        m.RemoveKey(k);
        ASSERT_EQ(m.GetHashTableSize(), 17u);
    }
    EXPECT_TRUE(m.IsEmpty());
}

TEST(ArxMap, IterationOrderAndLookup) {
    Map m;
    EXPECT_EQ(m.GetStartPosition(), nullptr);
    // With 17 bins, keys 1, 18 and 35 all fall into bin 1, key 0 into bin 0 and key 2 into bin 2.
    for (unsigned long k : {1ul, 18ul, 35ul, 0ul, 2ul}) m.SetAt(k, k + 100);
    // Bins ascending; within bin 1 the most recent insertion first.
    EXPECT_EQ(Walk(m), (std::vector<unsigned long>{0, 35, 18, 1, 2}));

    unsigned long v = 0;
    EXPECT_TRUE(m.Lookup(18, v));
    EXPECT_EQ(v, 118u);
    // 52 is 3 x 17 + 1, so the lookup walks bin 1's chain and finds nothing.
    EXPECT_FALSE(m.Lookup(52, v)) << "same bin, absent key";
    // SetAt on an existing key overwrites its value and returns that node's position.
    ARX::POSITION p = m.SetAt(18, 7);
    EXPECT_EQ(m.GetCount(), 5u) << "replacing does not insert";
    EXPECT_EQ(m.GetValueAt(p), 7u);
    m.SetValueAt(p, 8);
    EXPECT_TRUE(m.Lookup(18, v));
    EXPECT_EQ(v, 8u);
    EXPECT_EQ(m.GetKeyAt(p), 18u);

    EXPECT_FALSE(m.RemoveKey(99));
    EXPECT_TRUE(m.RemoveKey(18));  // middle of a chain
    EXPECT_EQ(Walk(m), (std::vector<unsigned long>{0, 35, 1, 2}));

    // Keys wider than 32 bits hash to their low half; equality still tells them apart.
    const unsigned long wide = (1ul << 32) | 1ul;
    // The low 32 bits of wide are 1, so it joins bin 1 next to key 1, and lookups still tell the
    // two apart by comparing whole keys.
    m.SetAt(wide, 5);
    EXPECT_TRUE(m.Lookup(1, v));
    EXPECT_EQ(v, 101u);
    EXPECT_TRUE(m.Lookup(wide, v));
    EXPECT_EQ(v, 5u);
}

TEST(ArxMap, RemovingTheCurrentNodeDuringAWalk) {
    // (elements, keep predicate) - large maps cross the low threshold during the walk.
    struct Case {
        unsigned long count;
        unsigned long stride;  // key multiplier: 17 puts many keys into one bin
        bool (*remove)(unsigned long);
    };
    const Case cases[] = {
        {5, 1, [](unsigned long) { return true; }},
        {38, 17, [](unsigned long) { return true; }},
        {100, 1, [](unsigned long) { return true; }},
        {500, 1, [](unsigned long k) { return k % 2 == 0; }},
        {500, 53, [](unsigned long k) { return k % 3 != 0; }},
        {2000, 1, [](unsigned long k) { return k % 7 != 0; }},
    };
    for (const auto& c : cases) {
        Map m;
        // A stride of 17 with 17 bins puts every key into bin 0, so removals happen inside one
        // long chain. The larger counts grow the table first, then fall below the low threshold as
        // removals proceed.
        for (unsigned long i = 0; i < c.count; ++i) m.SetAt(i * c.stride, i);
        std::multiset<unsigned long> visited;
        std::set<unsigned long> kept;
        ARX::POSITION pos = m.GetStartPosition();
        while (pos) {
            // pos has already moved past the current node when that node is removed, so the
            // removal, and any shrink it triggers, must leave pos valid.
            ARX::POSITION current = pos;
            unsigned long k, v;
            m.GetNextAssoc(pos, k, v);
            visited.insert(k);
            if (c.remove(v)) m.RemoveAtPos(current);
            else kept.insert(k);
        }
        // Each key must be visited exactly once, neither skipped nor repeated by a rehash in the
        // middle of the walk.
        EXPECT_EQ(visited.size(), c.count) << c.count;
        for (unsigned long i = 0; i < c.count; ++i) EXPECT_EQ(visited.count(i * c.stride), 1u) << i;
        const auto rest = Walk(m);
        EXPECT_EQ(std::set<unsigned long>(rest.begin(), rest.end()), kept);
        EXPECT_EQ(m.GetCount(), kept.size());
    }
}

TEST(ArxMap, BlocksAndFreeList) {
    CountingHeap heap;
    Map m;
    EXPECT_EQ(m.GetBlockCount(), 0u);
    ARX::POSITION first = m.SetAt(100, 0);
    ARX::POSITION second = m.SetAt(200, 0);
    // Nodes are handed out from a block in order, so the second node sits exactly one CNode after
    // the first.
    EXPECT_EQ(reinterpret_cast<char*>(second) - reinterpret_cast<char*>(first),
              static_cast<std::ptrdiff_t>(sizeof(Map::CNode)))
        << "a block's first node is handed out first";
    for (unsigned long k = 0; k < 8; ++k) m.SetAt(k, k);
    EXPECT_EQ(m.GetBlockCount(), 1u);
    // Two nodes plus eight more fill the first block with 10. The 11th forces a second block, so
    // heap.allocations counts 2.
    m.SetAt(50, 0);  // the 11th node needs a second block
    EXPECT_EQ(m.GetBlockCount(), 2u);
    EXPECT_EQ(heap.allocations, 2);

    // Steady state: freed nodes are reused, no allocation.
    for (int round = 0; round < 100; ++round) {
        // Removed nodes are reused by the following insertions, so the allocation count stays at 2
        // through all the rounds.
        m.RemoveKey(3);
        m.RemoveKey(4);
        m.SetAt(3, 1);
        m.SetAt(4, 1);
    }
    EXPECT_EQ(heap.allocations, 2);
    EXPECT_EQ(m.GetBlockCount(), 2u);

    // The last removal frees every block; the next insertion takes a fresh one.
    for (unsigned long k : Walk(m)) m.RemoveKey(k);
    EXPECT_TRUE(m.IsEmpty());
    EXPECT_EQ(m.GetBlockCount(), 0u);
    m.SetAt(1, 1);
    EXPECT_EQ(m.GetBlockCount(), 1u);
    // After every block was freed, the insertion allocates a fresh one, the third allocation.
    EXPECT_EQ(heap.allocations, 3);
}

TEST(ArxMap, AllocationFailures) {
    CountingHeap heap;
    Map m;
    // Ten nodes fill the first block exactly, so the next new key needs another block.
    for (unsigned long k = 0; k < 10; ++k) m.SetAt(k, k);
    heap.fail = true;
    EXPECT_ARX_THROW(m.SetAt(10, 10), ARX::ARX_E_OUTOFMEMORY);  // needs a new block
    EXPECT_EQ(m.GetCount(), 10u);
    EXPECT_EQ(m.Lookup(10), nullptr);
    m.SetAt(5, 55);  // replacing needs no memory
    heap.fail = false;
    m.SetAt(10, 10);
    EXPECT_EQ(m.GetCount(), 11u);
}

TEST(ArxMap, RemoveAllAndLifecycle) {
    CountingHeap heap;
    Map m;
    // 60 exceeds 38, so the table grows once, to 53; 60 is below 53's high threshold of 119.
    for (unsigned long k = 0; k < 60; ++k) m.SetAt(k, k);
    EXPECT_EQ(m.GetHashTableSize(), 53u);
    // RemoveAll drops every node, every block and the bin array, but keeps the bin count and
    // leaves auto-rehash unlocked.
    m.RemoveAll();
    EXPECT_TRUE(m.IsEmpty());
    EXPECT_FALSE(m.HasBins());
    EXPECT_EQ(m.GetBlockCount(), 0u);
    EXPECT_EQ(m.GetHashTableSize(), 53u) << "the bin count stays as it was";
    EXPECT_FALSE(m.IsLocked());
    EXPECT_EQ(m.GetStartPosition(), nullptr);
    m.SetAt(7, 7);
    EXPECT_EQ(Walk(m), (std::vector<unsigned long>{7}));
    m.RemoveAll();
    // Clearing a map that is already empty is harmless.
    m.RemoveAll();
    EXPECT_TRUE(m.IsEmpty());
}

TEST(ArxMap, TableControl) {
    Map m;
    // With false, only the bin count and thresholds are set, and the bin array waits for the first
    // insertion; 331 gives 744 high and 82 low.
    EXPECT_TRUE(m.InitHashTable(331, false));
    EXPECT_FALSE(m.HasBins());
    EXPECT_EQ(m.GetHashTableSize(), 331u);
    EXPECT_EQ(m.GetHighRehashThreshold(), 744u);
    EXPECT_EQ(m.GetLowRehashThreshold(), 82u);
    EXPECT_TRUE(m.InitHashTable(23));
    EXPECT_TRUE(m.HasBins());
    EXPECT_EQ(m.GetHashTableSize(), 23u);

    // A table holding elements keeps them when re-initialised.
    for (unsigned long k = 0; k < 20; ++k) m.SetAt(k, k);
    // Re-initialising a table that holds elements redistributes them into the new bins.
    EXPECT_TRUE(m.InitHashTable(41));
    EXPECT_EQ(m.GetHashTableSize(), 41u);
    EXPECT_EQ(m.GetCount(), 20u);
    for (unsigned long k = 0; k < 20; ++k) EXPECT_NE(m.Lookup(k), nullptr) << k;

    m.Rehash(0);  // PickSize(20) = 29
    EXPECT_EQ(m.GetHashTableSize(), 29u);
    EXPECT_EQ(Walk(m).size(), 20u);

    // Auto-rehash locked: no growth.
    m.DisableAutoRehash();
    EXPECT_TRUE(m.IsLocked());
    // With auto-rehash disabled, 200 elements stay in 29 bins, although 29 x 2.25 = 65 would
    // otherwise trigger growth.
    for (unsigned long k = 20; k < 200; ++k) m.SetAt(k, k);
    EXPECT_EQ(m.GetHashTableSize(), 29u);
    m.EnableAutoRehash();
    EXPECT_FALSE(m.IsLocked());

    // New factors with an immediate rehash.
    m.SetOptimalLoad(2.0f, 0.5f, 4.0f, true);
    // The third factor sets the high threshold, so it becomes 103 x 4 = 412.
    EXPECT_EQ(m.GetHashTableSize(), 103u) << "200 / 2 = 100, next prime 103";
    EXPECT_EQ(m.GetHighRehashThreshold(), 412u);
    EXPECT_EQ(m.GetCount(), 200u);
    m.SetOptimalLoad(2.0f, 0.5f, 4.0f, true);  // inside the thresholds: no change
    EXPECT_EQ(m.GetHashTableSize(), 103u);
}

namespace {
// A record with a pointer it does not own, stored by value.
struct Attribute {
    // pValue is stored as a plain pointer; the map copies the record without touching what the
    // pointer refers to.
    unsigned long type;
    void* pValue;
    unsigned long ulValueLen;
};
}  // namespace

TEST(ArxMap, RecordValuesAreCopiedNotTheirTargets) {
    ARX::CArxMap<unsigned long, Attribute> attrs;
    char label[] = "label";
    attrs.SetAt(3, Attribute{3, label, 5});
    Attribute out{};
    ASSERT_TRUE(attrs.Lookup(3, out));
    // The looked-up copy points at the same label array, so only the pointer was stored.
    EXPECT_EQ(out.pValue, label);
    EXPECT_EQ(out.ulValueLen, 5u);
}

// ---------------------------------------------------------------- reference counting

namespace {

// Counts live Node objects; each test resets it so that leaks or early deletions show up.
int g_alive = 0;

class Node : public ARX::ISmartObject {
public:
    Node() { ++g_alive; }
    ~Node() override { --g_alive; }
    int payload = 0;
};
using Obj = ARX::CSmartObject<Node>;

// An object whose AddRef can be made to fail.
class Stubborn : public ARX::ISmartObject {
public:
    // When refuse is set, AddRef throws instead of counting, standing in for a reference that
    // fails with out-of-memory.
    std::int32_t AddRef() override {
        if (refuse) throw ARX::CArxException(ARX::ARX_E_OUTOFMEMORY);
        return ++refs;
    }
    // Release only decrements and never deletes, so these objects can live on the stack.
    std::int32_t Release() override { return --refs; }
    bool refuse = false;
    std::int32_t refs = 0;
};

}  // namespace

TEST(ArxSmart, CountsAndSelfAssignment) {
    g_alive = 0;
    {
        ARX::CSmartPtr<Node> p;
        EXPECT_EQ(p.Get(), nullptr);
        // CreateInstance returns 0 on success and hands back an object with one reference, held by
        // p.
        ASSERT_EQ(Obj::CreateInstance(&p), 0);
        auto* obj = static_cast<Obj*>(p.Get());
        EXPECT_EQ(obj->m_nRef, 1);
        EXPECT_EQ(g_alive, 1);

        ARX::CSmartPtr<Node>& alias = p;
        // Assigning p to itself, as a smart pointer or as its own raw pointer, must keep the count
        // at 1 and must not delete the object.
        p = alias;  // self-assignment
        EXPECT_EQ(obj->m_nRef, 1);
        p = p.Get();
        EXPECT_EQ(obj->m_nRef, 1);
        EXPECT_EQ(g_alive, 1);

        ARX::CSmartPtr<Node> q = p;
        EXPECT_EQ(obj->m_nRef, 2);
        ARX::CSmartPtr<Node> r;
        ASSERT_EQ(Obj::CreateInstance(&r), 0);
        EXPECT_EQ(g_alive, 2);
        q = r;  // old object loses a reference, new one gains one
        EXPECT_EQ(obj->m_nRef, 1);
        EXPECT_EQ(static_cast<Obj*>(r.Get())->m_nRef, 2);
        // Dropping r's reference leaves r's object alive, because q still holds it.
        r = nullptr;
        EXPECT_EQ(g_alive, 2);
        q.Release();
        EXPECT_EQ(g_alive, 1) << "the last reference deletes the object";
        EXPECT_EQ(q.Get(), nullptr);

        // AddRef and Release return the new count.
        EXPECT_EQ(p->AddRef(), 2);
        EXPECT_EQ(p->Release(), 1);
        p->payload = 4;
        EXPECT_EQ((*p).payload, 4);
    }
    EXPECT_EQ(g_alive, 0);

    Node* raw = nullptr;
    // An object handed out as a raw pointer carries one reference, which the caller must release.
    ASSERT_EQ(Obj::CreateInstance(&raw), 0);
    EXPECT_EQ(raw->Release(), 0) << "Release returning 0: the object is gone";
    EXPECT_EQ(g_alive, 0);
    // A null destination makes CreateInstance return 1.
    EXPECT_EQ(Obj::CreateInstance(nullptr), 1);
}

TEST(ArxSmart, CountsAcrossThreads) {
    g_alive = 0;
    ARX::CSmartPtr<Node> p;
    ASSERT_EQ(Obj::CreateInstance(&p), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&p] {
            // Each copy adds and drops one reference; with four threads racing, the count returns
            // to 1 only if the updates are atomic.
            for (int i = 0; i < 5000; ++i) ARX::CSmartPtr<Node> copy = p;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(static_cast<Obj*>(p.Get())->m_nRef, 1);
    p.Release();
    EXPECT_EQ(g_alive, 0);
}

TEST(ArxSmart, MapHoldsOneReferencePerEntry) {
    g_alive = 0;
    {
        ARX::CMapToSmartPtr<unsigned long, Node> objects(17);
        ARX::CSmartPtr<Node> a, b;
        ASSERT_EQ(Obj::CreateInstance(&a), 0);
        ASSERT_EQ(Obj::CreateInstance(&b), 0);
        auto refs = [](const ARX::CSmartPtr<Node>& p) { return static_cast<Obj*>(p.Get())->m_nRef; };

        objects.SetAt(1, a);
        // Both forms of SetAt, with a smart pointer and with a raw pointer, take a reference for
        // the map.
        objects.SetAt(2, b.Get());
        EXPECT_EQ(refs(a), 2);
        EXPECT_EQ(refs(b), 2);

        Node* found = nullptr;
        ASSERT_TRUE(objects.Lookup(1, found));
        EXPECT_EQ(found, a.Get());
        EXPECT_EQ(refs(a), 2) << "lookup takes no reference";
        EXPECT_FALSE(objects.Lookup(3, found));

        objects.SetAt(1, b);  // replacing releases the old object
        EXPECT_EQ(refs(a), 1);
        EXPECT_EQ(refs(b), 3);

        ARX::POSITION pos = objects.GetStartPosition();
        unsigned long key;
        Node* value;
        // Only key 1 is in the map, so the first position yields it with its current object, b.
        objects.GetNextAssoc(pos, key, value);
        EXPECT_EQ(key, 1u);
        EXPECT_EQ(value, b.Get());

        EXPECT_TRUE(objects.RemoveKey(1));
        EXPECT_EQ(refs(b), 2);

        // The map keeps the object alive on its own.
        b.Release();
        EXPECT_EQ(g_alive, 2);
        objects.RemoveAll();
        EXPECT_EQ(g_alive, 1);

        objects.SetAt(5, a);
        EXPECT_EQ(refs(a), 2);
    }
    EXPECT_EQ(g_alive, 0) << "the map's destruction releases what it holds";
}

TEST(ArxSmart, FailedReferenceRemovesTheFreshNode) {
    Stubborn s;
    Stubborn other;
    ARX::CMapToSmartPtr<unsigned long, Stubborn> objects(17);
    // The map's entry takes one reference.
    objects.SetAt(1, &s);
    EXPECT_EQ(s.refs, 1);
    other.refuse = true;
    // AddRef throws for the new key 2; the node made for it is taken out again, so the count stays
    // 1.
    EXPECT_ARX_THROW(objects.SetAt(2, &other), ARX::ARX_E_OUTOFMEMORY);
    EXPECT_EQ(objects.GetCount(), 1u);
    EXPECT_EQ(objects.Lookup(2), nullptr);
    // For an existing key, the failed AddRef leaves the old object in place.
    EXPECT_ARX_THROW(objects.SetAt(1, &other), ARX::ARX_E_OUTOFMEMORY);
    Stubborn* found = nullptr;
    ASSERT_TRUE(objects.Lookup(1, found));
    EXPECT_EQ(found, &s) << "an existing entry keeps its object";
    objects.RemoveAll();
    // RemoveAll released the one reference that the map held.
    EXPECT_EQ(s.refs, 0);
}
