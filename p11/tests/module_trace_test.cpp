// The trace threshold comes from the setting KAVRA_TRACE_LEVEL when the module loads. At
// the highest level the log has the module's lines, but no PIN and no private-key value.
#include <cstdlib>

#include "kavra/settings.h"
#include "kavra/test/trace_log.h"
#include "module_fixture.h"

namespace kavra::p11test {
namespace {

class TraceLevelTest : public ModuleTest {};

// The setting is read when the module is loaded: the test runs itself again in a fresh
// process with the setting raised, and does its work there.
TEST_F(TraceLevelTest, RaisedLevelKeepsPinsAndKeysOutOfTheLog) {
    if (!std::getenv(kavra::kTraceLevelVar)) {
        EXPECT_EQ(kavra::test::RerunWith("TraceLevelTest.RaisedLevelKeepsPinsAndKeysOutOfTheLog",
                                         kavra::kTraceLevelVar, "9"),
                  0)
            << "the run with the raised level failed";
        return;
    }

    initialise();
    const CK_SLOT_ID slot = insertKey();
    const CK_SESSION_HANDLE h = open(slot);
    const std::string next = "Hq2Jw8";
    ASSERT_EQ(CKR_OK, login(h));
    ASSERT_EQ(CKR_OK, f()->C_SetPIN(h, PinPtr(DefaultPin()), 6, PinPtr(next), next.size()));
    ASSERT_EQ(CKR_OK, f()->C_Logout(h));
    ASSERT_EQ(CKR_OK, login(h, next));

    // A private key handed in by template: its components must not reach the log,
    // whatever the module answers.
    std::vector<uint8_t> d(128), p(64);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(0xA0 + i % 13);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(0xC1 + i % 11);
    std::vector<uint8_t> n(128, 0xE5), e = {1, 0, 1};
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE templ[] = {
        {CKA_CLASS, &cls, sizeof cls},     {CKA_KEY_TYPE, &type, sizeof type},
        {CKA_TOKEN, &no, 1},               {CKA_MODULUS, n.data(), n.size()},
        {CKA_PUBLIC_EXPONENT, e.data(), e.size()}, {CKA_PRIVATE_EXPONENT, d.data(), d.size()},
        {CKA_PRIME_1, p.data(), p.size()}, {CKA_VALUE, d.data(), d.size()},
    };
    CK_OBJECT_HANDLE object = 0;
    f()->C_CreateObject(h, templ, sizeof templ / sizeof templ[0], &object);

    const std::string log = kavra::test::TraceLog();
    ASSERT_NE(log.find("C_Login"), std::string::npos) << "the module's trace was not written";
    ASSERT_NE(log.find("Send Data to Slot"), std::string::npos) << "the token library's trace was not written";
    for (const std::string& pin : {DefaultPin(), next}) EXPECT_FALSE(kavra::test::LogHolds(log, pin)) << pin;
    EXPECT_FALSE(kavra::test::LogHolds(log, d.data(), 16)) << "private exponent";
    EXPECT_FALSE(kavra::test::LogHolds(log, p.data(), 16)) << "prime";
}

}  // namespace
}  // namespace kavra::p11test
