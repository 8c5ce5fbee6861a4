// Device parameters, unlock codes, initialisation and clearing against the virtual key.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../token_test_util.h"
#include "kavra/token_params.h"
#include "kavra/token_pin.h"
#include "device/kavra_socket.h"

using namespace kavra::test;

namespace {

// Adds nothing to KeyTest. Each test calls Insert() before using slot, and checks its results
// against the configuration that Config() returns.
class ParamsTest : public KeyTest {};

TEST(ParamsNoDevice, NopAndUnknownCodes) {
    uint32_t data = 0;
    // kNoKeySlot has no key behind it, yet the no-op code returns 0 even with a null pointer, so
    // it is answered without reaching a key.
    EXPECT_EQ(KavraT_ManTokenParam(kNoKeySlot, KAVRA_PARAM_NOP, &data), 0u);
    EXPECT_EQ(KavraT_ManTokenParam(kNoKeySlot, KAVRA_PARAM_NOP, nullptr), 0u);
}

TEST_F(ParamsTest, UnknownCodesAndNullData) {
    Insert();
    uint8_t data[64] = {};
    // None of these codes is handled, so each returns 0xE0110001 even with a valid buffer. A
    // handled code given a null pointer returns the same value.
    for (uint32_t code : {0u, 6u, 100301u, 100302u, 99999u})
        EXPECT_EQ(KavraT_ManTokenParam(slot, code, data), 0xE0110001u) << code;
    EXPECT_EQ(KavraT_ManTokenParam(slot, KAVRA_PARAM_LABEL, nullptr), 0xE0110001u);
}

TEST_F(ParamsTest, LabelIsWrittenToTheTokenInformation) {
    Insert();
    char label[32];
    // The label field is 32 bytes padded with spaces, with no terminator: 11 text bytes followed
    // by 21 spaces, all of which must reach the token information unchanged.
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "Payroll key", 11);
    ASSERT_EQ(KavraT_ManTokenParam(slot, KAVRA_PARAM_LABEL, label), 0u);
    EXPECT_EQ(0, std::memcmp(Config().a311.tokenInfo.label, label, 32));
}

TEST_F(ParamsTest, UserPinStateShowsTriesAndDefault) {
    Insert();
    // Byte 0 marks the factory-default PIN and byte 2 counts the tries left. A fresh key shows 1
    // and 6, and one wrong login brings the count to 5.
    uint8_t state[16] = {};
    ASSERT_EQ(KavraT_ManTokenParam(slot, KAVRA_PARAM_USER_PIN_STATE, state), 0u);
    EXPECT_EQ(state[0], 1);   // factory default
    EXPECT_EQ(state[2], 6);
    Login("000000");
    ASSERT_EQ(KavraT_ManTokenParam(slot, KAVRA_PARAM_USER_PIN_STATE, state), 0u);
    EXPECT_EQ(state[2], 5);
    uint8_t so[4] = {};
    ASSERT_EQ(KavraT_ManTokenParam(slot, KAVRA_PARAM_SO_PIN_STATE, so), 0u);
    // For the administrator only a non-zero try count is required.
    EXPECT_GT(so[2], 0);
}

TEST_F(ParamsTest, OptionWordWriteAndRead) {
    Insert();
    const uint8_t value[4] = {0x11, 0x22, 0x33, 0x44};
    // The const_cast only satisfies the non-const parameter. The read code must return the same
    // four bytes in the same order.
    ASSERT_EQ(KavraT_ManTokenParam(slot, KAVRA_PARAM_OPTION_WRITE, const_cast<uint8_t*>(value)), 0u);
    uint8_t back[4] = {};
    ASSERT_EQ(KavraT_ManTokenParam(slot, KAVRA_PARAM_OPTION_READ, back), 0u);
    EXPECT_EQ(0, std::memcmp(back, value, 4));
}

