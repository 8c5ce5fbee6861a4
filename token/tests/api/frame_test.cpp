// The API frame: guard, function table, context, key list, events and device
// information against scripted endpoints; the service-stopped behaviour.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "../support/scripted_service.h"
#include "api/context_state.h"
#include "api/guard.h"
#include "device/crv_exception.h"
#include "kavra/token_api.h"

using kavra::test::Bytes;
using kavra::test::Concat;
using kavra::test::Hex;
using kavra::test::ScopedRuntimeDir;
using kavra::test::ScriptedEndpoint;

namespace {

// A thrown code comes back unchanged as its 32-bit form, so -1 becomes 0xFFFFFFFF; ARX codes pass
// through too, and any other exception, even one not derived from std::exception, becomes
// KAVRA_ERR_GENERAL.
TEST(Guard, TurnsEveryExceptionIntoACode) {
    EXPECT_EQ(Kavra::Guarded("t", [] { return KAVRA_RV{7}; }), 7u);
    EXPECT_EQ(Kavra::Guarded("t", []() -> KAVRA_RV { KAVRA_THROW(0xE0E06983L, "X"); }), 0xE0E06983u);
    EXPECT_EQ(Kavra::Guarded("t", []() -> KAVRA_RV { KAVRA_THROW(-1, "ClientSendData"); }), 0xFFFFFFFFu);
    EXPECT_EQ(Kavra::Guarded("t", []() -> KAVRA_RV { ARX::ArxThrow(0x80070057L); }), 0x80070057u);
    EXPECT_EQ(Kavra::Guarded("t", []() -> KAVRA_RV { throw std::runtime_error("x"); }), KAVRA_ERR_GENERAL);
    EXPECT_EQ(Kavra::Guarded("t", []() -> KAVRA_RV { throw 5; }), KAVRA_ERR_GENERAL);
}

TEST(FunctionTable, VersionOrderAndPlaceholders) {
    KAVRA_FUNCTION_LIST* list = nullptr;
    ASSERT_EQ(KavraT_GetFunctionList(&list), 0u);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(KavraT_GetFunctionList(nullptr), KAVRA_ERR_INVAILDPARAM);
    const uint8_t version[4] = {1, 0, 1, 3};
    EXPECT_EQ(std::memcmp(list->version, version, 4), 0);
    // Every one of the 47 entries is set; spot-check the order at the ends and seams.
    void* const* entries = reinterpret_cast<void* const*>(reinterpret_cast<const uint8_t*>(list) + 8);
    for (int i = 0; i < 47; ++i) EXPECT_NE(entries[i], nullptr) << i;
    EXPECT_EQ(entries[0], reinterpret_cast<void*>(&KavraT_ContextInit));
    EXPECT_EQ(entries[3], reinterpret_cast<void*>(&KavraT_GetSlotList));
    EXPECT_EQ(entries[10], reinterpret_cast<void*>(&KavraT_GetDeviceInfo));
    EXPECT_EQ(entries[14], reinterpret_cast<void*>(&KavraT_ReadObjectEx));
    EXPECT_EQ(entries[17], reinterpret_cast<void*>(&KavraT_Login));
    EXPECT_EQ(entries[35], reinterpret_cast<void*>(&KavraT_EccDecrypt));
    EXPECT_EQ(entries[41], reinterpret_cast<void*>(&KavraT_GetDevName));
    EXPECT_EQ(entries[43], reinterpret_cast<void*>(&KavraT_WaitForEventEx));
    EXPECT_EQ(entries[46], reinterpret_cast<void*>(&KavraT_DevAlgCalcInit));
    // These entries are placeholders that return 0.
    EXPECT_EQ(list->KavraT_ContextFinal(), 0u);
    EXPECT_EQ(list->KavraT_AddCertToSystem(), 0u);
}

// The runtime directory has no endpoint, so no service answers: the guarded calls return 1, while
// both ContextInit forms let the exception out, one CCrvException holding 1, the Ex forms an
// ARX::CArxException.
TEST(ServiceStopped, GuardedCallsReturnOneAndContextInitThrows) {
    ScopedRuntimeDir dir;
    uint32_t slots[4];
    uint32_t count = 4;
    EXPECT_EQ(KavraT_GetSlotList(1, slots, &count), 1u);
    _S_DEV_CONFIG config{};
    EXPECT_EQ(KavraT_GetDeviceInfo(1, 0, &config), 1u);
    _KAVRA_EVENT_INFO event{};
    EXPECT_EQ(KavraT_WaitForEvent(1, 0, &event), 1u);
    EXPECT_EQ(KavraT_AppendEventInfo(0, &event), 1u);
    uint8_t random[8];
    EXPECT_EQ(KavraT_GetRandBytes(1, random, 8), 1u);
    try {
        KavraT_ContextInit();
        FAIL() << "no exception";
    } catch (const Kavra::CCrvException& e) {
        EXPECT_EQ(static_cast<long>(e), 1);
    }
    uint32_t offset = 0;
    EXPECT_THROW(KavraT_ContextInitEx(&offset), ARX::CArxException);
    EXPECT_THROW(KavraT_WaitForEventEx(1, 0, &event, &offset), ARX::CArxException);
}

// No endpoint exists, so a connection attempt would give 1; getting KAVRA_ERR_INVAILDPARAM shows
// the pointers are checked before connecting.
TEST(Arguments, NullPointersAreRefusedWithoutConnecting) {
    ScopedRuntimeDir dir;
    uint32_t length = 0;
    char name[16];
    EXPECT_EQ(KavraT_GetDevName(1, name, nullptr), KAVRA_ERR_INVAILDPARAM);
    EXPECT_EQ(KavraT_GetDevName(1, nullptr, &length), KAVRA_ERR_INVAILDPARAM);
    EXPECT_EQ(KavraT_GetDeviceInfo(1, 0, nullptr), KAVRA_ERR_INVAILDPARAM);
    EXPECT_EQ(KavraT_AppendEventInfo(0, nullptr), KAVRA_ERR_INVAILDPARAM);
    EXPECT_EQ(KavraT_WaitForEvent(1, 0, nullptr), KAVRA_ERR_INVAILDPARAM);
    EXPECT_EQ(KavraT_GetSlotList(1, nullptr, nullptr), KAVRA_ERR_INVAILDPARAM);
}

struct ListCase {
    const char* name;
    // The slot numbers as 4-byte little-endian values, so "03000000" is slot 3.
    std::string replyData;  // after the three header bytes
    uint32_t capacity;
    KAVRA_RV result;
    std::vector<uint32_t> slots;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class KeyList : public ::testing::TestWithParam<ListCase> {};

// The reply is three header bytes, the slot data and status 9000; the extra element past capacity
// is a sentinel that must survive. In MoreThanFit three slots meet capacity 2: the first two are
// copied, count is 2 and the code is KAVRA_ERR_P11_BUFFER_TOO_SMALL.
TEST_P(KeyList, CopiesAtMostTheCallersCount) {
    const ListCase& c = GetParam();
    ScopedRuntimeDir dir;
    ScriptedEndpoint control(dir.path(), 0, [&](const Bytes& r) {
        EXPECT_EQ(r, Hex("000002FFFF"));
        return Concat(Concat(Hex("000000"), Hex(c.replyData)), Hex("9000"));
    });
    std::vector<uint32_t> slots(c.capacity + 1, 0xAAAAAAAAu);
    uint32_t count = c.capacity;
    EXPECT_EQ(KavraT_GetSlotList(1, slots.data(), &count), c.result);
    ASSERT_EQ(count, c.slots.size());
    for (size_t i = 0; i < c.slots.size(); ++i) EXPECT_EQ(slots[i], c.slots[i]);
    EXPECT_EQ(slots[c.capacity], 0xAAAAAAAAu) << "written beyond the count";
}

INSTANTIATE_TEST_SUITE_P(Replies, KeyList,
                         ::testing::Values(ListCase{"None", "", 10, 0, {}},
                                           ListCase{"One", "03000000", 10, 0, {3}},
                                           ListCase{"Two", "0100000002000000", 10, 0, {1, 2}},
                                           ListCase{"MoreThanFit", "010000000200000003000000", 2,
                                                    KAVRA_ERR_P11_BUFFER_TOO_SMALL, {1, 2}}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(KeyList, ReplyWithoutHeaderFails) {
    ScopedRuntimeDir dir;
    // A single byte before the status is shorter than the three-byte header.
    ScriptedEndpoint control(dir.path(), 0, [](const Bytes&) { return Hex("00 9000"); });
    uint32_t slots[2];
    uint32_t count = 2;
    EXPECT_EQ(KavraT_GetSlotList(1, slots, &count), KAVRA_ERR_INVAILDDATA);
}

TEST(KeyList, RefusedStatusSurfaces) {
    ScopedRuntimeDir dir;
    ScriptedEndpoint control(dir.path(), 0, [](const Bytes&) { return Hex("6A80"); });
    uint32_t slots[2];
    uint32_t count = 2;
    // A refused status word comes back as 0xE0E0 followed by the two status bytes.
    EXPECT_EQ(KavraT_GetSlotList(1, slots, &count), 0xE0E06A80u);
}

TEST(Context, StoresTheOffsetFromTheService) {
    ScopedRuntimeDir dir;
    ScriptedEndpoint control(dir.path(), 0, [](const Bytes& r) {
        EXPECT_EQ(r, Hex("070002FFFF"));
        // The data 0000012C is read big-endian: 0x12C is 300.
        return Hex("070004 0000012C 9000");
    });
    Kavra::g_u32EventOffset = 0;
    EXPECT_EQ(KavraT_ContextInit(), 0u);
    EXPECT_EQ(Kavra::g_u32EventOffset, 300u);
    uint32_t offset = 0;
    EXPECT_EQ(KavraT_ContextInitEx(&offset), 0u);
    EXPECT_EQ(offset, 300u);
}

TEST(Events, NoEventLeavesRecordAndOffset) {
    ScopedRuntimeDir dir;
    ScriptedEndpoint control(dir.path(), 0, [](const Bytes& r) {
        // The request ends with the stored offset 7 as four bytes.
        EXPECT_EQ(r, Hex("040009 00000000 01 00000007"));
        // A reply without data means no event: the record keeps its 0x5A fill and the offset stays
        // at 7.
        return Hex("080000 9000");
    });
    Kavra::g_u32EventOffset = 7;
    _KAVRA_EVENT_INFO event;
    std::memset(&event, 0x5A, sizeof(event));
    EXPECT_EQ(KavraT_WaitForEvent(1, 0, &event), KAVRA_ERR_NO_EVENT);
    EXPECT_EQ(Kavra::g_u32EventOffset, 7u);
    EXPECT_EQ(event.type, 0x5A5A5A5Au);
}

TEST(Events, ReceivedEventMovesTheOffset) {
    ScopedRuntimeDir dir;
    _KAVRA_EVENT_INFO sent{};
    sent.type = KAVRA_EVENT_OBJECTS_CREATED;
    sent.offset = 42;
    sent.slot = 2;
    Bytes record(reinterpret_cast<uint8_t*>(&sent), reinterpret_cast<uint8_t*>(&sent) + sizeof(sent));
    ScriptedEndpoint control(dir.path(), 0,
                             [&](const Bytes&) { return Concat(Concat(Hex("04014C"), record), Hex("9000")); });
    _KAVRA_EVENT_INFO event{};
    uint32_t offset = 0;
    EXPECT_EQ(KavraT_WaitForEventEx(0, 1, &event, &offset), 0u);
    // The Ex form moves the caller's offset to the event's offset instead of the global one.
    EXPECT_EQ(offset, 42u);
    EXPECT_EQ(event.type, KAVRA_EVENT_OBJECTS_CREATED);
    EXPECT_EQ(event.slot, 2u);
}

TEST(Events, OversizedEventIsRefused) {
    ScopedRuntimeDir dir;
    ScriptedEndpoint control(dir.path(), 0,
                             [](const Bytes&) { return Concat(Concat(Hex("04014D"), Bytes(333, 1)), Hex("9000")); });
    _KAVRA_EVENT_INFO event{};
    EXPECT_EQ(KavraT_WaitForEvent(0, 1, &event), KAVRA_ERR_INVAILDDATA);
}

// A key whose device information, PIN states and configuration files are scripted.
Bytes DeviceInfo(const std::string& second, size_t size = 128) {
    Bytes info(size, 0);
    std::memcpy(info.data() + 4, "Q733", 4);
    std::memcpy(info.data() + 20, "SERIAL0000000001", 16);
    std::memcpy(info.data() + 36, second.data(), std::min<size_t>(second.size(), 16));
    std::memcpy(info.data() + 52, "THIRDID000000003", 16);
    return info;
}

struct ScriptedKey {
    Bytes devInfo;
    Bytes a310 = Bytes(18, 0);
    Bytes a311 = Bytes(181, 0);
    uint16_t selected = 0;
    // Answers device information, the two PIN-state reads, file selects whose last two bytes name
    // the file, binary reads of the first r[4] bytes of the selected file and the name command;
    // anything else gets 6D00.
    Bytes Answer(const Bytes& r) {
        if (r == Hex("F0F6000000")) return Concat(devInfo, Hex("9000"));
        if (r == Hex("10F6001004")) return Hex("01000600 9000");
        if (r == Hex("10F6001104")) return Hex("00000A00 9000");
        if (r.size() == 7 && r[1] == 0xA4) {
            selected = static_cast<uint16_t>((r[5] << 8) | r[6]);
            return Hex("9000");
        }
        if (r[1] == 0xB0) {
            const Bytes& file = selected == 0xA310 ? a310 : a311;
            return Concat(Bytes(file.begin(), file.begin() + r[4]), Hex("9000"));
        }
        if (r == Hex("111105")) return Hex("4B415652412D31 9000");
        return Hex("6D00");
    }
};

TEST(DeviceInfo, FillsTheRecord) {
    ScopedRuntimeDir dir;
    ScriptedKey key;
    key.devInfo = DeviceInfo("SECONDID00000002");
    key.a310[2] = 0x00;
    key.a310[3] = 0x01;  // 256, host order
    std::memcpy(key.a310.data() + 4, "Q731", 4);
    key.a310[8] = 8;
    std::memcpy(key.a311.data() + 4, "MY LABEL", 8);
    key.a311[164] = 0x11;
    ScriptedEndpoint endpoint(dir.path(), 5, [&](const Bytes& r) { return key.Answer(r); });
    _S_DEV_CONFIG config;
    std::memset(&config, 0, sizeof(config));
    config.size = sizeof(config);
    ASSERT_EQ(KavraT_GetDeviceInfo(5, 0xE0000, &config), 0u);
    EXPECT_EQ(std::string(config.devInfo.familyCode, 4), "Q733");
    EXPECT_EQ(std::string(config.devInfo.serial, 16), "SERIAL0000000001");
    EXPECT_EQ(std::string(config.a311.tokenInfo.serial, 16), "SERIAL0000000001");
    EXPECT_EQ(std::string(config.a310.model, 4), "Q731");
    EXPECT_EQ(config.a310.keyPairCount, 8);
    EXPECT_EQ(config.a310.caps & 0x60, 0x60);
    EXPECT_EQ(std::string(config.a311.tokenInfo.label, 8), "MY LABEL");
    EXPECT_EQ(config.a311.param2, 0x11u);
    // The PIN-state reply 01000600 gives state bytes 1, 0, 6, 0, and 00000A00 gives 10 in the
    // third so-PIN byte.
    EXPECT_EQ(config.userPinState[0], 1);
    EXPECT_EQ(config.userPinState[2], 6);
    EXPECT_EQ(config.soPinState[2], 10);
    // The call resets size to 396 even though the caller passed sizeof(config).
    EXPECT_EQ(config.size, 396u);
}

TEST(DeviceInfo, SerialFallsBackToTheThirdIdentifier) {
    // A second identifier of ASCII zeros, or one left as zero bytes, makes both serial fields take
    // the third identifier.
    for (const std::string& second : {std::string("0000000000000000"), std::string()}) {
        ScopedRuntimeDir dir;
        ScriptedKey key;
        key.devInfo = DeviceInfo(second);
        ScriptedEndpoint endpoint(dir.path(), 1, [&](const Bytes& r) { return key.Answer(r); });
        _S_DEV_CONFIG config{};
        ASSERT_EQ(KavraT_GetDeviceInfo(1, 0, &config), 0u);
        EXPECT_EQ(std::string(config.devInfo.serial, 16), "THIRDID000000003");
        EXPECT_EQ(std::string(config.a311.tokenInfo.serial, 16), "THIRDID000000003");
    }
}

TEST(DeviceInfo, OversizedDeviceInformationIsAnError) {
    ScopedRuntimeDir dir;
    ScriptedKey key;
    key.devInfo = DeviceInfo("SECONDID00000002", 129);
    ScriptedEndpoint endpoint(dir.path(), 1, [&](const Bytes& r) { return key.Answer(r); });
    _S_DEV_CONFIG config;
    std::memset(&config, 0x77, sizeof(config));
    EXPECT_EQ(KavraT_GetDeviceInfo(1, 0, &config), KAVRA_ERR_INVAILDDATA);
    // The 129-byte reply is refused before anything is copied, so the 0x77 fill stays in the a310
    // part.
    EXPECT_EQ(config.a310.model[0], 0x77) << "copied beyond the device information";
}

TEST(DeviceName, CopiesTheReplyData) {
    ScopedRuntimeDir dir;
    ScriptedKey key;
    ScriptedEndpoint endpoint(dir.path(), 1, [&](const Bytes& r) { return key.Answer(r); });
    std::vector<char> name(KAVRA_DEV_NAME_MAX);
    uint32_t length = 0;
    EXPECT_EQ(KavraT_GetDevName(1, name.data(), &length), 0u);
    // The name is the reply data of the 111105 command, 7 bytes.
    EXPECT_EQ(std::string(name.data(), length), "KAVRA-1");
}

}  // namespace
