// Bad input: every malformed request gets its status word and changes nothing.
#include <random>

#include "card_test_support.h"

namespace kavra::keysim::test {
namespace {

// Every case starts from a card with the user PIN verified and one further command accepted. Cases
// that need a verified user therefore fail on their malformed input rather than on missing
// authorisation.
class Malformed : public CardFixture {
protected:
    void SetUp() override {
        CardFixture::SetUp();
        // 271828 is the factory-default user PIN, as the PIN tests confirm.
        ASSERT_EQ(verifyPin("271828"), 0x9000);
        ASSERT_EQ(sw("E046020102 0110"), 0x9000);
    }
};

TEST_F(Malformed, TableLeavesStateUnchanged) {
    struct Case {
        const char* setup;   // sent first (its result not checked), or ""
        const char* cmd;
        uint16_t sw;
    };
    // Cases run in order against one card, and a setup is never undone. A setup such as a select
    // or a get-challenge puts the card into the state in which the command's own checks are
    // reached.
    const Case cases[] = {
        {"", "00D6000001AA", 0x6986},                 // nothing selected
        {"", "00A4000002A3", 0x6700},                 // Lc says 2, one byte follows
        {"", "00A4000002A31200", 0x6700},             // over-long
        {"", "00A40000", 0x6700},                     // no data
        {"", "00A4000000", 0x6700},                   // empty body
        {"", "00A4000003A31200", 0x6700},
        {"00A4000002A312", "00D60000000005010203", 0x6700},   // extended length longer than data
        {"00A4000002A312", "00D600000001", 0x6700},           // truncated extended length
        {"00A4000002A312", "00D600E402AABB", 0x6B00},         // past the end
        {"00A4000002A312", "00D6FFFF01AA", 0x6B00},
        {"00A4000002A312", "00B000E501", 0x6B00},
        {"00A4000002A312", "00B0000000000000", 0x6700},       // over-long Le form
        {"", "0084000005", 0x6700},
        {"", "0084010008", 0x6A86},
        {"", "E0B4010902 2000", 0x6A88},              // unknown key numbers
        {"", "E0B4010302 2000", 0x6A88},
        {"", "E0B4010002 2000", 0x6A88},
        {"", "E0B4030102 2000", 0x6A86},
        {"", "E0460209020110", 0x6A88},
        {"", "E04602010201", 0x6700},                 // short generation body
        {"", "E022 41B6 03 09 2200", 0x6A88},
        {"", "E022 41B6 00", 0x6700},
        {"", "E022 4199 03 01 2200", 0x6A86},
        {"", "E02A9E9A00", 0x6985},                   // no environment
        {"", "E02A0000 00", 0x6A86},
        {"", "E0C2000501AA", 0x6A86},
        {"", "E0C2000201AA", 0x6985},
        {"", "E0440009", 0x6A88},
        {"", "84200000020102", 0x6985},               // no challenge
        {"0084000008", "84200000020102", 0x6A80},     // not a transport-key block
        {"0084000004", "8420000001AA", 0x6985},       // wrong challenge size
        {"", "0082000104AABBCCDD", 0x6985},
        {"0084000008", "0082000003AABBCC", 0x6700},
        {"", "84D40101 1C" "00000000000000000000000000000000000000000000000000000000", 0x6985},
        {"0084000004", "84D40101 1C" "00000000000000000000000000000000000000000000000000000000", 0x63C9},
        {"0084000004", "84D40101 0400000000", 0x6700},
        {"0084000008", "84D41101 00001C" "00000000000000000000000000000000000000000000000000000000", 0x6988},
        {"0084000008", "84D41000 000014" "0000000000000000000000000000000000000000", 0x6A88},
        {"", "84D40202 00", 0x6A86},
        {"0084000008", "805E0000 14" "0000000000000000000000000000000000000000", 0x63C8},
        {"", "805E0000 03010203", 0x6700},
        {"", "E0F0000006313233343536", 0x6982},       // initialisation without administrator
        {"", "E048000000000101", 0x6700},
        {"", "E0480000000002 0320", 0x6A80},           // no TLVs
        {"", "F0FE00010201", 0x6700},
        {"", "F0F200050401020304", 0x6700},
        {"", "FCB8050000", 0x6A86},
        {"", "11110600", 0x6700},
        {"", "1111010000", 0x6700},
        {"", "1111", 0x6700},
        {"", "FD00000001", 0x6985},
        {"", "FD0A000000", 0x6D00},
        {"", "FD091C0000", 0x6A86},
        {"", "FD", 0x6700},
    };
    for (const auto& c : cases) {
        // A non-empty C string has a nonzero first character, so an empty setup is skipped.
        if (*c.setup) send(c.setup);
        // The snapshot is taken after the setup, so only the malformed command's own effect is
        // compared.
        auto before = store_.contents();
        int commits = store_.commits();
        Reply r = send(c.cmd);
        EXPECT_EQ(r.sw, c.sw) << c.cmd;
        // Success and 63C0 to 63CF replies are exempt, because a failed verification lowers a
        // persistent try counter and so must commit. For example, the 63C9 case changes stored
        // state legitimately.
        if (r.sw != 0x9000 && (r.sw & 0xFFF0) != 0x63C0) {
            EXPECT_EQ(store_.commits(), commits) << c.cmd;
            EXPECT_TRUE(store_.contents() == before) << c.cmd;
            // An error reply carries its status word only and no data.
            EXPECT_TRUE(r.data.empty()) << c.cmd;
        }
        // Probing after every case pins any breakage to the case that caused it, rather than to
        // the end of the table.
        EXPECT_EQ(sw("E0B49F01022000"), 0x9000) << c.cmd;
    }
    // The engine still works.
    EXPECT_EQ(sw("E0B49F01022000"), 0x9000);
}

TEST_F(Malformed, RandomBytesNeverBreakTheEngine) {
    // The fixed seed makes the 4000 requests identical on every run, so a failure reproduces.
    std::mt19937 rng(12345);
    static const uint8_t classes[] = {0x00, 0x10, 0x11, 0x80, 0x84, 0xE0, 0xE4, 0xF0, 0xFC, 0xFD, 0x55};
    for (int i = 0; i < 4000; ++i) {
        // Lengths range from 0 to 39, and an empty request keeps all zero bytes.
        Bytes req(rng() % 40);
        for (auto& b : req) b = static_cast<uint8_t>(rng());
        if (!req.empty()) req[0] = classes[rng() % sizeof(classes)];
        // About half of the requests of two or more bytes get the E0 2A or 84 20 instruction pair.
        // This sends random bodies into those two handlers, which both have state-dependent cases
        // in the table above.
        if (req.size() > 1 && (rng() & 1)) {
            const auto& e = rng() % 2 ? Bytes{0xE0, 0x2A} : Bytes{0x84, 0x20};
            req[1] = e[1];
            req[0] = e[0];
        }
        // The raw bytes go straight to process, bypassing the hex helpers, so any byte string can
        // be sent.
        Bytes r = card_->process(*session_, req);
        ASSERT_GE(r.size(), 2u);
        // No input, including one that fails midway, may leave a store transaction open.
        ASSERT_FALSE(store_.inTransaction());
        // Framing agrees with itself: a complete request is never longer than the limit.
        auto n = FrameLength(req.data(), req.size());
        if (n) {
            ASSERT_LE(*n, 65544u);
        }
    }
    // After all the random inputs, a plain command must still succeed.
    EXPECT_EQ(sw("F0F6000000"), 0x9000);
}

TEST_F(Malformed, FailedStoreCommitAnswersAnErrorAndKeepsMemoryInStep) {
    // A store whose commit fails: the command is refused and nothing is half-applied.
    class Failing : public MemoryKeyStore {
    public:
        bool fail = false;
        // This rolls back before throwing, so the store's contents match those from before the
        // transaction when the engine sees the failure.
        void commit() override {
            if (fail) {
                MemoryKeyStore::rollback();
                throw std::runtime_error("disk full");
            }
            MemoryKeyStore::commit();
        }
        // Commit has already rolled back by the time the engine asks for a rollback. The guard
        // turns that second request into a no-op when no transaction is open.
        void rollback() override {
            if (inTransaction()) MemoryKeyStore::rollback();
        }
    };
    Failing fs;
    Card::Provision(fs, ProvisionOptions{});
    Card c(fs);
    auto s = c.openSession();
    // A file must be selected before the write below, since writing with nothing selected is
    // refused.
    ASSERT_EQ(HexOf(c.process(*s, H("00A4000002A312"))), "9000");
    fs.fail = true;
    EXPECT_EQ(HexOf(c.process(*s, H("00D6000002AABB"))), "6F00");
    fs.fail = false;
    // The read returns 0000 rather than AABB. This shows the refused write reached neither the
    // store nor the engine's in-memory copy.
    EXPECT_EQ(HexOf(c.process(*s, H("00B0000002"))), "00009000");
}

}  // namespace
}  // namespace kavra::keysim::test