TEST_F(ParamsTest, SettingsWordWriteAndRead) {
    Insert();
    uint32_t value = 0x00010001;
    ASSERT_EQ(KavraT_ManTokenParam(slot, KAVRA_PARAM_SETTINGS_WRITE, &value), 0u);
    uint32_t back = 0;
    ASSERT_EQ(KavraT_ManTokenParam(slot, KAVRA_PARAM_SETTINGS_READ, &back), 0u);
    EXPECT_EQ(back, value);
    // The word written is visible both through the read code and as a311.param305, so both codes
    // address the same stored setting.
    EXPECT_EQ(uint32_t(Config().a311.param305), value);
}

TEST_F(ParamsTest, ObjectTypesFollowTheLogin) {
    Insert();
    uint32_t types = 0;
    ASSERT_EQ(KavraT_ManTokenParam(slot, KAVRA_PARAM_OBJECT_TYPES, &types), 0u);
    // The reported object types depend on the login state: 2 before the user logs in, 3 after.
    EXPECT_EQ(types, 2u);
    ASSERT_EQ(Login(DefaultPin()), 0u);
    ASSERT_EQ(KavraT_ManTokenParam(slot, KAVRA_PARAM_OBJECT_TYPES, &types), 0u);
    EXPECT_EQ(types, 3u);
}

// The model name to simulate and the result the certificate-list code is expected to return for
// it.
struct ModelCase {
    const char* model;
    unsigned long result;
};

class CertListTest : public KeyTest, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(CertListTest, ListDependsOnTheModel) {
    KeyOptions options;
    options.model = GetParam().model;
    Insert(options);
    uint8_t data[52];
    // Filled with 0xAA so that untouched bytes stand out. The count at byte 48 must be at most 16
    // even when the call fails, so it cannot be left at 0xAAAAAAAA.
    std::memset(data, 0xAA, sizeof data);
    EXPECT_EQ(KavraT_ManTokenParam(slot, KAVRA_PARAM_CERT_LIST, data), GetParam().result);
    uint32_t count = 0;
    std::memcpy(&count, data + 48, 4);
    EXPECT_LE(count, 16u);
}

// Only Q734 is expected to refuse, with 0xE0110003.
INSTANTIATE_TEST_SUITE_P(Models, CertListTest,
                         ::testing::Values(ModelCase{"Q731", 0}, ModelCase{"Q732", 0}, ModelCase{"Q733", 0},
                                           ModelCase{"Q734", 0xE0110003u}));

// Stores parameter record n on the key (FC B8 00 n, extended length).
void StoreRecord(uint32_t slot, uint8_t n, const std::vector<uint8_t>& value) {
    // P2 carries the record number. A zero byte and a two-byte big-endian length follow, so 2500
    // bytes is encoded as 00 09 C4.
    std::vector<uint8_t> cmd = {0xFC, 0xB8, 0x00, n, 0x00, uint8_t(value.size() >> 8), uint8_t(value.size())};
    cmd.insert(cmd.end(), value.begin(), value.end());
    Kavra::CKavraSocketIns session;
    // The lock keeps the session bound to this slot while Execute runs, and 0x9000 is the key's
    // success status.
    Kavra::CSlotAutoConnectAndLock lock(session, slot);
    ASSERT_EQ(session.Execute(cmd.data(), uint32_t(cmd.size())), 0x9000);
}

