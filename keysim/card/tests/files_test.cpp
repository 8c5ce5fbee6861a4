// Framing, files, device information, challenges, PIN states and options.
#include <cstring>

#include "card_test_support.h"

namespace kavra::keysim::test {
namespace {

// Tests the engine without key pairs. FrameLength works out, from a partial byte stream, how many
// bytes a complete command needs, or nullopt while more must arrive. The fixture tests drive each
// command family through one session: status and reply length, fixed offsets in device information
// and files, writes that reach the store and survive a new Card, extended-length limits,
// per-session challenges, options, chained parameter records and service requests. Reads and
// updates apply to the file last selected with 00A4, so the order of commands within a test
// matters.
TEST(FrameLength, TableOfRequests) {
    struct Case {
        std::string bytes;
        std::optional<size_t> want;
    };
    // want counts header plus body: 00D60000000104 is 7 header bytes plus extended Lc 0x0104 =
    // 260. The 1111 service requests have sizes fixed by their third byte; for example, 111106 is
    // 3 bytes plus 56 data bytes = 59.
    const Case cases[] = {
        {"", std::nullopt},
        {"00", std::nullopt},
        {"77", 1},                          // unknown class: what is there
        {"0099", 2},                        // unknown instruction
        {"00A4", std::nullopt},
        {"00A4000002", 7},
        {"00A4000002A3", 7},
        {"00B0000010", 5},
        {"00B0000000", 5},                  // Le 256
        {"00B000000000", std::nullopt},     // extended Le still arriving
        {"00B000000001", std::nullopt},
        {"00B00000000100", 7},              // extended Le
        {"00D6000000", 5},                  // empty body
        {"00D60000000104", 7 + 260},        // extended Lc
        {"E0C2000000", 5},                  // chunk-size query
        {"E0C20001000400", 7 + 1024},
        {"E02A902023", 5},                  // verification header alone
        {"E02A90202300", 5 + 0x23},
        {"111100", 3},
        {"111101", 7},
        {"11110400", 4},
        {"111105", 3},
        {"111106", 59},
        {"111107", 3},
        {"1111", std::nullopt},
        {"FD00", std::nullopt},
        {"FD00000000", 5},
        {"FD091B0000", 5},
        {"F0F6000000", 5},
    };
    for (const auto& c : cases) {
        Bytes b = H(c.bytes);
        EXPECT_EQ(FrameLength(b.data(), b.size()), c.want) << c.bytes;
    }
}

using Files = CardFixture;

TEST_F(Files, CommandTable) {
    struct Case {
        const char* cmd;
        uint16_t sw;
        size_t replyLen;
    };
    // Rows depend on the select before them: A310 holds 18 bytes, so reading 0x13 gives 0x6B00;
    // A312 holds 228 (0xE4), so one byte at offset 0xE4 is past the end. DF20 selects but cannot
    // be read. A challenge of 16 bytes is refused with 0x6700, an empty command is treated like an
    // unknown class, and "00" alone is a length error.
    const Case cases[] = {
        {"00A4000002A310", 0x9000, 0},
        {"00B0000012", 0x9000, 18},
        {"00B0000013", 0x6B00, 0},
        {"00A4000002A311", 0x9000, 0},
        {"00B00000B5", 0x9000, 181},
        {"00A4000002A312", 0x9000, 0},
        {"00B00000E4", 0x9000, 228},
        {"00B000E401", 0x6B00, 0},
        {"00A4000002A313", 0x9000, 0},
        {"00A4000002A314", 0x9000, 0},
        {"00A4000002DF20", 0x9000, 0},
        {"00B0000001", 0x6986, 0},
        {"00A40000023F00", 0x6A82, 0},
        {"00A4000001A3", 0x6700, 0},
        {"F0F6000000", 0x9000, 128},
        {"0084000008", 0x9000, 8},
        {"0084000004", 0x9000, 4},
        {"0084000010", 0x6700, 0},
        {"10F6001004", 0x9000, 4},
        {"10F6001000", 0x9000, 8},
        {"10F6001104", 0x9000, 4},
        {"10F6011104", 0x9000, 8},
        {"10F6001204", 0x6A86, 0},
        {"F0FE00010105", 0x9000, 0},
        {"F0FD000002", 0x9000, 2},
        {"F0FD010102", 0x9000, 2},
        {"F0FD010202", 0x9000, 2},
        {"F0F2000508" "0102030405060708", 0x9000, 0},
        {"E4260000020102", 0x9000, 0},
        {"F0F8000203AABBCC", 0x9000, 3},
        {"111100", 0x9000, 4},
        {"111105", 0x9000, 27},
        {"111107", 0x9000, 56},
        {"11110400", 0x9000, 0},
        {"FD00000000", 0x6985, 0},
        {"FD091B0000", 0x9000, 0},
        {"00FF000000", 0x6D00, 0},
        {"77A4000000", 0x6E00, 0},
        {"", 0x6E00, 0},
        {"00", 0x6700, 0},
    };
    for (const auto& c : cases) {
        // All rows share the fixture session, so the table order is part of the test.
        Reply r = send(c.cmd);
        EXPECT_EQ(r.sw, c.sw) << c.cmd;
        EXPECT_EQ(r.data.size(), c.replyLen) << c.cmd;
    }
}

TEST_F(Files, DeviceInformationLayout) {
    ProvisionOptions o;
    o.model = "Q732";
    o.serial = "1234560890ABCDEF";
    o.label = "My key";
    make(o);
    // Device information puts the model at bytes 4–7 and the serial twice, at 20–35 and 36–51.
    Reply r = send("F0F6000000");
    ASSERT_EQ(r.sw, 0x9000);
    ASSERT_EQ(r.data.size(), 128u);
    EXPECT_EQ(std::string(r.data.begin() + 4, r.data.begin() + 8), "Q732");
    EXPECT_EQ(std::string(r.data.begin() + 20, r.data.begin() + 36), "1234560890ABCDEF");
    EXPECT_EQ(std::string(r.data.begin() + 36, r.data.begin() + 52), "1234560890ABCDEF");
    EXPECT_EQ(r.data[77] & 1, 1);
    EXPECT_EQ(card_->serial(), "1234560890ABCDEF");
    EXPECT_EQ(card_->label(), "My key");

    ASSERT_EQ(sw("00A4000002A310"), 0x9000);
    Reply a310 = send("00B0000012");
    EXPECT_EQ(std::string(a310.data.begin() + 4, a310.data.begin() + 8), "Q732");
    // File A310 repeats the model at offset 4, and file A311 holds the label at 4 and the serial
    // at 84.
    EXPECT_EQ(a310.data[8], 8);
    EXPECT_EQ(a310.data[11] & 0x0C, 0x0C);
    ASSERT_EQ(sw("00A4000002A311"), 0x9000);
    Reply a311 = send("00B00000B5");
    EXPECT_EQ(std::string(a311.data.begin() + 4, a311.data.begin() + 10), "My key");
    EXPECT_EQ(std::string(a311.data.begin() + 84, a311.data.begin() + 100), "1234560890ABCDEF");
}

TEST_F(Files, SmallFamilyAndDigestMode) {
    ProvisionOptions o;
    o.model = "Q735";
    o.digestMode = true;
    make(o);
    Reply r = send("F0F6000000");
    EXPECT_EQ(std::string(r.data.begin() + 4, r.data.begin() + 8), "Q735");
    ASSERT_EQ(sw("00A4000002A310"), 0x9000);
    Reply a310 = send("00B0000012");
    // Bytes 2 and 3 are taken low byte first; for Q735 they give 256.
    EXPECT_EQ(a310.data[2] | (a310.data[3] << 8), 256);   // host order
    EXPECT_EQ(a310.data[11] & 0x60, 0x60);
    // Areas of the forced layout: 192 and 64 records of 128 bytes.
    ASSERT_EQ(sw("00A4000002A314"), 0x9000);
    // 192 records of 128 bytes are 24576 = 0x6000 bytes, so offset 0x5FFF is the last readable
    // byte of A314; 64 records are 0x2000 bytes for A313.
    EXPECT_EQ(send("00B05FFF01").sw, 0x9000);
    EXPECT_EQ(send("00B0600001").sw, 0x6B00);
    ASSERT_EQ(sw("00A4000002A313"), 0x9000);
    EXPECT_EQ(send("00B01FFF01").sw, 0x9000);
    EXPECT_EQ(send("00B0200001").sw, 0x6B00);
}

TEST_F(Files, UpdateReadBackAndPersist) {
    ASSERT_EQ(sw("00A4000002A312"), 0x9000);
    int before = store_.commits();
    // One update commits to the store exactly once; reading 8 bytes from 0x0E shows two zero bytes
    // on each side of the 4 written at 0x10.
    EXPECT_EQ(sw("00D6001004DEADBEEF"), 0x9000);
    EXPECT_EQ(store_.commits(), before + 1);
    Reply r = send("00B0000E08");
    EXPECT_EQ(HexOf(r.data), "0000DEADBEEF0000");
    // Past the end: nothing written.
    EXPECT_EQ(sw("00D600E20400000000"), 0x6B00);
    EXPECT_EQ(store_.commits(), before + 1);
    // Reads do not write.
    int writes = store_.writes();
    send("00B0000004");
    send("F0F6000000");
    EXPECT_EQ(store_.writes(), writes);
    // A new engine over the same store sees the write.
    Card again(store_);
    auto s2 = again.openSession();
    again.process(*s2, H("00A4000002A312"));
    Bytes rr = again.process(*s2, H("00B0001004"));
    // process returns the reply data with the status word appended, hence the trailing 9000.
    EXPECT_EQ(HexOf(rr), "DEADBEEF9000");
    // The configuration file is read-only.
    ASSERT_EQ(sw("00A4000002A310"), 0x9000);
    EXPECT_EQ(sw("00D6000001FF"), 0x6982);
}

TEST_F(Files, ExtendedLengths) {
    ASSERT_EQ(sw("00A4000002A313"), 0x9000);
    Bytes data(300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    // 300 bytes exceed a short Lc, so Cmd switches to the extended form; the data lands at offset
    // 0x0100 of A313.
    EXPECT_EQ(send(Cmd(0x00, 0xD6, 0x01, 0x00, data)).sw, 0x9000);
    // Extended Le 0x012C asks for the same 300 bytes back.
    Reply r = send("00B00100 00012C");
    EXPECT_EQ(r.sw, 0x9000);
    EXPECT_EQ(r.data, data);
    // Truncated or over-long extended forms.
    EXPECT_EQ(sw("00D6010000012C0102"), 0x6700);
    // An extended Le needs three bytes after P2; only two are present.
    EXPECT_EQ(sw("00B001000001"), 0x6700);
    EXPECT_EQ(sw("00B0010001"), 0x9000);
    EXPECT_EQ(sw("00B00000004000"), 0x6700);   // reply would pass 16384 bytes
}

TEST_F(Files, ChallengeIsPerSession) {
    Bytes a = challenge();
    Bytes b = challenge();
    EXPECT_NE(a, b);
    auto other = card_->openSession();
    // A fresh session with no challenge of its own still answers 10F6 with 4 data bytes plus the
    // two status bytes.
    Bytes r = card_->process(*other, H("10F6001004"));
    EXPECT_EQ(r.size(), 6u);
}

TEST_F(Files, OptionsReadBack) {
    // F0FE takes the option number in P2 and exactly one data byte; option 3 is out of range and
    // two data bytes are refused. F0FD reads back both stored values.
    EXPECT_EQ(sw("F0FE00010107"), 0x9000);
    EXPECT_EQ(sw("F0FE00020109"), 0x9000);
    EXPECT_EQ(HexOf(send("F0FD000002").data), "0709");
    EXPECT_EQ(sw("F0FE00030109"), 0x6A86);
    EXPECT_EQ(sw("F0FE0001020102"), 0x6700);
    EXPECT_EQ(HexOf(send("F0F8000202AB12").data), "AB12");
    // F0F8 with no data returns the bytes stored by the previous call.
    EXPECT_EQ(HexOf(send("F0F8000200").data), "AB12");
}

TEST_F(Files, ChainedParameterRecords) {
    EXPECT_EQ(send("FCB8000000").data.size(), 0u);
    Bytes rec(2500);
    for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<uint8_t>(i * 7);
    // Record 5 holds 2500 = 0x09C4 bytes, which the listing reports after the record number.
    EXPECT_EQ(send(Cmd(0xFC, 0xB8, 0x00, 0x05, rec)).sw, 0x9000);
    Reply list = send("FCB8000000");
    EXPECT_EQ(HexOf(list.data), "0509C4");   // Q733: number and 16-bit length
    Bytes got;
    Reply r = send("FCB8010500");
    // P1 01 starts reading record 5 and P1 02 continues while the status is 0x6100; the loop
    // appends each part until a final 0x9000.
    while (true) {
        got.insert(got.end(), r.data.begin(), r.data.end());
        if (r.sw != 0x6100) break;
        r = send("FCB8020500");
    }
    EXPECT_EQ(r.sw, 0x9000);
    EXPECT_EQ(got, rec);
    // Once the record has been read to its end, continuing is refused, and record 6 does not
    // exist.
    EXPECT_EQ(sw("FCB8020500"), 0x6985);
    EXPECT_EQ(sw("FCB8010600"), 0x6A88);
}

TEST_F(Files, ServiceRequests) {
    // 111101 stores four bytes that 111100 returns, and 111106 stores 56 bytes returned by 111107.
    EXPECT_EQ(sw("1111010000ABCD"), 0x9000);
    EXPECT_EQ(HexOf(send("111100").data), "0000ABCD");
    Bytes cache = H("111106");
    for (int i = 0; i < 56; ++i) cache.push_back(static_cast<uint8_t>(i + 1));
    EXPECT_EQ(send(cache).sw, 0x9000);
    Reply r = send("111107");
    ASSERT_EQ(r.data.size(), 56u);
    EXPECT_EQ(r.data[0], 1);
    // 11110400 clears the 56 stored bytes; 11110600 lacks its data, and 111109 is an unknown
    // request.
    EXPECT_EQ(sw("11110400"), 0x9000);
    EXPECT_EQ(send("111107").data, Bytes(56, 0));
    EXPECT_EQ(sw("11110600"), 0x6700);
    EXPECT_EQ(sw("111109"), 0x6D00);
    // reset clears the value set with 111101.
    card_->reset();
    EXPECT_EQ(HexOf(send("111100").data), "00000000");
}

}  // namespace
}  // namespace kavra::keysim::test
