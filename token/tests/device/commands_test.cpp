// Command builders: select, chunked read and update, challenge.
#include <gtest/gtest.h>

#include <algorithm>

#include "../support/scripted_service.h"
#include "device/crv_exception.h"
#include "device/kavra_socket.h"

using kavra::test::Bytes;
using kavra::test::Hex;
using kavra::test::ScopedRuntimeDir;
using kavra::test::ScriptedEndpoint;

namespace {

// A key with one transparent file of 40000 bytes (pattern i % 251) behind any select.
class FileKey {
public:
    // file_ is declared before endpoint_, so the pattern already exists when the endpoint calls
    // Answer through the captured this.
    explicit FileKey(const std::string& dir)
        : file_(Pattern()), endpoint_(dir, 1, [this](const Bytes& r) { return Answer(r); }) {}
    std::vector<Bytes> requests() const { return endpoint_.requests(); }
    const Bytes& file() const { return file_; }

private:
    // Byte i is i % 251, so the pattern does not repeat every 256 bytes and a read from the wrong
    // offset shows up.
    static Bytes Pattern() {
        Bytes f(40000);
        for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i % 251);
        return f;
    }
    // Answers one command: SELECT (INS A4) by the file id in bytes 5 and 6, GET CHALLENGE (84)
    // with eight fixed bytes, and READ or UPDATE BINARY (B0 or D6) at the offset given in P1P2.
    Bytes Answer(const Bytes& r) {
        if (r.size() >= 7 && r[1] == 0xA4) {
            const auto selected = static_cast<uint16_t>((r[5] << 8) | r[6]);
            // Only file 6666 is missing and gets 6A82; any other id is selected.
            return selected == 0x6666 ? Hex("6A82") : Hex("9000");
        }
        if (r[1] == 0x84) return kavra::test::Concat(Hex("0102030405060708"), Hex("9000"));
        const size_t offset = (size_t{r[2]} << 8) | r[3];
        size_t len = r[4];
        size_t header = 5;
        // A zero in byte 4 with at least 7 bytes present is the extended form, with the length in
        // bytes 5 and 6 and data after byte 7; for example, 00B0000A 00012C reads 300 bytes at
        // offset 10.
        if (r[4] == 0 && r.size() >= 7) len = (size_t{r[5]} << 8) | r[6], header = 7;
        // A range that runs past the 40000-byte file is answered with 6B00.
        if (offset + len > file_.size()) return Hex("6B00");
        if (r[1] == 0xB0) {
            Bytes reply(file_.begin() + static_cast<long>(offset), file_.begin() + static_cast<long>(offset + len));
            return kavra::test::Concat(reply, Hex("9000"));
        }
        if (r[1] == 0xD6) {
            // The update body is copied from just after the header over the file, starting at
            // offset.
            std::copy(r.begin() + static_cast<long>(header), r.end(), file_.begin() + static_cast<long>(offset));
            return Hex("9000");
        }
        return Hex("6D00");
    }

    Bytes file_;
    ScriptedEndpoint endpoint_;
};

struct ReadCase {
    uint32_t length;
    std::vector<std::string> headers;  // expected commands after the select
};

// Lets gtest print each case by its length.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.length; }

class ChunkedRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ChunkedRead, ChunksAndLengthForms) {
    const ReadCase& c = GetParam();
    ScopedRuntimeDir dir;
    FileKey key(dir.path());
    Kavra::CKavraSocketIns session;
    Kavra::CSlotAutoConnectAndLock connection(session, 1);
    Bytes out(c.length);
    // Reads from file A313 at offset 10; the data must match the pattern from byte 10 on.
    EXPECT_EQ(session.Kavra_ReadBin(0xA313, 10, c.length, out.data()), 0);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), key.file().begin() + 10));
    const auto requests = key.requests();
    // One request per chunk, plus the select.
    ASSERT_EQ(requests.size(), c.headers.size() + 1);
    EXPECT_EQ(requests[0], Hex("00A4000002A313"));
    // For 20000 bytes, the first chunk is 16382 bytes (3FFE) at offset 000A, and the rest, 20000 -
    // 16382 = 3618 (0E22), follows at 10 + 16382 = 16392 (4008); 255 fits the short form, while
    // 300 needs the extended form.
    for (size_t i = 0; i < c.headers.size(); ++i) EXPECT_EQ(requests[i + 1], Hex(c.headers[i])) << i;
}

// A chunk and its status word fit the 16384-byte reply buffer: 16382 bytes per read.
INSTANTIATE_TEST_SUITE_P(Lengths, ChunkedRead,
                         ::testing::Values(ReadCase{300, {"00B0000A 00012C"}}, ReadCase{255, {"00B0000A FF"}},
                                           ReadCase{20000, {"00B0000A 003FFE", "00B04008 000E22"}}));

