// The on-key object store against a real virtual key service.
#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <cstring>
#include <numeric>
#include <vector>

#include "device/kavra_socket.h"
#include "kavra/secrets.h"
#include "kavra/test/bytes.h"
#include "kavra/test/keysim_fixture.h"
#include "kavra/token_api.h"
#include "store/object_store.h"

namespace {

using kavra::test::KeyOptions;
using kavra::test::KeySim;
using kavra::test::Bytes;

// Kinds double as mask bits, so a mask of 3 selects both the private and the public area.
constexpr uint32_t kPrivate = 1;
constexpr uint32_t kPublic = 2;

// Byte i is i * 31 + seed modulo 256, so seed 7 gives 7, 38, 69 and so on; different seeds give
// different contents of the same length, which lets a read-back tell objects apart.
Bytes Pattern(uint32_t length, uint32_t seed) {
    Bytes b(length);
    for (uint32_t i = 0; i < length; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed);
    return b;
}

// 12288 + 12288 + 4096 = 28672 stays within the bound, so the store uses 128-byte records, each
// one link byte and 127 data bytes; the default options give 256-byte records with 255 data bytes.
KeyOptions SmallRecords() {  // public + private + 4096 <= 32768: 128-byte records
    KeyOptions o;
    o.publicMemory = 12288;
    o.privateMemory = 12288;
    return o;
}

class ObjectStore : public ::testing::Test {
protected:
    void Insert(const KeyOptions& options = {}) {
        file_ = sim_.createKey(options);
        slot_ = sim_.insert(file_);
    }

    // Returns the id the store chose, or 0 when creation failed and id was never set; expect lets
    // a case demand a specific error code.
    uint32_t Create(uint32_t kind, const Bytes& data, uint32_t keyBits = 0, KAVRA_RV expect = 0) {
        uint32_t id = 0;
        EXPECT_EQ(KavraT_CreateObject(slot_, kind, &id, data.data(), static_cast<uint32_t>(data.size()), keyBits),
                  expect);
        return id;
    }

    // Asks for the length with a null buffer first, then reads into a buffer 16 bytes longer
    // filled with 0xEE, so the check on out[length] catches any write past the reported length.
    Bytes Read(uint32_t id, uint32_t mask = 3) {
        uint32_t length = 0;
        EXPECT_EQ(KavraT_ReadObject(slot_, mask, id, nullptr, &length), 0u);
        Bytes out(length + 16, 0xEE);
        EXPECT_EQ(KavraT_ReadObject(slot_, mask, id, out.data(), &length), 0u);
        EXPECT_EQ(out[length], 0xEE) << "written beyond the object";
        out.resize(length);
        return out;
    }

    // Mask 0 with the header id returns the raw directory: 44 fixed bytes followed by 46 four-byte
    // entries, 44 + 46 * 4 = 228.
    _STOKEN_OBJECTS_HEADER Header() {
        _STOKEN_OBJECTS_HEADER header{};
        uint32_t length = 0;
        EXPECT_EQ(KavraT_ReadObject(slot_, 0, KAVRA_OBJECT_HEADER_ID, reinterpret_cast<uint8_t*>(&header), &length),
                  0u);
        EXPECT_EQ(length, 228u);
        return header;
    }

    // Counts set bits across the whole bitmap, so public and private blocks are summed together.
    static size_t UsedBlocks(const _STOKEN_OBJECTS_HEADER& h) {
        size_t n = 0;
        for (uint8_t b : h.bitmap) n += std::bitset<8>(b).count();
        return n;
    }

    std::vector<uint32_t> List(uint32_t mask) {
        uint32_t ids[KAVRA_MAX_OBJECTS];
        uint32_t count = 0;
        EXPECT_EQ(KavraT_GetObjectList(slot_, mask, ids, &count), 0u);
        return {ids, ids + count};
    }

