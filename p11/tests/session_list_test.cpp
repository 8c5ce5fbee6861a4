// The session list's state rules and the signing buffer's growth, without a key.
#include <gtest/gtest.h>

#include <vector>

#include "session_list.h"

namespace kavra::p11 {
namespace {

constexpr CK_FLAGS kRo = CKF_SERIAL_SESSION;
constexpr CK_FLAGS kRw = CKF_SERIAL_SESSION | CKF_RW_SESSION;

class SessionListTest : public ::testing::Test {
protected:
    CK_SESSION_HANDLE open(CK_SLOT_ID slot, CK_FLAGS flags, CK_RV expected = CKR_OK) {
        CK_SESSION_HANDLE h = 0;
        // A failed open leaves h at 0, which the helper returns after the expectation records the
        // failure.
        EXPECT_EQ(expected, list_.open(slot, flags, nullptr, &h));
        return h;
    }
    // Dereferences find without checking, so h must be the handle of an open session.
    CK_STATE state(CK_SESSION_HANDLE h) { return list_.find(h)->state; }
    CCK_Session_List list_;
};

// One counter serves all slots, so slot 2's first session gets 103 while count and rwCount stay
// per slot.
TEST_F(SessionListTest, HandlesStartAt101AndCountPerSlot) {
    EXPECT_EQ(101u, open(1, kRo));
    EXPECT_EQ(102u, open(1, kRw));
    EXPECT_EQ(103u, open(2, kRw));
    EXPECT_EQ(2u, list_.count(1));
    EXPECT_EQ(1u, list_.rwCount(1));
    EXPECT_EQ(CKR_OK, list_.close(101));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, list_.close(101));
    // After 101 is closed the next open gets 104, not 101.
    EXPECT_EQ(104u, open(1, kRo));  // handles are never reused
}

TEST_F(SessionListTest, UserLoginKeepsEachSessionsKind) {
    const auto ro = open(1, kRo);
    const auto rw = open(1, kRw);
    const auto other = open(2, kRw);
    // A user login through slot 1's read-only session lifts both slot-1 sessions with their kinds
    // kept; slot 2 stays public.
    ASSERT_EQ(CKR_OK, list_.login(ro, CKU_USER));
    EXPECT_EQ(CKS_RO_USER_FUNCTIONS, state(ro));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, state(rw));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, state(other));
    EXPECT_EQ(CKR_USER_ALREADY_LOGGED_IN, list_.login(rw, CKU_USER));
    EXPECT_EQ(CKS_RO_USER_FUNCTIONS, state(open(1, kRo)));
    ASSERT_EQ(CKR_OK, list_.logout(rw));
    EXPECT_EQ(CKS_RO_PUBLIC_SESSION, state(ro));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, state(rw));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, list_.logout(rw));
    EXPECT_EQ(CKR_USER_TYPE_INVALID, list_.login(rw, 9));
}

TEST_F(SessionListTest, AdministratorLoginRules) {
    const auto rw = open(1, kRw);
    const auto ro = open(1, kRo);
    // An administrator login is refused while a read-only session exists on the slot.
    EXPECT_EQ(CKR_SESSION_READ_ONLY_EXISTS, list_.login(rw, CKU_SO));
    ASSERT_EQ(CKR_OK, list_.close(ro));
    ASSERT_EQ(CKR_OK, list_.login(rw, CKU_SO));
    EXPECT_EQ(CKS_RW_SO_FUNCTIONS, state(rw));
    // While the administrator is logged in, a read-only open fails and a read-write open joins the
    // administrator state.
    open(1, kRo, CKR_SESSION_READ_WRITE_SO_EXISTS);
    EXPECT_EQ(CKS_RW_SO_FUNCTIONS, state(open(1, kRw)));
}

TEST_F(SessionListTest, AnAdministrativeSessionIsReturnedForItsSlot) {
    const auto admin = open(3, 0x80010006UL);
    EXPECT_EQ(admin, open(3, kRo));
    EXPECT_EQ(admin, open(3, kRw));
    EXPECT_NE(admin, open(4, kRw));
    // Both later opens on slot 3 returned the administrative session, so the slot still holds one
    // session.
    EXPECT_EQ(1u, list_.count(3));
    EXPECT_EQ(CKR_OK, list_.closeAll(3));
    // With nothing left in slot 3, closeAll answers CKR_SLOT_ID_INVALID, while the module's
    // C_CloseAllSessions answers CKR_OK in the same case.
    EXPECT_EQ(CKR_SLOT_ID_INVALID, list_.closeAll(3));
}

TEST(WipedBufferTest, GrowsInStepsOf16KiBThenDoubles) {
    WipedBuffer buffer;
    std::vector<uint8_t> part(10000, 0xAB);
    ASSERT_TRUE(buffer.append(part.data(), part.size()));
    // 10000 bytes fit in a first capacity of 16384; reaching 20000 moves it to 32768.
    EXPECT_EQ(16384u, buffer.capacity());
    ASSERT_TRUE(buffer.append(part.data(), part.size()));
    EXPECT_EQ(20000u, buffer.size());
    EXPECT_EQ(32768u, buffer.capacity());
    EXPECT_EQ(0xAB, buffer.data()[19999]);
    std::vector<uint8_t> big(100000, 1);
    ASSERT_TRUE(buffer.append(big.data(), big.size()));
    // Adding 100000 brings the size to 120000 and the capacity to 131072.
    EXPECT_EQ(131072u, buffer.capacity());
    buffer.clear();
    EXPECT_EQ(0u, buffer.size());
    // clear drops the capacity to 0 as well as the size.
    EXPECT_EQ(0u, buffer.capacity());
    ASSERT_TRUE(buffer.append(big.data(), 16385));
    // After clear, 16385 bytes, one over 16384, give a capacity of 32768.
    EXPECT_EQ(32768u, buffer.capacity());
}

}  // namespace
}  // namespace kavra::p11
