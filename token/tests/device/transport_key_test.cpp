// Public-key export and encryption under the key's transport key, checked by the
// virtual key itself: a PIN wrapped by RSA_PubkeyEnc must verify.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/kavra_socket.h"
#include "kavra/secrets.h"
#include "kavra/test/keysim_fixture.h"

namespace {

// Key number of the transport key pair that the tests export and encrypt under.
constexpr uint8_t kTransportKey = 0x1B;

TEST(TransportKey, ExportHonoursTheCapacity) {
    kavra::test::KeySim sim;
    const uint32_t slot = sim.createAndInsert();
    Kavra::CKavraSocketIns session;
    Kavra::CSlotAutoConnectAndLock connection(session, slot);
    uint8_t modulus[512];
    uint8_t exponent[16];
    uint32_t modulusLen = sizeof(modulus);
    uint32_t exponentLen = sizeof(exponent);
    // Both lengths are in-out: capacity goes in and the exported size comes out. A 256-byte
    // modulus with its top bit set shows that no leading byte was dropped.
    ASSERT_EQ(session.ExportPubKeyInfo(kTransportKey, modulus, &modulusLen, exponent, &exponentLen), 0x9000);
    EXPECT_EQ(modulusLen, 256u);
    EXPECT_NE(modulus[0] & 0x80, 0);
    EXPECT_GE(exponentLen, 1u);

    uint8_t small[100];
    uint32_t smallLen = sizeof(small);
    // A 100-byte buffer cannot take the 256-byte modulus. The call returns -1, records
    // KAVRA_ERR_INVAILDDATA and leaves the length at 100.
    EXPECT_EQ(session.ExportKeyInfo(1, kTransportKey, 0x20, small, &smallLen), -1);
    EXPECT_EQ(session.GetErrNo(), static_cast<long>(KAVRA_ERR_INVAILDDATA));
    EXPECT_EQ(smallLen, sizeof(small));

    uint32_t none = sizeof(modulus);
    // For a key number without a pair, the key's status word is returned unchanged.
    EXPECT_EQ(session.ExportKeyInfo(1, 9, 0x20, modulus, &none), 0x6A88) << "no such key pair";
}

TEST(TransportKey, WrappedPinVerifiesOnTheKey) {
    kavra::test::KeySim sim;
    const uint32_t slot = sim.createAndInsert();
    Kavra::CKavraSocketIns session;
    Kavra::CSlotAutoConnectAndLock connection(session, slot);
    // A wrong PIN and the default user PIN, each paired with the status word the key must answer.
    for (const auto& [pin, expected] : {std::pair<std::string, long>{"000000", 0x63C5},
                                        std::pair<std::string, long>{kavra::secrets::DefaultUserPin(), 0x9000}}) {
        uint8_t cipher[256];
        // A capacity of 100 is under the 256-byte result, so the first call must fail; the second
        // call is then made with full room.
        uint32_t cipherLen = 100;
        EXPECT_EQ(session.RSA_PubkeyEnc(kTransportKey, reinterpret_cast<const uint8_t*>(pin.data()),
                                        static_cast<uint32_t>(pin.size()), true, cipher, &cipherLen),
                  static_cast<long>(KAVRA_ERR_GENERAL))
            << "output capacity too small";
        cipherLen = sizeof(cipher);
        ASSERT_EQ(session.RSA_PubkeyEnc(kTransportKey, reinterpret_cast<const uint8_t*>(pin.data()),
                                        static_cast<uint32_t>(pin.size()), true, cipher, &cipherLen),
                  0x9000);
        ASSERT_EQ(cipherLen, 256u);
        // A fixed header whose last three bytes, 00 01 00, give 256, the length of the ciphertext
        // appended after it.
        std::vector<uint8_t> verify = {0x84, 0x20, 0x00, 0x00, 0x00, 0x01, 0x00};
        verify.insert(verify.end(), cipher, cipher + cipherLen);
        EXPECT_EQ(session.Execute(verify.data(), static_cast<uint32_t>(verify.size())), expected) << pin;
    }
}

}  // namespace