TEST_F(ParamsTest, RecordListAndChainedRead) {
    Insert();
    std::vector<uint8_t> record(2500);
    // The i * 7 pattern makes a chunk that is shifted or repeated during the read fail the
    // comparison.
    for (size_t i = 0; i < record.size(); ++i) record[i] = uint8_t(i * 7);
    StoreRecord(slot, 3, record);
    StoreRecord(slot, 5, {1, 2, 3});

    // Entries are three bytes each with the record number first (3 at byte 0, 5 at byte 3). The
    // count is at byte 48, so 16 entries fill the 48 bytes before it.
    uint8_t list[52];
    ASSERT_EQ(KavraT_ManTokenParam(slot, KAVRA_PARAM_CERT_LIST, list), 0u);
    uint32_t count = 0;
    std::memcpy(&count, list + 48, 4);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(list[0], 3);
    EXPECT_EQ(list[3], 5);

    // Record number in byte 0 on input, total length in bytes 3 to 6 on output, and data from byte
    // 7. The rest of the buffer is prefilled with 0xEE.
    std::vector<uint8_t> data(7 + 4096, 0xEE);
    data[0] = 3;
    ASSERT_EQ(KavraT_ManTokenParam(slot, KAVRA_PARAM_CERT_READ, data.data()), 0u);
    uint32_t total = 0;
    std::memcpy(&total, data.data() + 3, 4);
    ASSERT_EQ(total, record.size());
    EXPECT_EQ(0, std::memcmp(data.data() + 7, record.data(), record.size()));
    // Every byte after the record must be zero, so the call clears the unused room rather than
    // leaving the fill.
    for (size_t i = 7 + total; i < data.size(); ++i) ASSERT_EQ(data[i], 0) << i;

    // A record the key does not have: the key's refusal is returned, not thrown.
    data[0] = 9;
    // The key's status 6A88 sits in the low 16 bits of the result, and the length field must be
    // set to 0 even on refusal.
    EXPECT_EQ(KavraT_ManTokenParam(slot, KAVRA_PARAM_CERT_READ, data.data()), 0xE0E06A88u);
    std::memcpy(&total, data.data() + 3, 4);
    EXPECT_EQ(total, 0u);
}

// A four-byte length in host byte order, followed by the code without a terminator. A 16-character
// code gives 20 bytes.
std::vector<uint8_t> UnlockData(const std::string& code) {
    std::vector<uint8_t> data(4 + code.size());
    const uint32_t n = uint32_t(code.size());
    std::memcpy(data.data(), &n, 4);
    std::memcpy(data.data() + 4, code.data(), code.size());
    return data;
}

TEST_F(ParamsTest, UnlockCodeResetsTheUserPinToTheDefault) {
    Insert();
    const std::string next = "k2j4h6";
    ASSERT_EQ(KavraT_ChangePin(slot, 2, U(DefaultPin()), 6, U(next), L(next)), 0u);
    auto code = UnlockData("8c1f-77aa-unlock");
    // The key takes an unlock code only from a logged-in user.
    EXPECT_EQ(KavraT_ManTokenParam(slot, KAVRA_PARAM_WRITE_UNLOCK, code.data()), 0xE0E06982u);
    ASSERT_EQ(Login(next), 0u);
    ASSERT_EQ(KavraT_ManTokenParam(slot, KAVRA_PARAM_WRITE_UNLOCK, code.data()), 0u);
    // Six wrong logins use up all six tries, so the right PIN then gets 0xE0110010, the blocked
    // result.
    for (int i = 0; i < 6; ++i) Login("000000");
    EXPECT_EQ(Login(next), 0xE0110010u);

    auto wrong = UnlockData("not-the-code");
    EXPECT_NE(KavraT_ManTokenParam(slot, KAVRA_PARAM_UNLOCK, wrong.data()), 0u);
    ASSERT_EQ(KavraT_ManTokenParam(slot, KAVRA_PARAM_UNLOCK, code.data()), 0u);
    // The right code unblocks the PIN and restores the default, not the PIN that was set before
    // blocking.
    EXPECT_EQ(Login(DefaultPin()), 0u);
}

struct InitCase {
    const char* model;
};

class InitTokenTest : public KeyTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(InitTokenTest, InitialisesEachModel) {
    KeyOptions options;
    options.model = GetParam().model;
    Insert(options);
    SetPinCache(true);
    ASSERT_EQ(Login(DefaultPin()), 0u);
    uint32_t settings = 0x5;
    // Setting 0x5 turns on bits 0 and 2. After initialisation bit 0 must be cleared, bit 2 kept,
    // and token flag 0x80000 cleared.
    ASSERT_EQ(KavraT_ManTokenParam(slot, KAVRA_PARAM_SETTINGS_WRITE, &settings), 0u);

