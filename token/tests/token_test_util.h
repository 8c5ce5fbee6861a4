// Helpers shared by the token library's tests that run against a virtual key service.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "arx/arxtrace.h"
#include "kavra/secrets.h"
#include "kavra/test/bytes.h"
#include "kavra/test/keysim_fixture.h"
#include "kavra/token_api.h"
#include "pin/pin_ops.h"

namespace kavra::test {

// A slot no key occupies: any operation that contacts the service returns 1.
inline constexpr uint32_t kNoKeySlot = 99;

inline const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
inline uint32_t L(const std::string& s) { return static_cast<uint32_t>(s.size()); }

inline std::string DefaultPin() { return kavra::secrets::DefaultUserPin(); }
inline std::string AdminPin() { return kavra::secrets::DefaultAdminPin(); }

// One virtual key service per test, with one key inserted.
class KeyTest : public ::testing::Test {
protected:
    // The process's PIN-index cache outlives a test; every test starts without one.
    void SetUp() override {
        Kavra::PinIndexCache().clear();
        // KAVRA_TEST_TRACE=/path/file: the library's full trace goes there (debugging aid).
        if (const char* file = std::getenv("KAVRA_TEST_TRACE")) {
            Kavra::g_TokenTrace.SetFile(file);
            Kavra::g_TokenTrace.SetLevel(9);
        }
    }
    void Insert(const KeyOptions& options = {}) { slot = sim.createAndInsert(options); }
    unsigned long Login(const std::string& pin) { return KavraT_Login(slot, 2, U(pin), L(pin)); }
    // Switches the key's PIN cache on or off (cache value, parameter 9; 1 asks the PIN
    // at every signature). New virtual keys start with it off.
    void SetPinCache(bool on) {
        uint32_t value = on ? 0 : 1;
        ASSERT_EQ(KavraT_ManTokenParam(slot, 9, &value), 0u);
    }
    _S_DEV_CONFIG Config() {
        _S_DEV_CONFIG c{};
        c.size = sizeof c;
        EXPECT_EQ(KavraT_GetDeviceInfo(slot, 0, &c), 0u);
        return c;
    }

    KeySim sim;
    uint32_t slot = 0;
};

}  // namespace kavra::test
