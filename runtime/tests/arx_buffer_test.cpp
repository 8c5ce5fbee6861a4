// Errors, copy-on-write buffers, strings, the process-wide lock and the small helpers.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "arx/arx.h"
#include "arx_test_util.h"

using ARX::CByteBuffer;
using ARX::CStringA;

namespace {

// Element i holds i + 1, so any slice is easy to recognise; tests compare buffers against prefixes
// and offsets of this array.
const unsigned char kBytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

// Released at unload, after or before the runtime's own objects: either order must work.
CByteBuffer g_bufferReleasedAtExit(kBytes, 3);
// Both globals are constructed during static initialisation, before any test runs, and their
// destructors run at process exit.
ARX::CStringA g_stringReleasedAtExit("released at exit");

// Copies exactly GetLength elements into a vector, leaving out the terminating element, so buffers
// can be compared by value.
std::vector<unsigned char> Content(const CByteBuffer& b) {
    return {b.GetCBuffer(), b.GetCBuffer() + b.GetLength()};
}

// Formats through FormatV, so that a null format can be passed.
void FormatVia(CStringA& s, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // va_end must run on every path, so an exception from FormatV is caught, the list is ended and
    // the same exception is rethrown.
    try {
        s.FormatV(fmt, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
}

}  // namespace

TEST(ArxBuffer, ProcessWideBuffersLiveAcrossTheProgram) {
    // The globals were built at static initialisation, so they already hold their content when the
    // first test runs.
    EXPECT_EQ(g_bufferReleasedAtExit.GetLength(), 3);
    EXPECT_EQ(g_stringReleasedAtExit, "released at exit");
    g_bufferReleasedAtExit.Append(kBytes, 2);  // a block of its own, freed at exit
}

TEST(ArxError, ExceptionCarriesCode) {
    try {
        ARX::ArxThrow(ARX::ARX_E_INVALIDARG);
        FAIL() << "no exception";
    } catch (const ARX::CArxException& e) {
        // Converting the exception to long yields the code that was passed to ArxThrow.
        EXPECT_EQ(static_cast<long>(e), 0x80070057L);
    }
}

TEST(ArxError, HResultFromError) {
    struct Case {
        long in;
        long out;
    };
    // Zero and negative inputs come back unchanged; a positive error keeps its low bits and gains
    // the top bit of the 32-bit code, so 12 becomes 0x8000000C and 0x7FFFFFFF becomes 0xFFFFFFFF.
    const Case cases[] = {
        {0, 0}, {2, 0x80000002L}, {12, 0x8000000CL}, {-1, -1}, {-5, -5}, {0x7FFFFFFF, 0xFFFFFFFFL}};
    for (const auto& c : cases) EXPECT_EQ(ARX::API::HResultFromError(c.in), c.out) << c.in;
    // With a 64-bit long, the code 0x80000001 is a positive value and does not wrap to a negative
    // one.
    EXPECT_GT(ARX::API::HResultFromError(1), 0) << "a positive error gives a positive 64-bit code";
}

TEST(ArxBuffer, CapacityArithmetic) {
    // (initial length, room asked for, capacity expected after the request)
    struct Case {
        int initial;
        int room;
        int capacityBefore;
        int capacityAfter;
    };
    // The cases follow one rule. A request that fits leaves the capacity alone. Otherwise a
    // capacity below 1024 doubles and a larger one grows by 1024, and the request itself is used
    // if that is still too small. The result is then raised so that capacity plus one terminator
    // is a multiple of 8. For example, 7 doubled is 14 < 100, so 100 is used, and 101 is raised to
    // 104, giving 103.
    const Case cases[] = {
        {5, 5, 7, 7},            // fits: nothing changes
        {5, 8, 7, 15},           // 7 doubled is 14, aligned to 15
        {1, 100, 7, 100 + 3},    // doubling is not enough: exactly n, aligned (103)
        {2047, 2048, 2047, 3071},  // above 1024: grow by 1024
        {1024, 1025, 1031, 1031},  // capacity 1031 already holds 1025
        {1016, 1100, 1023, 2047},  // 1023 doubled is 2046, aligned to 2047
        {0, 0, 0, 7},            // empty buffer: first block
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> src(static_cast<std::size_t>(c.initial), 0xAB);
        CByteBuffer b;
        // An empty source is not copied in, so that case starts from the shared nil block with
        // capacity 0.
        if (c.initial) b.SetCBuffer(src.data(), c.initial);
        EXPECT_EQ(b.GetAllocLength(), c.capacityBefore) << c.initial;
        // GetBuffer(room) only reserves space; length, content and terminator must come through
        // unchanged, as the following checks confirm.
        b.GetBuffer(c.room);
        EXPECT_EQ(b.GetAllocLength(), c.capacityAfter) << c.initial << "->" << c.room;
        EXPECT_EQ(b.GetLength(), c.initial);
        EXPECT_EQ(Content(b), src);
        EXPECT_EQ(b.GetCBuffer()[b.GetLength()], 0) << "terminator kept";
    }
}

TEST(ArxBuffer, BlockLayout) {
    // CapacityFor rounds so that capacity plus the terminator fills a multiple of 8 bytes: 5 and 7
    // give 7, and 8 gives 15.
    EXPECT_EQ(ARX::CArxBufferMgr::CapacityFor(5), 7);
    EXPECT_EQ(ARX::CArxBufferMgr::CapacityFor(7), 7);
    EXPECT_EQ(ARX::CArxBufferMgr::CapacityFor(8), 15);
    CByteBuffer b(kBytes, 5);
    // The CBufferData header sits directly in front of the elements, so stepping one header back
    // from the data pointer reaches it.
    const auto* header = reinterpret_cast<const ARX::CBufferData*>(b.GetCBuffer()) - 1;
    EXPECT_EQ(header->nDataLength, 5);
    EXPECT_EQ(header->nAllocLength, 7);
    EXPECT_EQ(header->nRefs, 1);
    EXPECT_EQ(header->pBufferMgr, ARX::_arxBufferManager);
    // The heap block must hold at least 24 bytes plus 8, the 8 being capacity 7 with its
    // terminator.
    EXPECT_GE(ARX::g_heapmgr.GetSize(const_cast<ARX::CBufferData*>(header)), 24u + 8u);
}

TEST(ArxBuffer, EmptyBuffersShareTheNilBlock) {
    CByteBuffer a, b;
    ARX::CBufferT<char> c;
    // Default-constructed byte buffers point at this one nil block instead of allocating.
    const auto* nil = ARX::g_bufmgr.GetNilBuffer();
    EXPECT_EQ(reinterpret_cast<const ARX::CBufferData*>(a.GetCBuffer()) - 1, nil);
    EXPECT_EQ(a.GetCBuffer(), b.GetCBuffer());
    EXPECT_EQ(c.GetCBuffer()[0], '\0');
    EXPECT_EQ(nil->nRefs, 2);
    EXPECT_EQ(a.GetAllocLength(), 0);
    // SetLength(0) on the nil block must not write a terminator or change its count, because the
    // block is shared by every empty buffer.
    a.SetLength(0);  // allowed, and the nil block stays untouched
    EXPECT_EQ(nil->nRefs, 2);
    b.SetCBuffer(kBytes, 3);
    // Empty gives up b's own block and points b back at the nil block, so its data pointer matches
    // a's again.
    b.Empty();
    EXPECT_EQ(b.GetCBuffer(), a.GetCBuffer());
}

TEST(ArxBuffer, ConstructionChecksArguments) {
    // A null pointer is rejected when a positive length asks for data, and a negative length is
    // rejected too; null with length 0 builds an empty buffer.
    EXPECT_ARX_THROW(CByteBuffer(nullptr, 3), ARX::ARX_E_INVALIDARG);
    EXPECT_ARX_THROW(CByteBuffer(kBytes, -1), ARX::ARX_E_INVALIDARG);
    CByteBuffer none(nullptr, 0);
    EXPECT_TRUE(none.IsEmpty());
    CByteBuffer b(kBytes, 5);
    EXPECT_EQ(Content(b), std::vector<unsigned char>(kBytes, kBytes + 5));
    EXPECT_ARX_THROW(b.SetCBuffer(nullptr, 2), ARX::ARX_E_INVALIDARG);
    EXPECT_ARX_THROW(b.Append(nullptr, 2), ARX::ARX_E_INVALIDARG);
    EXPECT_ARX_THROW(b.GetBuffer(-1), ARX::ARX_E_INVALIDARG);
    EXPECT_EQ(Content(b), std::vector<unsigned char>(kBytes, kBytes + 5)) << "failed calls change nothing";
}

TEST(ArxBuffer, SetLengthOutsideCapacityThrows) {
    CByteBuffer b(kBytes, 5);
    // The allowed range is 0 to the capacity, which is 7 for length 5, so 8 and -1 both throw and
    // leave the length at 5.
    EXPECT_ARX_THROW(b.SetLength(8), ARX::ARX_E_INVALIDARG);
    EXPECT_ARX_THROW(b.SetLength(-1), ARX::ARX_E_INVALIDARG);
    EXPECT_EQ(b.GetLength(), 5);
    b.SetLength(7);  // up to the capacity is fine
    EXPECT_EQ(b.GetLength(), 7);
    b.SetLength(2);
    EXPECT_EQ(b.GetLength(), 2);
    EXPECT_EQ(b.GetCBuffer()[2], 0) << "element n is zeroed";
    CByteBuffer empty;
    // An empty buffer has capacity 0, so any positive length is out of range.
    EXPECT_ARX_THROW(empty.SetLength(1), ARX::ARX_E_INVALIDARG);
}

TEST(ArxBuffer, CopyOnWriteIsolation) {
    CByteBuffer src(kBytes, 10);
    CByteBuffer copy;
    copy = src;
    EXPECT_EQ(copy.GetCBuffer(), src.GetCBuffer()) << "assignment shares the block";
    const auto* header = reinterpret_cast<const ARX::CBufferData*>(src.GetCBuffer()) - 1;
    // Assignment only adds a reference, so the shared header now counts two owners.
    EXPECT_EQ(header->nRefs, 2);

    // Every way of writing into the copy leaves the source alone.
    using Write = void (*)(CByteBuffer&);
    const Write writes[] = {
        [](CByteBuffer& b) { b.GetBuffer()[0] = 0xEE; },
        [](CByteBuffer& b) { b.GetBuffer(40)[1] = 0xEE; },
        [](CByteBuffer& b) { b.SetLength(3); },
        [](CByteBuffer& b) { b.Append(kBytes, 4); },
        [](CByteBuffer& b) { b.SetCBuffer(kBytes + 2, 2); },
        [](CByteBuffer& b) { b.Empty(); },
        [](CByteBuffer& b) { b.GetBufferSetLength(2)[0] = 0xEE; },
        [](CByteBuffer& b) { b.LockBuffer()[0] = 0xEE; },
    };
    for (const auto& w : writes) {
        // Each pass starts from a fresh copy that shares src's block, so every writer must detach
        // the copy before it modifies anything.
        CByteBuffer c(src);
        w(c);
        EXPECT_EQ(Content(src), std::vector<unsigned char>(kBytes, kBytes + 10));
        EXPECT_EQ(src.GetLength(), 10);
    }
    // The first write through copy gives it a private block, which leaves src's header back at one
    // reference.
    copy.GetBuffer()[0] = 0x55;
    EXPECT_EQ(src.GetCBuffer()[0], 1);
    EXPECT_EQ(copy.GetCBuffer()[0], 0x55);
    EXPECT_EQ(header->nRefs, 1);
}

TEST(ArxBuffer, SelfAppendAndInnerSources) {
    CByteBuffer b(kBytes, 5);
    // The source points into b's own block, which the append may move; the result must still be
    // the five bytes twice.
    b.Append(b.GetCBuffer(), b.GetLength());
    EXPECT_EQ(Content(b), (std::vector<unsigned char>{1, 2, 3, 4, 5, 1, 2, 3, 4, 5}));
    // Appending the buffer to itself doubles 10 to 20; with a period of 5, index 15 holds 1 and
    // index 19 holds 5.
    b.Append(b);
    EXPECT_EQ(b.GetLength(), 20);
    EXPECT_EQ(Content(b)[15], 1);
    EXPECT_EQ(Content(b)[19], 5);

    // Growing across the 1024 boundary with its own content, many times.
    CByteBuffer big(kBytes, 20);
    while (big.GetLength() < 5000) big.Append(big.GetCBuffer(), big.GetLength());
    // Lengths go 20, 40, ... 5120, so growth passes from doubling to steps of 1024 while every
    // source lies inside the block being grown.
    for (int i = 0; i < big.GetLength(); ++i) ASSERT_EQ(big.GetCBuffer()[i], kBytes[i % 20]) << i;

    // Source inside a shared block.
    CByteBuffer s(kBytes, 8);
    CByteBuffer t = s;
    // t still shares s's block, so the append must detach t while reading bytes 6 and 7 from the
    // block that s keeps.
    t.Append(s.GetCBuffer() + 6, 2);
    EXPECT_EQ(Content(t), (std::vector<unsigned char>{1, 2, 3, 4, 5, 6, 7, 8, 7, 8}));
    EXPECT_EQ(s.GetLength(), 8);

    // SetCBuffer from the middle of its own content.
    CByteBuffer m(kBytes, 10);
    // The source overlaps the destination: offsets 4 to 6 (values 5, 6, 7) move to the front.
    m.SetCBuffer(m.GetCBuffer() + 4, 3);
    EXPECT_EQ(Content(m), (std::vector<unsigned char>{5, 6, 7}));
    // A length of 0 empties the buffer even with a non-null source.
    m.SetCBuffer(m.GetCBuffer(), 0);
    EXPECT_TRUE(m.IsEmpty());
}

TEST(ArxBuffer, ZeroFillFlag) {
    CByteBuffer b(kBytes, 3);
    unsigned char* p = b.GetBuffer(3);
    // Everything past the three elements, up to the capacity, is set to 0xCC so that the zero-fill
    // below can be seen.
    std::memset(p + 3, 0xCC, static_cast<std::size_t>(b.GetAllocLength() - 3));
    // With ARXBUF_ZEROFILL, every element from the current length through the capacity, the
    // terminator slot included, becomes 0, while the first three are kept.
    p = b.GetBuffer(3, ARX::ARXBUF_ZEROFILL);
    for (int i = 3; i <= b.GetAllocLength(); ++i) EXPECT_EQ(p[i], 0) << i;
    EXPECT_EQ(p[0], 1);

    std::memset(p + 3, 0xCC, 4);
    // The flag zeroes the elements between the old length 3 and the new length 6 that were
    // overwritten with 0xCC.
    b.ReleaseBufferSetLength(6, ARX::ARXBUF_ZEROFILL);
    EXPECT_EQ(Content(b), (std::vector<unsigned char>{1, 2, 3, 0, 0, 0}));
    std::memset(b.GetBuffer() + 6, 0xCC, 1);
    b.ReleaseBufferSetLength(7);
    EXPECT_EQ(b.GetCBuffer()[6], 0xCC) << "without the flag the elements stay as written";
}

TEST(ArxBuffer, LockedBlocksAreNeverShared) {
    CByteBuffer locked(kBytes, 6);
    unsigned char* p = locked.LockBuffer();
    EXPECT_TRUE(locked.IsLocked());

    CByteBuffer other(kBytes + 10, 4);
    CByteBuffer fromLocked(locked);  // copy of a locked block is a copy of the content
    EXPECT_NE(fromLocked.GetCBuffer(), locked.GetCBuffer());
    // Assigning from a locked buffer into an unlocked one also copies the content instead of
    // sharing the block.
    other = locked;
    EXPECT_NE(other.GetCBuffer(), locked.GetCBuffer());
    EXPECT_EQ(Content(other), Content(locked));

    locked = other;  // this buffer is locked: content copied, block kept
    EXPECT_EQ(locked.GetCBuffer(), p);
    EXPECT_TRUE(locked.IsLocked());

    locked.Empty();  // a locked block only gets length 0
    EXPECT_EQ(locked.GetCBuffer(), p);
    EXPECT_EQ(locked.GetLength(), 0);

    locked.UnlockBuffer();
    EXPECT_FALSE(locked.IsLocked());
    other = locked;
    EXPECT_EQ(other.GetCBuffer(), locked.GetCBuffer()) << "unlocked: shared again";
}

TEST(ArxBuffer, ForeignManagerCopiesContent) {
    ARX::CArxBufferMgr mgr(&ARX::g_heapmgr);
    ARX::CSimpleBufferT<unsigned char> mine(kBytes, 4, &mgr);
    CByteBuffer global(kBytes + 4, 2);
    // The source block belongs to another manager, so assignment copies its content into a block
    // from the global manager instead of sharing.
    global = mine;
    EXPECT_NE(global.GetCBuffer(), mine.GetCBuffer());
    EXPECT_EQ(global.GetManager(), ARX::_arxBufferManager);
    EXPECT_EQ(Content(global), (std::vector<unsigned char>{1, 2, 3, 4}));
}

// A heap that can be told to fail.
class SwitchHeap : public ARX::IArxMemMgr {
public:
    // While fail is set, Allocate and Reallocate return null; Free keeps working so blocks can
    // still be released.
    bool fail = false;
    void* Allocate(std::size_t n) override { return fail ? nullptr : std::malloc(n); }
    void Free(void* p) override { std::free(p); }
    void* Reallocate(void* p, std::size_t n) override { return fail ? nullptr : std::realloc(p, n); }
    std::size_t GetSize(void*) override { return 0; }
};

TEST(ArxBuffer, FailedAllocationLeavesBufferIntact) {
    SwitchHeap heap;
    ARX::CArxBufferMgr mgr(&heap);
    ARX::CSimpleBufferT<unsigned char> b(kBytes, 5, &mgr);
    heap.fail = true;
    EXPECT_ARX_THROW(b.GetBuffer(100), ARX::ARX_E_OUTOFMEMORY);             // grow in place
    EXPECT_ARX_THROW(b.Append(kBytes, 10), ARX::ARX_E_OUTOFMEMORY);
    // Sharing needs no allocation, so this copy succeeds even while the heap fails.
    ARX::CSimpleBufferT<unsigned char> shared(b);
    // Writing into a shared block needs a private copy, which the failing heap cannot provide.
    EXPECT_ARX_THROW(shared.GetBuffer(), ARX::ARX_E_OUTOFMEMORY);           // copy of a shared block
    EXPECT_ARX_THROW((ARX::CSimpleBufferT<unsigned char>(kBytes, 3, &mgr)), ARX::ARX_E_OUTOFMEMORY);
    EXPECT_EQ(std::vector<unsigned char>(b.GetCBuffer(), b.GetCBuffer() + b.GetLength()),
              std::vector<unsigned char>(kBytes, kBytes + 5));
    EXPECT_EQ(shared.GetCBuffer(), b.GetCBuffer());
    // The capacity is still 7, as for length 5, so none of the failed growths took effect.
    EXPECT_EQ(b.GetAllocLength(), 7);
    heap.fail = false;
    // Once allocation works again the same append succeeds: 5 + 10 = 15.
    b.Append(kBytes, 10);
    EXPECT_EQ(b.GetLength(), 15);

    // Lengths beyond the 32-bit range are refused before any allocation.
    CByteBuffer g(kBytes, 5);
    // 5 + 0x7FFFFFFD = 0x80000002 exceeds the largest int, so the request is refused with the
    // out-of-memory code.
    EXPECT_ARX_THROW(g.Append(kBytes, 0x7FFFFFFF - 2), ARX::ARX_E_OUTOFMEMORY);
    EXPECT_EQ(Content(g), std::vector<unsigned char>(kBytes, kBytes + 5));
}

TEST(ArxBuffer, RecordElements) {
    ARX::CBufferT<ARX::TLVITEM> items;
    for (std::uint32_t i = 0; i < 3000; ++i) {
        // Element i stores length i * 2, so element 2999 holds 5998; 3000 single appends push the
        // array past the 1024 growth step.
        ARX::TLVITEM it{i, i * 2, nullptr};
        items.Append(&it, 1);
    }
    ASSERT_EQ(items.GetLength(), 3000);
    EXPECT_EQ(items[2999].length, 5998u);
    EXPECT_EQ(items.GetCBuffer()[3000].tag, 0u) << "terminating element zeroed";
}

TEST(ArxString, SetAppendAndRelease) {
    CStringA s("abc");
    EXPECT_EQ(s.GetLength(), 3);
    EXPECT_STREQ(s, "abc");
    s += "def";
    s += 'g';
    EXPECT_EQ(s, "abcdefg");
    // The source lies inside s itself: three characters from offset 2 of abcdefg give cde.
    s.SetString(s.GetString() + 2, 3);
    EXPECT_EQ(s, "cde");
    // A null string empties s rather than throwing.
    s.SetString(nullptr);
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_STREQ(s, "");

    char* p = s.GetBuffer(10);
    std::strcpy(p, "hello");
    // The length is set explicitly to 5, matching what strcpy wrote.
    s.ReleaseBufferSetLength(5);
    EXPECT_EQ(s, "hello");
    p = s.GetBuffer(10);
    std::strcpy(p, "hi");
    // Without a length, ReleaseBuffer measures up to the first terminator, so hi gives length 2
    // even though there is room for 10.
    s.ReleaseBuffer();
    EXPECT_EQ(s, "hi");
    EXPECT_EQ(s.GetLength(), 2);

    CStringA t = s;
    // t shares s's block until this append, which detaches t and leaves s unchanged.
    t += "!";
    EXPECT_EQ(s, "hi");
    EXPECT_EQ(t, "hi!");
    // Index 2 equals the length of hi, so it is out of range.
    EXPECT_ARX_THROW(s.GetAt(2), ARX::ARX_E_INVALIDARG);
}

TEST(ArxString, Format) {
    CStringA s;
    // %04X writes 0xBEEF as four hex digits, giving the 9 characters x-42-BEEF.
    s.Format("%s-%d-%04X", "x", 42, 0xBEEFu);
    EXPECT_EQ(s, "x-42-BEEF");
    EXPECT_EQ(s.GetLength(), 9);
    EXPECT_GE(s.GetAllocLength(), 1024) << "room for 1024 characters is reserved";

    // Arguments that point into the string itself.
    s.Format("[%s|%s]", s.GetString(), s.GetString());
    EXPECT_EQ(s, "[x-42-BEEF|x-42-BEEF]");

    // Longer than 1024 characters: sized to the text.
    const std::string longText(3000, 'q');
    // 3000 characters plus one digit exceed the 1024 reserved, so the string is sized to 3001.
    s.Format("%s%d", longText.c_str(), 7);
    EXPECT_EQ(s.GetLength(), 3001);
    EXPECT_EQ(std::string(s.GetString()), longText + "7");

    s.Format("%s", "");
    EXPECT_TRUE(s.IsEmpty());

    // The null format reaches FormatV, which rejects it; s stays empty from the line before, so
    // AppendFormat below starts from an empty string.
    EXPECT_ARX_THROW(FormatVia(s, nullptr), ARX::ARX_E_INVALIDARG);

    s.AppendFormat("%d/%d", 1, 2);
    EXPECT_EQ(s, "1/2");
}

TEST(ArxHelpers, WrappersAndByteOrder) {
    EXPECT_EQ(ARX::API::SafeStringLength(nullptr), 0);
    EXPECT_EQ(ARX::API::SafeStringLength("abcd"), 4);
    // ArxAlignUp rounds up to a multiple of the alignment; values already aligned, and 0, stay as
    // they are.
    EXPECT_EQ(ARX::ArxAlignUp(9, 8), 16u);
    EXPECT_EQ(ARX::ArxAlignUp(16, 8), 16u);
    EXPECT_EQ(ARX::ArxAlignUp(0, 8), 0u);
    EXPECT_TRUE(ARX::Helper::IsLittleEndian());

    unsigned char out[4];
    // Little-endian order puts the lowest byte 0x44 first and the highest byte 0x11 last.
    ARX::Helper::LittleEndian::UInt32ToBytes(0x11223344u, out);
    EXPECT_EQ(out[0], 0x44);
    EXPECT_EQ(out[3], 0x11);
    EXPECT_EQ(ARX::Helper::LittleEndian::UInt32FromBytes(out), 0x11223344u);
    const unsigned char high[4] = {0xFF, 0xFE, 0xFD, 0xFC};
    // Bytes with the top bit set combine without sign extension, so FF FE FD FC reads as
    // 0xFCFDFEFF.
    EXPECT_EQ(ARX::Helper::LittleEndian::UInt32FromBytes(high), 0xFCFDFEFFu);
}

TEST(ArxLock, SafeCountersUnderContention) {
    std::int32_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&counter] {
            // Each iteration adds one in net, so four threads of 20000 iterations end at 80000
            // only if no update is lost.
            for (int i = 0; i < 20000; ++i) {
                ARX::API::SafeIncrement(&counter);
                ARX::API::SafeIncrement(&counter);
                ARX::API::SafeDecrement(&counter);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(counter, 80000);
    // Both calls return the counter's new value.
    EXPECT_EQ(ARX::API::SafeIncrement(&counter), 80001);
    EXPECT_EQ(ARX::API::SafeDecrement(&counter), 80000);

    ARX::CCriticalSection cs;
    {
        // The scoped lock enters on construction and leaves when the block ends, so the explicit
        // Enter and Leave below can take the section again.
        ARX::CCriticalSectionLock lock(cs);
    }
    cs.Enter();
    cs.Leave();
}