    const std::string admin = AdminPin();
    const std::string pin = "Init42";
    const std::string label = "Alice";
    _S_DEV_INITINFO info{};
    info.size = sizeof info;
    info.soPinLen = L(admin);
    info.soPin = U(admin);
    info.userPinLen = L(pin);
    info.userPin = U(pin);
    info.labelLen = L(label);
    info.label = U(label);
    ASSERT_EQ(KavraT_InitToken(slot, &info), 0u);

    const _S_DEV_CONFIG config = Config();
    // A 5-character label is padded with 27 spaces to fill the 32-byte field.
    EXPECT_EQ(0, std::memcmp(config.a311.tokenInfo.label, "Alice                           ", 32));
    EXPECT_EQ(config.a311.param305 & 1u, 0u);
    EXPECT_EQ(config.a311.param305 & 4u, 4u);
    EXPECT_EQ(config.a311.tokenInfo.flags & 0x80000u, 0u);
    // The PIN cache was emptied, the new PIN works, the old one does not.
    EXPECT_EQ(KavraT_Login(slot, 2, nullptr, 0), 0xE011FFFFu);
    EXPECT_EQ(Login(pin), 0u);
    // 0xE0110015 is the wrong-PIN result with five tries left, the same countdown value as one
    // wrong login.
    EXPECT_EQ(Login(DefaultPin()), 0xE0110015u);
}

INSTANTIATE_TEST_SUITE_P(Models, InitTokenTest,
                         ::testing::Values(InitCase{"Q731"}, InitCase{"Q732"}, InitCase{"Q733"}, InitCase{"Q734"}));

TEST_F(ParamsTest, InitTokenCutsLongLabelsAndChecksTheAdministrator) {
    Insert();
    const std::string pin = "Init42";
    const std::string label(40, 'L');
    const std::string wrongAdmin = "not-admin";
    _S_DEV_INITINFO info{};
    info.size = sizeof info;
    info.userPinLen = L(pin);
    info.userPin = U(pin);
    info.labelLen = L(label);
    info.label = U(label);
    info.soPinLen = L(wrongAdmin);
    info.soPin = U(wrongAdmin);
    // Only when caps bit 0x08 is set is a wrong administrator PIN expected to make initialisation
    // fail.
    const bool checksAdmin = Config().a310.caps & 0x08;
    if (checksAdmin) {
        EXPECT_NE(KavraT_InitToken(slot, &info), 0u);
    }
    const std::string admin = AdminPin();
    info.soPinLen = L(admin);
    info.soPin = U(admin);
    ASSERT_EQ(KavraT_InitToken(slot, &info), 0u);
    // The 40-character label is cut to its first 32 bytes.
    EXPECT_EQ(0, std::memcmp(Config().a311.tokenInfo.label, label.data(), 32));
    // A null info pointer gives 0xE0110001, the same result as the other argument errors.
    EXPECT_EQ(KavraT_InitToken(slot, nullptr), 0xE0110001u);
}

TEST_F(ParamsTest, ClearTokenForgetsObjectsAndLabel) {
    Insert();
    char label[32];
    std::memset(label, 'X', sizeof label);
    ASSERT_EQ(KavraT_ManTokenParam(slot, KAVRA_PARAM_LABEL, label), 0u);
    // Mode 0 keeps the label. Mode 1 also resets the label to 32 spaces and leaves the 228-byte
    // object header all zero.
    ASSERT_EQ(KavraT_ClearToken(slot, 0), 0u);
    EXPECT_EQ(0, std::memcmp(Config().a311.tokenInfo.label, label, 32));
    ASSERT_EQ(KavraT_ClearToken(slot, 1), 0u);
    EXPECT_EQ(0, std::memcmp(Config().a311.tokenInfo.label, std::string(32, ' ').data(), 32));
    uint8_t header[228];
    uint32_t len = sizeof header;
    ASSERT_EQ(KavraT_ReadObject(slot, 0, KAVRA_OBJECT_HEADER_ID, header, &len), 0u);
    for (uint8_t b : header) ASSERT_EQ(b, 0);
}

}  // namespace