    KeySim sim_;
    std::string file_;
    uint32_t slot_ = 0;
};

struct SizeCase {
    bool smallRecords;
    uint32_t length;
    size_t blocks;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << (c.smallRecords ? "128-byte records, " : "256-byte records, ") << c.length << " bytes";
}

class ObjectSizes : public ObjectStore, public ::testing::WithParamInterface<SizeCase> {};

// The low two layout bits give the record size (0 for 128 bytes, 1 for 256), and the block count
// is the length divided by the data bytes per block, rounded up.
TEST_P(ObjectSizes, BlocksAndRoundTrip) {
    const SizeCase& c = GetParam();
    Insert(c.smallRecords ? SmallRecords() : KeyOptions{});
    const Bytes data = Pattern(c.length, 7);
    const uint32_t id = Create(kPublic, data);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(Read(id), data);
    const _STOKEN_OBJECTS_HEADER h = Header();
    EXPECT_EQ(h.magic, 0x4D5Du);
    EXPECT_EQ(h.layout & 3, c.smallRecords ? 0 : 1);
    EXPECT_EQ(UsedBlocks(h), c.blocks);
    EXPECT_EQ(h.entries[0].kind, kPublic);
    EXPECT_EQ(h.entries[0].length, c.length);
}

// Boundaries: 127 fills one small record and 128 spills into a second; 300 needs ceil(300 / 127) =
// 3; 255 fills one large record, 256 needs two; 20000 needs ceil(20000 / 255) = 79.
INSTANTIATE_TEST_SUITE_P(Lengths, ObjectSizes,
                         ::testing::Values(SizeCase{true, 1, 1}, SizeCase{true, 127, 1}, SizeCase{true, 128, 2},
                                           SizeCase{true, 300, 3}, SizeCase{false, 255, 1},
                                           SizeCase{false, 256, 2}, SizeCase{false, 20000, 79}));

// A zero-length object is refused with the out-of-memory code and leaves no entry behind.
TEST_F(ObjectStore, EmptyObjectIsRefused) {
    Insert(SmallRecords());
    Create(kPublic, Bytes{}, 0, KAVRA_ERR_OUTMEMORY);
    EXPECT_TRUE(List(3).empty());
}

TEST_F(ObjectStore, HeaderPseudoObject) {
    Insert();
    uint32_t length = 0;
    EXPECT_EQ(KavraT_ReadObject(slot_, 0, KAVRA_OBJECT_HEADER_ID, nullptr, &length), 0u);
    EXPECT_EQ(length, 228u);
    // The length pointer is required even when only the size is asked for; id 0 and ids above 46
    // are out of range.
    EXPECT_EQ(KavraT_ReadObject(slot_, 0, KAVRA_OBJECT_HEADER_ID, nullptr, nullptr), KAVRA_ERR_INVAILDPARAM);
    for (uint32_t bad : {0u, 47u, 187244u})
        EXPECT_EQ(KavraT_ReadObject(slot_, 3, bad, nullptr, &length), KAVRA_ERR_INVAILDPARAM) << bad;
    EXPECT_TRUE(List(3).empty()) << "a store not yet set up lists nothing";
}

// Kind 0 is stored as public, so that object is listed under the public mask; reading a private
// object through the public mask reports invalid data.
TEST_F(ObjectStore, KindsMasksAndList) {
    Insert();
    const uint32_t a = Create(kPrivate, Pattern(10, 1));
    const uint32_t b = Create(kPublic, Pattern(20, 2));
    const uint32_t c = Create(0, Pattern(30, 3));  // 0 means public
    EXPECT_EQ(List(3), (std::vector<uint32_t>{a, b, c}));
    EXPECT_EQ(List(kPrivate), std::vector<uint32_t>{a});
    EXPECT_EQ(List(kPublic), (std::vector<uint32_t>{b, c}));
    uint32_t length = 0;
    EXPECT_EQ(KavraT_ReadObject(slot_, kPublic, a, nullptr, &length), KAVRA_ERR_INVAILDDATA);
    const _STOKEN_OBJECTS_HEADER h = Header();
    EXPECT_EQ(h.entries[c - 1].kind, kPublic);
    // After ids 1 to 3 were handed out in order, the hint holds 3.
    EXPECT_EQ(h.nextHint, 3u);
}

TEST_F(ObjectStore, UpdateInPlaceOrMoved) {
    Insert(SmallRecords());
    // With 128-byte records, 200 bytes take ceil(200 / 127) = 2 blocks, and 254 = 2 * 127 is the
    // most those two blocks can hold.
    const uint32_t id = Create(kPublic, Pattern(200, 1));  // two blocks
    const uint8_t first = Header().entries[0].firstBlock;
    Create(kPublic, Pattern(10, 9));                       // takes the next block

    const Bytes same = Pattern(254, 4);                    // still two blocks: in place
    EXPECT_EQ(KavraT_UpdateObject(slot_, 0, id, same.data(), 254), 0u);
    EXPECT_EQ(Header().entries[0].firstBlock, first);
    EXPECT_EQ(Read(id), same);

    // 500 bytes need ceil(500 / 127) = 4 blocks; with the neighbour's one block the bitmap shows
    // 5, so the old two were released.
    const Bytes longer = Pattern(500, 5);                  // four blocks: moved
    EXPECT_EQ(KavraT_UpdateObject(slot_, 0, id, longer.data(), 500), 0u);
    const _STOKEN_OBJECTS_HEADER h = Header();
    EXPECT_EQ(h.entries[0].kind, kPublic) << "kind 0 keeps the stored kind";
    EXPECT_EQ(h.entries[0].length, 500u);
    EXPECT_EQ(UsedBlocks(h), 5u);
    EXPECT_EQ(Read(id), longer);

    // Passing kPrivate as the new kind moves the object to the private area: one block for 100
    // bytes plus the neighbour's one gives 2, and it must then be read with the private mask.
    const Bytes other = Pattern(100, 6);                   // private now: the other area
    EXPECT_EQ(KavraT_UpdateObject(slot_, kPrivate, id, other.data(), 100), 0u);
    EXPECT_EQ(Read(id, kPrivate), other);
    EXPECT_EQ(UsedBlocks(Header()), 2u);

    // Id 5 is in range but its entry is empty, hence invalid data; 47 is past the 46 entries,
    // hence invalid parameter.
    EXPECT_EQ(KavraT_UpdateObject(slot_, 0, 5, other.data(), 100), KAVRA_ERR_INVAILDDATA) << "free entry";
    EXPECT_EQ(KavraT_UpdateObject(slot_, 0, 47, other.data(), 100), KAVRA_ERR_INVAILDPARAM);
}

TEST_F(ObjectStore, FortySixObjectsThenFull) {
    Insert();
    // Odd ids are private and even ones public, so both areas fill; each create must get the next
    // id in turn.
    for (uint32_t i = 1; i <= KAVRA_MAX_OBJECTS; ++i) ASSERT_EQ(Create(i % 2 ? kPrivate : kPublic, Pattern(8, i)), i);
    Create(kPublic, Pattern(8, 0), 0, KAVRA_ERR_OUTMEMORY);
    EXPECT_EQ(List(3).size(), 46u);
    EXPECT_EQ(KavraT_DeleteObject(slot_, 0, 17, 0), 0u);
    EXPECT_EQ(Create(kPublic, Pattern(8, 17)), 17u) << "the search wraps around to the free entry";
    // Reading id 46 shows the last entry is unchanged after the delete and re-create.
    EXPECT_EQ(Read(46), Pattern(8, 46));
}

TEST_F(ObjectStore, DeleteFreesTheBlocks) {
    Insert(SmallRecords());
    // 300 bytes in 128-byte records take 3 blocks each, 6 in all; deleting one object brings the
    // count back to 3.
    const uint32_t a = Create(kPublic, Pattern(300, 1));
    const uint32_t b = Create(kPrivate, Pattern(300, 2));
    EXPECT_EQ(UsedBlocks(Header()), 6u);
    EXPECT_EQ(KavraT_DeleteObject(slot_, 0, a, 0), 0u);
    EXPECT_EQ(UsedBlocks(Header()), 3u);
    EXPECT_EQ(List(3), std::vector<uint32_t>{b});
    EXPECT_EQ(KavraT_DeleteObject(slot_, 0, 47, 0), KAVRA_ERR_INVAILDPARAM);
    EXPECT_EQ(KavraT_DeleteObject(slot_, 0, 0, 0), 0u) << "no object: only the fixed header part";
    EXPECT_EQ(Read(b), Pattern(300, 2));
}

// Each set bit of keyBits reserves one key number in keyNumbers; a request overlapping a reserved
// bit (0x0003 against 0x0001) is refused with out-of-memory before anything is stored.
TEST_F(ObjectStore, KeyNumberBitsAreReserved) {
    Insert();
    Create(kPrivate, Pattern(10, 1), 0x0001);
    EXPECT_EQ(Header().keyNumbers, 0x0001u);
    Create(kPrivate, Pattern(10, 2), 0x0003, KAVRA_ERR_OUTMEMORY);
    EXPECT_EQ(List(3).size(), 1u) << "nothing written";
    Create(kPrivate, Pattern(10, 3), 0x0002);
    EXPECT_EQ(Header().keyNumbers, 0x0003u);
}

// Model Q735 gets its own magic and layout byte; one 127-byte private object takes one block, and
// its bit is bit 0 of bitmap byte 24.
TEST_F(ObjectStore, SmallFamilyLayout) {
    KeyOptions options;
    options.model = "Q735";
    Insert(options);
    const uint32_t id = Create(kPrivate, Pattern(127, 3));
    const _STOKEN_OBJECTS_HEADER h = Header();
    EXPECT_EQ(h.magic, 0x4C5Du);
    EXPECT_EQ(h.layout, 0x60u);
    EXPECT_EQ(UsedBlocks(h), 1u);
    EXPECT_EQ(h.bitmap[24], 0x01u) << "private area starts at bitmap byte 24";

    // A stored layout byte is ignored on this family.
    {
        // The socket session writes straight into the header file, past the store, to plant a
        // layout byte that claims another record size; the inner braces end the session and its
        // connection before the store is called again.
        Kavra::CKavraSocketIns session;
        Kavra::CSlotAutoConnectAndLock connection(session, slot_);
        const uint8_t wrong = 0x41;  // 256-byte records, split 16
        session.Kavra_UpdateBin(Kavra::CKavraSocketIns::kFileObjectHeader, 40, 1, &wrong);
    }
    // The object still reads back, and a 128-byte object takes two more blocks (3 in all), so
    // 128-byte records are still used despite the planted byte.
    EXPECT_EQ(Read(id), Pattern(127, 3));
    EXPECT_EQ(Create(kPrivate, Pattern(128, 4)), 2u);
    EXPECT_EQ(UsedBlocks(Header()), 3u);
}

TEST_F(ObjectStore, CorruptChainsAreRefused) {
    Insert(SmallRecords());
    const uint32_t one = Create(kPublic, Pattern(100, 1));  // one block
    const uint32_t two = Create(kPublic, Pattern(200, 2));  // two blocks
    const _STOKEN_OBJECTS_HEADER h = Header();
    Kavra::CKavraSocketIns session;
    {
        Kavra::CSlotAutoConnectAndLock connection(session, slot_);
        // The single block of `one` now links on: longer than its length.
        const uint8_t link = h.entries[two - 1].firstBlock;
        // The link is the first byte of a record and block numbers count from 1, so block n starts
        // at (n - 1) * 128 in the public area file.
        session.Kavra_UpdateBin(Kavra::CKavraSocketIns::kFilePublicArea, (h.entries[one - 1].firstBlock - 1u) * 128,
                                1, &link);
        // `two` claims more bytes than its chain holds.
        const uint16_t length = 400;
        // A directory entry is 4 bytes at offset 44 + (id - 1) * 4, with the 16-bit length at +2;
        // 400 bytes would need 4 blocks while the chain has 2.
        session.Kavra_UpdateBin(Kavra::CKavraSocketIns::kFileObjectHeader, 44 + (two - 1) * 4 + 2, 2,
                                reinterpret_cast<const uint8_t*>(&length));
    }
    Bytes out(65535);
    uint32_t length = 0;
    EXPECT_EQ(KavraT_ReadObject(slot_, 3, one, out.data(), &length), KAVRA_ERR_INVAILDDATA);
    EXPECT_EQ(KavraT_ReadObject(slot_, 3, two, out.data(), &length), KAVRA_ERR_INVAILDDATA);
    // The combined read walks the same chains, so one bad chain fails the whole read.
    EXPECT_EQ(KavraT_ReadObjectEx(slot_, 3, out.data(), &length), KAVRA_ERR_INVAILDDATA);
}

// Each object in the combined read is an 8-byte head (number, kind, length) followed by its data,
// in id order: 8 + 10 + 8 + 300 = 326, and the public mask alone gives 8 + 300 = 308.
TEST_F(ObjectStore, ReadAllObjects) {
    Insert();
    const uint32_t a = Create(kPrivate, Pattern(10, 1));
    const uint32_t b = Create(kPublic, Pattern(300, 2));
    uint32_t total = 0;
    ASSERT_EQ(KavraT_ReadObjectEx(slot_, 3, nullptr, &total), 0u);
    EXPECT_EQ(total, 8u + 10 + 8 + 300);
    Bytes out(KAVRA_READ_OBJECTS_MAX);
    uint32_t length = 0;
    ASSERT_EQ(KavraT_ReadObjectEx(slot_, 3, out.data(), &length), 0u);
    EXPECT_EQ(length, total);
    _STOKEN_OBJECT_HEAD head;
    std::memcpy(&head, out.data(), 8);
    EXPECT_EQ(head.number, a);
    EXPECT_EQ(head.kind, kPrivate);
    EXPECT_EQ(head.length, 10u);
    EXPECT_EQ(Bytes(out.begin() + 8, out.begin() + 18), Pattern(10, 1));
    std::memcpy(&head, out.data() + 18, 8);
    EXPECT_EQ(head.number, b);
    EXPECT_EQ(Bytes(out.begin() + 26, out.begin() + 326), Pattern(300, 2));
    ASSERT_EQ(KavraT_ReadObjectEx(slot_, kPublic, nullptr, &total), 0u);
    EXPECT_EQ(total, 308u);
}

TEST_F(ObjectStore, ReadAllReadsEachAreaWithOneCommandPerRunOfBlocks) {
    Insert();   // 256-byte records
    struct Stored {
        uint32_t kind;
        uint32_t length;
        uint32_t seed;
        uint32_t id = 0;
    };
    // Areas interleaved in the directory; the last public object takes the blocks the
    // deleted one freed and one after the others, so its chain jumps.
    std::vector<Stored> objects = {
        {kPublic, 300, 0}, {kPrivate, 10, 1}, {kPublic, 600, 2}, {kPrivate, 500, 3}, {kPublic, 100, 4}};
    // In 256-byte records these take 2, 1, 3, 2 and 1 blocks.
    for (Stored& o : objects) o.id = Create(o.kind, Pattern(o.length, o.seed));
    // Deleting the 600-byte object frees 3 public blocks; the 1000-byte object needs ceil(1000 /
    // 255) = 4, so its chain leaves the gap for one block further on.
    ASSERT_EQ(KavraT_DeleteObject(slot_, kPublic, objects[2].id, 0), 0u);
    objects.erase(objects.begin() + 2);
    objects.push_back({kPublic, 1000, 9});
    objects.back().id = Create(kPublic, Pattern(1000, 9));
    // The combined read lists objects by id, whatever id the re-created object received, so the
    // expectations are sorted the same way.
    std::sort(objects.begin(), objects.end(), [](const Stored& a, const Stored& b) { return a.id < b.id; });

    Bytes out(KAVRA_READ_OBJECTS_MAX);
    uint32_t length = 0;
    // The simulator's command counter shows how many exchanges the combined read makes.
    const uint64_t before = sim_.commands(slot_);
    ASSERT_EQ(KavraT_ReadObjectEx(slot_, 3, out.data(), &length), 0u);
    // The directory (select, read), then each area (select, one read of its blocks in use).
    EXPECT_EQ(sim_.commands(slot_) - before, 6u);
    size_t at = 0;
    for (const Stored& o : objects) {
        _STOKEN_OBJECT_HEAD head;
        std::memcpy(&head, out.data() + at, 8);
        EXPECT_EQ(head.number, o.id);
        ASSERT_EQ(head.length, o.length);
        EXPECT_EQ(Bytes(out.begin() + at + 8, out.begin() + at + 8 + o.length), Pattern(o.length, o.seed)) << o.id;
        at += 8 + o.length;
    }
    EXPECT_EQ(at, length);
    // One object alone reads as before.
    EXPECT_EQ(Read(objects.back().id), Pattern(1000, 9));
}

TEST_F(ObjectStore, ReadAllThatDoesNotFitIsAnError) {
    KeyOptions options;  // split 21: 168 public and 88 private blocks of 255 bytes
    options.publicMemory = 40000;
    options.privateMemory = 40000;
    Insert(options);
    // 24 public objects of 7 blocks fill all 168 public blocks and 11 private ones of 8 blocks
    // fill all 88 private blocks; the total is 35 heads of 8 bytes plus 256 * 255 data bytes =
    // 65560.
    for (int i = 0; i < 24; ++i) ASSERT_NE(Create(kPublic, Pattern(7 * 255, i)), 0u);
    for (int i = 0; i < 11; ++i) ASSERT_NE(Create(kPrivate, Pattern(8 * 255, i)), 0u);
    uint32_t total = 0;
    // The size query with a null buffer still succeeds; only the read into a buffer of
    // KAVRA_READ_OBJECTS_MAX bytes fails with buffer-too-small.
    ASSERT_EQ(KavraT_ReadObjectEx(slot_, 3, nullptr, &total), 0u);
    EXPECT_EQ(total, 35u * 8 + 256u * 255);
    Bytes out(KAVRA_READ_OBJECTS_MAX + 64, 0xEE);
    uint32_t length = 0;
    EXPECT_EQ(KavraT_ReadObjectEx(slot_, 3, out.data(), &length), KAVRA_ERR_P11_BUFFER_TOO_SMALL);
    // The 64 guard bytes past the maximum must keep 0xEE, so a refused read writes nothing beyond
    // the allowed size.
    for (size_t i = KAVRA_READ_OBJECTS_MAX; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << i;
}

TEST_F(ObjectStore, KeyRemovedDuringAWriteKeepsThePreviousDirectory) {
    Insert(SmallRecords());
    const Bytes kept = Pattern(150, 1);
    const uint32_t a = Create(kPublic, kept);
    const auto before = Header();
    // The simulator is told to remove the key on an update-binary command (00 D6), with the option
    // --after 1, so the create below fails.
    sim_.fault(slot_, {"remove", "--match", "00D6", "--after", "1"});
    uint32_t id = 0;
    const Bytes big = Pattern(400, 2);
    EXPECT_NE(KavraT_CreateObject(slot_, kPublic, &id, big.data(), 400, 0), 0u);
    // Every later call on the removed key fails cleanly.
    uint32_t count = 0;
    EXPECT_NE(KavraT_GetObjectList(slot_, 3, nullptr, &count), 0u);
    EXPECT_NE(KavraT_ReadObject(slot_, 3, a, nullptr, &count), 0u);
    EXPECT_NE(KavraT_UpdateObject(slot_, 0, a, big.data(), 400), 0u);

    // Inserting the same key file again restores access; slot_ takes the value insert returns, and
    // the directory must match the one saved before the failed create byte for byte.
    slot_ = sim_.insert(file_);
    const auto after = Header();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0) << "the previous directory is in force";
    EXPECT_EQ(List(3), std::vector<uint32_t>{a});
    EXPECT_EQ(Read(a), kept);
    // Id 2 is handed out, so the interrupted create did not claim it.
    EXPECT_EQ(Create(kPublic, big), 2u);
    EXPECT_EQ(Read(2), big);
}

TEST_F(ObjectStore, DeletingAPrivateKeyObjectDeletesItsKeyPairs) {
    Insert();
    const std::string pin = kavra::secrets::DefaultUserPin();
    // User type 2 logs in with the default user PIN so that a key pair can be generated.
    ASSERT_EQ(KavraT_Login(slot_, 2, reinterpret_cast<const uint8_t*>(pin.data()), static_cast<uint32_t>(pin.size())),
              0u);
    uint32_t key = 0;
    ASSERT_EQ(KavraT_GeneratePairKey(slot_, &key, 1024, nullptr, 0), 0u);
    ASSERT_GE(key, 1u);
    // Key number k maps to bit k - 1, so key 1 is 0x0001 and key 3 is 0x0004.
    const uint32_t bits = 1u << (key - 1);
    const uint32_t id = Create(kPrivate, Pattern(40, 1), bits);
    EXPECT_EQ(Header().keyNumbers & bits, bits);

    // Flag 0x10000 deletes the key pairs named in bits along with the object; afterwards their
    // bits are cleared in keyNumbers and the pair can no longer be exported.
    EXPECT_EQ(KavraT_DeleteObject(slot_, 0x10000, id, bits), 0u);
    EXPECT_EQ(Header().keyNumbers & bits, 0u);
    EXPECT_TRUE(List(3).empty());
    uint8_t record[768];
    uint32_t length = sizeof(record);
    EXPECT_NE(KavraT_ExportPairKey(slot_, key, 0x20000, record, &length), 0u) << "the key pair is gone";
}

TEST_F(ObjectStore, FailedKeyDeletionKeepsTheObject) {
    Insert();
    const uint32_t id = Create(kPrivate, Pattern(40, 1), 0x0004);
    // Key pair 3 does not exist (and no PIN was verified): the key refuses the deletion.
    EXPECT_NE(KavraT_DeleteObject(slot_, 0x10000, id, 0x0004), 0u);
    // When the key refuses, the header keeps the reservation and the object stays listed.
    EXPECT_EQ(Header().keyNumbers, 0x0004u);
    EXPECT_EQ(List(3), std::vector<uint32_t>{id});
}

TEST_F(ObjectStore, MovingUpdateKeepsTheOldObjectUntilTheNewOneIsWritten) {
    Insert(SmallRecords());
    const Bytes kept = Pattern(200, 1);
    // 200 bytes take 2 small records; the 600-byte update needs ceil(600 / 127) = 5 blocks
    // elsewhere, and the interrupted attempt must leave the old chain readable.
    const uint32_t id = Create(kPublic, kept);
    const auto before = Header();
    sim_.fault(slot_, {"remove", "--match", "00D6", "--after", "1"});
    const Bytes longer = Pattern(600, 2);
    EXPECT_NE(KavraT_UpdateObject(slot_, 0, id, longer.data(), 600), 0u);
    slot_ = sim_.insert(file_);
    const auto after = Header();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0);
    EXPECT_EQ(Read(id), kept);
    EXPECT_EQ(KavraT_UpdateObject(slot_, 0, id, longer.data(), 600), 0u);
    EXPECT_EQ(Read(id), longer);
    EXPECT_EQ(UsedBlocks(Header()), 5u) << "the old chain is freed";
}

