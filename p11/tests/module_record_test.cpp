// The key's public record on disk (file A310 and the transport key, fixed at manufacture):
// a new process takes them from there instead of the key only for the key whose device
// information it read itself; a damaged or foreign file is not used; a record whose
// transport key the key refuses goes, and the login still succeeds without spending a
// PIN try. Also the login's commands with the key's PIN-cache setting off and on.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "kavra/test/raw_client.h"
#include "module_fixture.h"

namespace kavra::p11test {
namespace {

using kavra::test::Hex;
using kavra::test::Raw;

class RecordTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        initialise();
    }
    uint64_t commands(CK_SLOT_ID slot) { return sim_->commands(static_cast<uint32_t>(slot)); }
    // Commands the key answered while another process logged in.
    uint64_t peerLogin(CK_SLOT_ID slot) {
        const uint64_t before = commands(slot);
        EXPECT_TRUE(Peer(slot, "login", DefaultPin()));
        return commands(slot) - before;
    }
    // The record files in the runtime directory.
    std::vector<std::string> records() {
        std::vector<std::string> found;
        DIR* dir = opendir(sim_->runtimeDir().c_str());
        if (dir == nullptr) return found;
        while (const dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name.rfind(".kavra-key-", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".pub")
                found.push_back(sim_->runtimeDir() + "/" + name);
        }
        closedir(dir);
        return found;
    }
    long userPinTries(CK_SLOT_ID slot) {
        const std::string json = sim_->status(static_cast<uint32_t>(slot));
        const std::string key = "\"userPinTries\":";
        const size_t at = json.find(key);
        return at == std::string::npos ? -1 : std::stol(json.substr(at + key.size()));
    }
    std::string keyEndpoint(CK_SLOT_ID slot) const {
        return sim_->runtimeDir() + "/.CRV_ORBA_XJ_" + std::to_string(slot) + ".sock";
    }
};

TEST_F(RecordTest, ANewProcessTakesTheFixedPublicDataFromTheRecord) {
    const CK_SLOT_ID slot = insertKey();
    ASSERT_TRUE(records().empty());
    const uint64_t first = peerLogin(slot);
    const auto files = records();
    ASSERT_EQ(1u, files.size());
    struct stat st {};
    ASSERT_EQ(0, ::stat(files[0].c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_TRUE(Peer(slot, "logout", "-"));
    // A310 (select, read) and the transport key (modulus, exponent) are not read again.
    EXPECT_EQ(first - 4, peerLogin(slot));
}

TEST_F(RecordTest, ADamagedOrForeignRecordIsNotUsed) {
    struct Damage {
        const char* name;
        std::function<void(const std::string&)> apply;
    };
    const Damage damages[] = {
        {"open to others", [](const std::string& f) { ASSERT_EQ(0, ::chmod(f.c_str(), 0644)); }},
        {"cut short", [](const std::string& f) { ASSERT_EQ(0, ::truncate(f.c_str(), 40)); }},
        {"of another device information",
         [](const std::string& f) {
             FILE* io = std::fopen(f.c_str(), "r+b");
             ASSERT_NE(nullptr, io);
             std::fseek(io, 8 + 60, SEEK_SET);   // a byte of the stored device information
             const int c = std::fgetc(io);
             std::fseek(io, 8 + 60, SEEK_SET);
             std::fputc(c ^ 0x5A, io);
             std::fclose(io);
         }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        for (const std::string& f : records()) ::unlink(f.c_str());
        const CK_SLOT_ID slot = insertKey();
        const uint64_t whole = peerLogin(slot);
        ASSERT_EQ(1u, records().size());
        d.apply(records()[0]);
        ASSERT_TRUE(Peer(slot, "logout", "-"));
        // Everything is read from the key again, and the login succeeds.
        EXPECT_EQ(whole, peerLogin(slot));
        ASSERT_TRUE(Peer(slot, "logout", "-"));
        sim_->remove(static_cast<uint32_t>(slot));
    }
}

TEST_F(RecordTest, AKeyWithAnotherKeysSerialLogsInWithItsOwnTransportKey) {
    kavra::test::KeyOptions same;
    same.serial = "KVSAMESERIAL01";
    CK_SLOT_ID slot = insertKey(same);
    ASSERT_TRUE(Peer(slot, "login", DefaultPin()));
    ASSERT_TRUE(Peer(slot, "logout", "-"));
    ASSERT_EQ(1u, records().size());
    sim_->remove(static_cast<uint32_t>(slot));
    // The same serial and device information, another transport key.
    slot = insertKey(same);
    const long tries = userPinTries(slot);
    const CK_SESSION_HANDLE h = open(slot);
    EXPECT_EQ(CKR_OK, login(h));
    EXPECT_EQ(tries, userPinTries(slot));
    // The record now holds this key's transport key: another process uses it.
    ASSERT_EQ(CKR_OK, f()->C_Logout(h));
    const uint64_t before = commands(slot);
    EXPECT_TRUE(Peer(slot, "login", DefaultPin()));
    const uint64_t withRecord = commands(slot) - before;
    ASSERT_TRUE(Peer(slot, "logout", "-"));
    for (const std::string& f : records()) ::unlink(f.c_str());
    EXPECT_EQ(withRecord + 4, peerLogin(slot));
}

TEST_F(RecordTest, LoginReadsAndWritesTheServicePinCacheOnlyWhenTheKeyKeepsThePin) {
    struct Setting {
        const char* name;
        bool keepPin;
        uint64_t first;   // transport key not yet known
        uint64_t again;   // after a logout in this process: the transport key from the record
    };
    // Challenge, verification and login flag; the transport key (modulus, exponent) once;
    // after the logout the login state (dropped with it); with the PIN kept, the service's
    // cache read and, as it is empty, written.
    const Setting settings[] = {{"PIN asked at every signature", false, 5, 4}, {"PIN kept", true, 7, 6}};
    for (const Setting& s : settings) {
        SCOPED_TRACE(s.name);
        const CK_SLOT_ID slot = insertKey();
        if (s.keepPin) {
            Raw raw(keyEndpoint(slot));
            const auto selected = raw.call(Hex("00 A4 00 00 02 A3 11"));
            ASSERT_TRUE(selected && kavra::test::Sw(*selected) == 0x9000);
            const auto written = raw.call(Hex("00 D6 00 A8 04 00 00 00 00"));
            ASSERT_TRUE(written && kavra::test::Sw(*written) == 0x9000);
        }
        const CK_SESSION_HANDLE h = open(slot);
        CK_TOKEN_INFO info{};
        ASSERT_EQ(CKR_OK, f()->C_GetTokenInfo(slot, &info));
        uint64_t before = commands(slot);
        ASSERT_EQ(CKR_OK, login(h));
        EXPECT_EQ(s.first, commands(slot) - before);
        ASSERT_EQ(CKR_OK, f()->C_Logout(h));
        ASSERT_EQ(CKR_OK, f()->C_GetTokenInfo(slot, &info));
        before = commands(slot);
        ASSERT_EQ(CKR_OK, login(h));
        EXPECT_EQ(s.again, commands(slot) - before);
        ASSERT_EQ(CKR_OK, f()->C_CloseAllSessions(slot));
        sim_->remove(static_cast<uint32_t>(slot));
    }
}

}  // namespace
}  // namespace kavra::p11test