namespace {

std::vector<uint8_t> HexBytes(const std::string& hex) {
    std::vector<uint8_t> out;
    // std::stoi with base 16 parses one pair at a time, and the i + 1 bound drops an odd trailing
    // digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST_F(ParamsTest, InitTokenWithTheInitialisationKey) {
    Insert();
    ASSERT_TRUE(Config().a310.caps & 0x08);
    const std::vector<uint8_t> initKey = HexBytes(kavra::secrets::InitKeyHex());
    ASSERT_EQ(initKey.size(), 16u);
    const std::string pin = "Key7Init";
    _S_DEV_INITINFO info{};
    info.size = sizeof info;
    info.userPinLen = L(pin);
    info.userPin = U(pin);
    // The 16-byte initialisation key is passed in adminKey in place of an administrator PIN, and
    // caps bit 0x08 is required for this path.
    info.adminKey = initKey.data();
    ASSERT_EQ(KavraT_InitToken(slot, &info), 0u);
    EXPECT_EQ(Login(pin), 0u);
    // A wrong key is refused by the key.
    std::vector<uint8_t> wrong = initKey;
    // Flipping every bit of the first byte is enough for the key to refuse initialisation.
    wrong[0] ^= 0xFF;
    info.adminKey = wrong.data();
    EXPECT_NE(KavraT_InitToken(slot, &info), 0u);
}

TEST_F(ParamsTest, OptionParametersMoveTheirBytes) {
    Insert();
    uint8_t one = 0x5C;
    // These numeric codes have no named constants. 21 and 22 are given a set byte, 23 and 24 a
    // zeroed byte, and 25 and 26 two bytes. Each must return 0.
    EXPECT_EQ(KavraT_ManTokenParam(slot, 21, &one), 0u);
    EXPECT_EQ(KavraT_ManTokenParam(slot, 22, &one), 0u);
    uint8_t byte = 0;
    EXPECT_EQ(KavraT_ManTokenParam(slot, 23, &byte), 0u);
    EXPECT_EQ(KavraT_ManTokenParam(slot, 24, &byte), 0u);
    uint8_t two[2] = {};
    EXPECT_EQ(KavraT_ManTokenParam(slot, 25, two), 0u);
    EXPECT_EQ(KavraT_ManTokenParam(slot, 26, two), 0u);
    uint32_t word = 0x01020304;
    EXPECT_EQ(KavraT_ManTokenParam(slot, 2, &word), 0u);
    // Code 2 takes a word that then shows up as a311.param2.
    EXPECT_EQ(uint32_t(Config().a311.param2), word);
    // Code 16 takes a four-byte length in host byte order followed by that many bytes, 8 in this
    // case.
    uint8_t block[4 + 8] = {8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(KavraT_ManTokenParam(slot, 16, block), 0u);
    uint8_t eight[8] = {0x80, 1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(KavraT_ManTokenParam(slot, 302, eight), 0u);
    uint32_t p303 = 0xFFFFFFFF;
    EXPECT_EQ(KavraT_ManTokenParam(slot, 303, &p303), 0u);
    // The 0xFFFFFFFF fill must be replaced by the device's param303.
    EXPECT_EQ(p303, Config().devInfo.param303);
    // A block longer than one length byte can carry is refused before the key.
    uint8_t big[4 + 300] = {0x2C, 0x01, 0, 0};
    EXPECT_EQ(KavraT_ManTokenParam(slot, 16, big), 0xE0110001u);
}

}  // namespace
