// The token API against a real virtual key service: key list, context, device
// information, events between processes, status words and the stopped service.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "api/context_state.h"
#include "device/crv_exception.h"
#include "device/kavra_socket.h"
#include "kavra/test/keysim_fixture.h"
#include "kavra/token_api.h"

namespace {

using kavra::test::KeyOptions;
using kavra::test::KeySim;

// At most 10 slots, in the order the service lists them; a failing call is reported by EXPECT_EQ
// and yields whatever count remained.
std::vector<uint32_t> SlotList() {
    uint32_t slots[10];
    uint32_t count = 10;
    EXPECT_EQ(KavraT_GetSlotList(1, slots, &count), 0u);
    return {slots, slots + count};
}

TEST(KeySimApi, KeyListFollowsInsertAndRemove) {
    KeySim sim;
    EXPECT_TRUE(SlotList().empty());
    const uint32_t a = sim.createAndInsert();
    EXPECT_EQ(SlotList(), std::vector<uint32_t>{a});
    const uint32_t b = sim.createAndInsert();
    // Slots are listed in insertion order, and removing one leaves the rest in place.
    EXPECT_EQ(SlotList(), (std::vector<uint32_t>{a, b}));
    sim.remove(a);
    EXPECT_EQ(SlotList(), std::vector<uint32_t>{b});
}

TEST(KeySimApi, ContextOffsetCountsTheEvents) {
    KeySim sim;
    uint32_t before = 0;
    ASSERT_EQ(KavraT_ContextInitEx(&before), 0u);
    sim.createAndInsert();
    uint32_t after = 0;
    ASSERT_EQ(KavraT_ContextInitEx(&after), 0u);
    // Inserting a key posts an event, so the service's offset grows.
    EXPECT_GT(after, before);
    ASSERT_EQ(KavraT_ContextInit(), 0u);
    EXPECT_EQ(Kavra::g_u32EventOffset, after);
}

TEST(KeySimApi, DeviceInformationFields) {
    KeySim sim;
    KeyOptions options;
    options.model = "Q734";
    options.serial = "KV0000000042";
    options.label = "Payroll key";
    const uint32_t slot = sim.createAndInsert(options);
    _S_DEV_CONFIG config;
    std::memset(&config, 0, sizeof(config));
    config.size = sizeof(config);
    ASSERT_EQ(KavraT_GetDeviceInfo(slot, 0xE0000, &config), 0u);
    EXPECT_EQ(std::string(config.devInfo.familyCode, 4), "Q734");
    EXPECT_EQ(std::string(config.devInfo.serial, 12), "KV0000000042");
    EXPECT_EQ(std::string(config.a311.tokenInfo.serial, 12), "KV0000000042");
    EXPECT_EQ(std::string(config.a310.model, 4), "Q734");
    EXPECT_GE(config.a310.keyPairCount, 1);
    EXPECT_EQ(std::string(config.a311.tokenInfo.label, 11), "Payroll key");
    // The label field is padded with spaces after its 11 characters.
    EXPECT_EQ(config.a311.tokenInfo.label[11], ' ');
    EXPECT_GT(config.a311.tokenInfo.totalPublicMemory, 0u);
    EXPECT_EQ(config.userPinState[0], 1) << "factory-default user PIN";
    EXPECT_EQ(config.userPinState[2], 6);
    EXPECT_GT(config.soPinState[2], 0);
    EXPECT_EQ(config.size, 396u);
}

TEST(KeySimApi, DeviceNameAndRandomBytes) {
    KeySim sim;
    const uint32_t slot = sim.createAndInsert();
    std::vector<char> name(KAVRA_DEV_NAME_MAX);
    uint32_t length = 0;
    ASSERT_EQ(KavraT_GetDevName(slot, name.data(), &length), 0u);
    EXPECT_GT(length, 0u);
    uint8_t a[20] = {}, b[20] = {};
    ASSERT_EQ(KavraT_GetRandBytes(slot, a, sizeof(a)), 0u);
    ASSERT_EQ(KavraT_GetRandBytes(slot, b, sizeof(b)), 0u);
    // Two 20-byte draws that match would point to a fixed source.
    EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);
}