TEST(ChunkedWrite, WritesInChunksAndReadsBack) {
    ScopedRuntimeDir dir;
    FileKey key(dir.path());
    Kavra::CKavraSocketIns session;
    Kavra::CSlotAutoConnectAndLock connection(session, 1);
    // Each length is written at offset 5 and read back through file 0, which FileKey serves from
    // the same buffer.
    for (uint32_t length : {20u, 255u, 300u, 20000u}) {
        Bytes data(length);
        for (uint32_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 7 + length);
        EXPECT_EQ(session.Kavra_UpdateBin(0xA314, 5, length, data.data()), 0);
        Bytes back(length);
        session.Kavra_ReadBin(0, 5, length, back.data());
        EXPECT_EQ(back, data) << length;
    }
    const auto requests = key.requests();
    // Keeps at most the first 7 bytes, the length of the longest header.
    const auto headerOf = [](const Bytes& r) { return Bytes(r.begin(), r.begin() + std::min<size_t>(r.size(), 7)); };
    // 20 bytes: Lc 14; 255: Lc FF; 300: 00 01 2C; 20000: 16384 then 3616 bytes.
    std::vector<Bytes> writes;
    for (const Bytes& r : requests)
        if (r[1] == 0xD6) writes.push_back(headerOf(r));
    ASSERT_EQ(writes.size(), 5u);
    // Short-form writes are compared on their 5-byte header only, since byte 5 onward is data.
    EXPECT_EQ(Bytes(writes[0].begin(), writes[0].begin() + 5), Hex("00D6000514"));
    EXPECT_EQ(Bytes(writes[1].begin(), writes[1].begin() + 5), Hex("00D60005FF"));
    EXPECT_EQ(writes[2], Hex("00D60005 00012C"));
    EXPECT_EQ(writes[3], Hex("00D60005 004000"));
    // The second 20000-byte chunk starts at 5 + 16384 = 16389 (4005) and carries 20000 - 16384 =
    // 3616 (0E20) bytes; writes take 16384 bytes per chunk, while reads take 16382.
    EXPECT_EQ(writes[4], Hex("00D64005 000E20"));
}

TEST(Commands, SelectMapsFileZeroAndDDFF) {
    ScopedRuntimeDir dir;
    FileKey key(dir.path());
    Kavra::CKavraSocketIns session;
    Kavra::CSlotAutoConnectAndLock connection(session, 1);
    // SelectICFile returns the status word instead of throwing, including 6A82 for the missing
    // file.
    EXPECT_EQ(session.SelectICFile(0, 0), 0x9000);
    EXPECT_EQ(session.SelectICFile(0, 0xDDFF), 0x9000);
    EXPECT_EQ(session.SelectICFile(0, 0x6666), 0x6A82);
    const auto requests = key.requests();
    // File 0 goes out as A312 and DDFF as DF20.
    EXPECT_EQ(requests[0], Hex("00A4000002A312"));
    EXPECT_EQ(requests[1], Hex("00A4000002DF20"));
}

TEST(Commands, FailedSelectThrowsBeforeAnyData) {
    ScopedRuntimeDir dir;
    FileKey key(dir.path());
    Kavra::CKavraSocketIns session;
    Kavra::CSlotAutoConnectAndLock connection(session, 1);
    uint8_t out[4];
    try {
        session.Kavra_ReadBin(0x6666, 0, 4, out);
        FAIL();
    } catch (const Kavra::CCrvException& e) {
        // The thrown value carries the status word 6A82 in its low 16 bits, and its message names
        // the method that failed.
        EXPECT_EQ(static_cast<long>(e), 0xE0E06A82L);
        EXPECT_STREQ(e.Message(), "Kavra_ReadBin");
    }
    // Only the select was sent, so no read followed the failure.
    EXPECT_EQ(key.requests().size(), 1u);
}

TEST(Commands, ReadBeyondTheFileSurfacesTheStatusWord) {
    ScopedRuntimeDir dir;
    FileKey key(dir.path());
    Kavra::CKavraSocketIns session;
    Kavra::CSlotAutoConnectAndLock connection(session, 1);
    Bytes out(100);
    try {
        // 39950 + 100 runs past the 40000-byte file, so the key answers 6B00, which is thrown in
        // the same form.
        session.Kavra_ReadBin(0xA313, 39950, 100, out.data());
        FAIL();
    } catch (const Kavra::CCrvException& e) {
        EXPECT_EQ(static_cast<long>(e), 0xE0E06B00L);
    }
}

TEST(Commands, RandomBytesUseEightPerChallenge) {
    ScopedRuntimeDir dir;
    FileKey key(dir.path());
    Kavra::CKavraSocketIns session;
    Kavra::CSlotAutoConnectAndLock connection(session, 1);
    uint8_t out[20] = {};
    session.Kavra_GetRandBytes(out, 20);
    // 20 bytes take three 8-byte challenges, 24 bytes in all; the last four output bytes are the
    // first four of the third reply, 01 to 04.
    EXPECT_EQ(key.requests().size(), 3u);
    EXPECT_EQ(key.requests()[0], Hex("0084000008"));
    EXPECT_EQ(out[16], 1);
    EXPECT_EQ(out[19], 4);
    // A zero length sends no command.
    session.Kavra_GetRandBytes(out, 0);
    EXPECT_EQ(key.requests().size(), 3u);
}

}  // namespace