TEST_F(ObjectStore, UpdateThatCannotBeStoredKeepsTheObject) {
    Insert(SmallRecords());  // split 13: 104 public blocks of 127 bytes
    const Bytes kept = Pattern(60 * 127, 1);
    const uint32_t id = Create(kPublic, kept);
    // A zero length is refused like an empty create, and 105 blocks exceed the 104 the public area
    // has; neither refusal touches the stored object.
    EXPECT_EQ(KavraT_UpdateObject(slot_, 0, id, kept.data(), 0), KAVRA_ERR_OUTMEMORY);
    const Bytes tooBig = Pattern(105 * 127, 2);
    EXPECT_EQ(KavraT_UpdateObject(slot_, 0, id, tooBig.data(), static_cast<uint32_t>(tooBig.size())),
              KAVRA_ERR_OUTMEMORY);
    EXPECT_EQ(Read(id), kept);
    EXPECT_EQ(UsedBlocks(Header()), 60u);
    // 61 blocks do not fit beside the old 60, but do once those are freed.
    const Bytes bigger = Pattern(61 * 127, 3);
    EXPECT_EQ(KavraT_UpdateObject(slot_, 0, id, bigger.data(), static_cast<uint32_t>(bigger.size())), 0u);
    EXPECT_EQ(Read(id), bigger);
    EXPECT_EQ(UsedBlocks(Header()), 61u);
}

}  // namespace