TEST(KeySimApi, EventPostedByOneProcessReachesAnother) {
    KeySim sim;
    const uint32_t slot = sim.createAndInsert();
    ASSERT_EQ(KavraT_ContextInit(), 0u);
    _KAVRA_EVENT_INFO none{};
    EXPECT_EQ(KavraT_WaitForEvent(1, 0, &none), KAVRA_ERR_NO_EVENT);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _KAVRA_EVENT_INFO event{};
        event.type = KAVRA_EVENT_OBJECTS_CREATED;
        event.slot = slot;
        ::_exit(KavraT_AppendEventInfo(0, &event) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const uint32_t offset = Kavra::g_u32EventOffset;
    _KAVRA_EVENT_INFO event{};
    // With these arguments the call waits; the event was appended before it, so it returns at
    // once.
    ASSERT_EQ(KavraT_WaitForEvent(0, 1, &event), 0u);  // blocks until an event is there
    EXPECT_EQ(event.type, KAVRA_EVENT_OBJECTS_CREATED);
    EXPECT_EQ(event.slot, slot);
    EXPECT_GT(event.offset, offset);
    EXPECT_EQ(Kavra::g_u32EventOffset, event.offset);
    // The global offset was moved to the event, so an immediate second poll finds nothing.
    EXPECT_EQ(KavraT_WaitForEvent(1, 0, &event), KAVRA_ERR_NO_EVENT);
}

TEST(KeySimApi, RemovalEventAndCallerOffset) {
    KeySim sim;
    const uint32_t slot = sim.createAndInsert();
    uint32_t offset = 0;
    ASSERT_EQ(KavraT_ContextInitEx(&offset), 0u);
    sim.remove(slot);
    _KAVRA_EVENT_INFO event{};
    ASSERT_EQ(KavraT_WaitForEventEx(1, 0, &event, &offset), 0u);
    EXPECT_EQ(event.type, KAVRA_EVENT_KEY_REMOVED);
    EXPECT_EQ(event.slot, slot);
    EXPECT_EQ(offset, event.offset);
    EXPECT_EQ(KavraT_WaitForEventEx(1, 0, &event, &offset), KAVRA_ERR_NO_EVENT);
}

TEST(KeySimApi, StatusWordsSurfaceAsCodes) {
    KeySim sim;
    const uint32_t slot = sim.createAndInsert();
    struct Case {
        const char* match;
        const char* sw;
        KAVRA_RV code;
    } cases[] = {{"F0F6", "6A82", 0xE0E06A82u}, {"00B0", "6B00", 0xE0E06B00u}, {"10F6", "6983", 0xE0E06983u}};
    for (const Case& c : cases) {
        // The fault answers the next command matching the given bytes with the status word, once,
        // so the second call succeeds.
        sim.fault(slot, {"status", c.sw, "--match", c.match});
        _S_DEV_CONFIG config{};
        EXPECT_EQ(KavraT_GetDeviceInfo(slot, 0, &config), c.code) << c.match;
        EXPECT_EQ(KavraT_GetDeviceInfo(slot, 0, &config), 0u) << "the fault fires once";
    }
}

TEST(KeySimApi, RemovedKeyFailsCleanly) {
    KeySim sim;
    const uint32_t slot = sim.createAndInsert();
    sim.remove(slot);
    _S_DEV_CONFIG config{};
    // A removed key gives 1, as a stopped service does.
    EXPECT_EQ(KavraT_GetDeviceInfo(slot, 0, &config), 1u);
    uint8_t random[8];
    EXPECT_EQ(KavraT_GetRandBytes(slot, random, 8), 1u);
}

TEST(KeySimApi, KeyRemovedDuringACallGivesTheServiceCode) {
    KeySim sim;
    const uint32_t slot = sim.createAndInsert();
    sim.fault(slot, {"remove", "--match", "10F6"});
    _S_DEV_CONFIG config{};
    // A key pulled while the call runs gives the service's no-device code instead of 1.
    EXPECT_EQ(KavraT_GetDeviceInfo(slot, 0, &config), KAVRA_ERR_PINPAD_NO_DEVICE);
}

TEST(KeySimApi, ServiceStopped) {
    KeySim sim;
    const uint32_t slot = sim.createAndInsert();
    sim.stop();
    uint32_t slots[4];
    uint32_t count = 4;
    EXPECT_EQ(KavraT_GetSlotList(1, slots, &count), 1u);
    _S_DEV_CONFIG config{};
    EXPECT_EQ(KavraT_GetDeviceInfo(slot, 0, &config), 1u);
    _KAVRA_EVENT_INFO event{};
    EXPECT_EQ(KavraT_WaitForEvent(1, 0, &event), 1u);
    EXPECT_EQ(KavraT_AppendEventInfo(0, &event), 1u);
    try {
        KavraT_ContextInit();
        FAIL() << "no exception";
    } catch (const Kavra::CCrvException& e) {
        EXPECT_EQ(static_cast<long>(e), 1);
    }
}

class KeySimChunks : public ::testing::TestWithParam<uint32_t> {};

TEST_P(KeySimChunks, WriteAndReadBackInChunks) {
    KeySim sim;
    const uint32_t slot = sim.createAndInsert();
    const uint32_t length = GetParam();
    std::vector<uint8_t> data(length);
    // i * 13 + 5 wraps modulo 256, so chunks joined in the wrong order or at the wrong offset
    // would not compare equal.
    for (uint32_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 13 + 5);
    Kavra::CKavraSocketIns session;
    Kavra::CSlotAutoConnectAndLock connection(session, slot);
    session.Kavra_UpdateBin(Kavra::CKavraSocketIns::kFilePrivateArea, 3, length, data.data());
    std::vector<uint8_t> back(length);
    session.Kavra_ReadBin(Kavra::CKavraSocketIns::kFilePrivateArea, 3, length, back.data());
    EXPECT_EQ(back, data);
}

// 255 and 300 lie around a one-byte length, and 20000 needs many chunks.
INSTANTIATE_TEST_SUITE_P(Lengths, KeySimChunks, ::testing::Values(20u, 255u, 300u, 20000u));

}  // namespace
