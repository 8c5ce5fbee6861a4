// TokenManager and CP11Inter against a virtual key service: keys with RSA and SM2
// containers enrolled through the PKCS#11 module, the key list, container discovery, the
// clean-up rules, deletion, and the events that refresh the lists. The pinpad service is
// the test support's fake daemon on the daemon's socket of the test's runtime directory.
#include <dlfcn.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <arx/arxexcept.h>
#include <kavra/p11_token.h>
#include <kavra/pinpad_types.h>
#include <kavra/test/fake_pinpad.h>
#include <kavra/test/keysim_fixture.h>
#include <kavra/test/rsa_public.h>
#include <kavra/test/sm2_check.h>
#include <kavra/token_api.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QSignalSpy>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "certificatelistmodel.h"
#include "p11inter.h"
#include "test_certs.h"
#include "tokenmanager.h"

namespace {

using kavra::test::FakePinpad;
using kavra::test::KeyOptions;
using kavra::test::KeySim;
using keystead::test::CertSpec;
using keystead::test::PkeyPtr;

// User PIN given to every simulated key. Its six characters match the length 6 passed to every
// C_Login call and the PIN length limit the cancelled-deletion test expects in the pinpad request.
constexpr const char* kPin = "135790";

// Creates one QCoreApplication on the first call and keeps it for the whole process. argc and argv
// are static because QCoreApplication keeps references to them for its lifetime. Every test calls
// this so that signals, custom events and processEvents work.
QCoreApplication* App() {
    static int argc = 1;
    static char name[] = "keystead_token_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return app;
}

// Records the manager's custom events.
class Receiver : public QObject {
public:
    // Counters that customEvent increments. Tests poll them through WaitFor, because the manager's
    // events arrive through the Qt event loop rather than during the call that caused them.
    int keyListChanged = 0;
    int certListChanged = 0;

protected:
    // Events are matched only by type. Each counter is checked on its own, and any other event
    // type is ignored.
    void customEvent(QEvent* event) override {
        if (event->type() == TokenManager::KeyListChanged) ++keyListChanged;
        if (event->type() == TokenManager::CertListChanged) ++certListChanged;
    }
};

// Polls pred, processing Qt events for up to 20 ms and then sleeping 5 ms on each pass, so events
// posted from other threads or processes get delivered. Returns true as soon as pred holds, and
// false once more than ms milliseconds (15 s by default) pass without it holding.
template <typename Pred>
bool WaitFor(Pred pred, int ms = 15000) {
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// One container that enrol creates. Tests build these with positional brace lists such as {"name",
// 2, false, true, start, cn}, so the field order matters. keySpec is written as a one-byte
// CKA_KEY_SPEC. withCertificate false leaves a bare key pair, and notBefore and cn go into the
// generated certificate.
struct Container {
    std::string name;
    unsigned keySpec = 2;
    bool sm2 = false;
    bool withCertificate = true;
    std::string notBefore = "200101000000Z";
    std::string cn = "Zhang San";
};

// Lists the keys; the first key's entry in the key list.
QString FirstKey(TokenManager& tm) {
    // The key list is refreshed first so that keys inserted after the manager was built are seen.
    // value(0) returns an empty QString when no key is listed.
    tm.refreshTokenList();
    return tm.getTokenComboInfos().value(0);
}

class TokenTest : public ::testing::Test {
protected:
    // The order matters: the application exists before any Qt object, and the install directory is
    // set before the module path is requested. Each test gets its own key service and pinpad fake.
    // rsaCa_ signs the certificates of RSA containers and sm2Ca_ those of SM2 containers.
    void SetUp() override {
        App();
        setenv("KAVRA_INSTALL_DIR", KEYSTEAD_TEST_LIB_DIR, 1);
        sim_ = std::make_unique<KeySim>();
        pinpad_ = std::make_unique<FakePinpad>();
        rsaCa_ = keystead::test::NewRsaKey(1024);
        sm2Ca_ = keystead::test::NewSm2Key();
        CP11Inter loader;
        // Init returns 0 on success. A failed ASSERT here ends SetUp, and gtest then skips the
        // test body.
        ASSERT_EQ(0u, loader.Init(TokenManager::modulePath().c_str()));
        f_ = loader.functionList();
        // The module stays loaded across tests while every test has a service of its own
        // whose keys take the same slot numbers: start from an empty object cache.
        P11_TOKEN_CleanCache(0, 3);
    }
    // The object cache is emptied before the services go, so no handles cached from this test's
    // keys survive into the next test. The services are released in the reverse order of their
    // creation.
    void TearDown() override {
        P11_TOKEN_CleanCache(0, 3);
        pinpad_.reset();
        sim_.reset();
    }

    // Every key gets kPin as its user PIN so that enrol and the tests can log in. Returns the slot
    // number the service assigned.
    uint32_t insertKey(const std::string& label, const std::string& serial) {
        KeyOptions o;
        o.label = label;
        o.serial = serial;
        o.userPin = kPin;
        return sim_->createAndInsert(o);
    }

    // Generates the container's key pair through the module and stores its certificate.
    void enrol(uint32_t slot, const std::vector<Container>& containers) {
        // A read-write session is needed to generate token key pairs and create certificate
        // objects. CKR_USER_ALREADY_LOGGED_IN is accepted because PKCS#11 login state belongs to
        // the token, and a test may already hold a logged-in session on it.
        CK_SESSION_HANDLE h = 0;
        ASSERT_EQ(CKR_OK, f_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
        const CK_RV login = f_->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin)), 6);
        ASSERT_TRUE(login == CKR_OK || login == CKR_USER_ALREADY_LOGGED_IN) << std::hex << login;
        for (const Container& c : containers) {
            CK_BBOOL yes = CK_TRUE;
            CK_BYTE spec = static_cast<CK_BYTE>(c.keySpec);
            // Only RSA templates get a modulus size and exponent; SM2 templates leave them out.
            // With 1024 bits the public key is 128 bytes, which is the length the access-layer
            // test expects.
            CK_ULONG bits = 1024;
            CK_BYTE e[] = {1, 0, 1};
            // The container name is not NUL-terminated here: its length is always passed as
            // c.name.size().
            auto* name = reinterpret_cast<CK_BYTE*>(const_cast<char*>(c.name.data()));
            // The container name and key spec go on the public key. The certificate object repeats
            // both so that discovery can pair the certificate with the key pair.
            std::vector<CK_ATTRIBUTE> pubT = {{CKA_TOKEN, &yes, 1},
                                              {CKA_CONTAINER_NAME, name, c.name.size()},
                                              {CKA_KEY_SPEC, &spec, 1}};
            if (!c.sm2) {
                pubT.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
                pubT.push_back({CKA_PUBLIC_EXPONENT, e, sizeof e});
            }
            // The private key is a private token object. Its template has two attributes, matching
            // the count 2 passed to C_GenerateKeyPair.
            CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
            CK_MECHANISM mech{c.sm2 ? CKM_SM2_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
            CK_OBJECT_HANDLE pub = 0, priv = 0;
            ASSERT_EQ(CKR_OK, f_->C_GenerateKeyPair(h, &mech, pubT.data(), pubT.size(), privT, 2, &pub, &priv));
            if (!c.withCertificate) continue;

            // The public key is read back from the token: the EC point for SM2, modulus and
            // exponent for RSA. The certificate therefore binds exactly the key the module
            // generated.
            PkeyPtr subjectKey;
            if (c.sm2) {
                subjectKey.reset(kavra::test::Sm2Public(attribute(h, pub, CKA_EC_POINT)).release());
            } else {
                subjectKey.reset(kavra::test::NewRsaPublicKey(attribute(h, pub, CKA_MODULUS),
                                                              attribute(h, pub, CKA_PUBLIC_EXPONENT)));
            }
            ASSERT_TRUE(subjectKey);
            CertSpec certSpec;
            certSpec.subjectCn = c.cn;
            certSpec.notBefore = c.notBefore;
            // The signer follows the container's algorithm, so SM2 containers get SM3-signed
            // certificates through MakeCertificate's default digest.
            auto der = keystead::test::MakeCertificate(subjectKey.get(), c.sm2 ? sm2Ca_.get() : rsaCa_.get(), certSpec);
            ASSERT_FALSE(der.empty());
            CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
            CK_CERTIFICATE_TYPE type = CKC_X_509;
            CK_BBOOL no = CK_FALSE;
            // Seven attributes, matching the count passed to C_CreateObject. CKA_PRIVATE is false,
            // so the certificate is visible without login.
            CK_ATTRIBUTE certT[] = {{CKA_CLASS, &cls, sizeof cls},
                                    {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                                    {CKA_TOKEN, &yes, 1},
                                    {CKA_PRIVATE, &no, 1},
                                    {CKA_VALUE, der.data(), der.size()},
                                    {CKA_KEY_SPEC, &spec, 1},
                                    {CKA_CONTAINER_NAME, name, c.name.size()}};
            CK_OBJECT_HANDLE cert = 0;
            ASSERT_EQ(CKR_OK, f_->C_CreateObject(h, certT, 7, &cert));
        }
        f_->C_Logout(h);
        f_->C_CloseSession(h);
    }

    // Stores a certificate object in a container as any PKCS#11 application may: its value
    // need not decode.
    void storeCertificateObject(uint32_t slot, const std::string& container, unsigned keySpec,
                                const std::vector<unsigned char>& value, bool isPrivate) {
        // Uses the same session and login as enrol. The value is stored unparsed, and isPrivate
        // true hides the object from sessions that are not logged in, which the clean-up test
        // relies on.
        CK_SESSION_HANDLE h = 0;
        ASSERT_EQ(CKR_OK, f_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
        const CK_RV login = f_->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin)), 6);
        ASSERT_TRUE(login == CKR_OK || login == CKR_USER_ALREADY_LOGGED_IN) << std::hex << login;
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        CK_BBOOL yes = CK_TRUE;
        CK_BBOOL priv = isPrivate ? CK_TRUE : CK_FALSE;
        CK_BYTE spec = static_cast<CK_BYTE>(keySpec);
        CK_ATTRIBUTE certT[] = {{CKA_CLASS, &cls, sizeof cls},
                                {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                                {CKA_TOKEN, &yes, 1},
                                {CKA_PRIVATE, &priv, 1},
                                {CKA_VALUE, const_cast<unsigned char*>(value.data()), value.size()},
                                {CKA_KEY_SPEC, &spec, 1},
                                {CKA_CONTAINER_NAME, const_cast<char*>(container.data()), container.size()}};
        CK_OBJECT_HANDLE cert = 0;
        ASSERT_EQ(CKR_OK, f_->C_CreateObject(h, certT, 7, &cert));
        f_->C_Logout(h);
        f_->C_CloseSession(h);
    }

    // Public keys, private keys and certificates of a container, seen logged in.
    std::vector<int> objectCounts(uint32_t slot, const std::string& container) {
        // The cache is cleaned before and after counting, so the counts come from the service's
        // current objects and the manager's later reads start without handles from this session.
        P11_TOKEN_CleanCache(slot, 3);
        CK_SESSION_HANDLE h = 0;
        // EXPECT is used instead of ASSERT because gtest's fatal assertions work only in functions
        // that return void.
        EXPECT_EQ(CKR_OK, f_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
        const CK_RV login = f_->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin)), 6);
        EXPECT_TRUE(login == CKR_OK || login == CKR_USER_ALREADY_LOGGED_IN) << std::hex << login;
        std::vector<int> counts;
        // Counts come back in the order public keys, private keys, certificates, which is the
        // order of Case::before in the clean-up test.
        for (CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY, CKO_CERTIFICATE}) {
            CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls},
                                    {CKA_CONTAINER_NAME, const_cast<char*>(container.data()), container.size()}};
            // A single C_FindObjects call with room for 16 handles, so at most 16 objects of a
            // class are counted.
            CK_OBJECT_HANDLE objects[16];
            CK_ULONG found = 0;
            EXPECT_EQ(CKR_OK, f_->C_FindObjectsInit(h, templ, 2));
            EXPECT_EQ(CKR_OK, f_->C_FindObjects(h, objects, 16, &found));
            f_->C_FindObjectsFinal(h);
            counts.push_back(static_cast<int>(found));
        }
        f_->C_Logout(h);
        f_->C_CloseSession(h);
        P11_TOKEN_CleanCache(slot, 3);
        return counts;
    }

    // Reads into a 1024-byte buffer, then shrinks the vector to the length the module reports.
    std::vector<uint8_t> attribute(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
        std::vector<uint8_t> value(1024);
        CK_ATTRIBUTE a{type, value.data(), value.size()};
        EXPECT_EQ(CKR_OK, f_->C_GetAttributeValue(h, o, &a, 1));
        value.resize(a.ulValueLen);
        return value;
    }

    // Names of the containers the manager lists for the key, with their certificates' subjects.
    static std::vector<std::string> Names(const QList<CertificateItem*>& items) {
        std::vector<std::string> out;
        for (const CertificateItem* item : items) out.push_back(item->getNameBytes().toStdString());
        std::sort(out.begin(), out.end());
        return out;
    }

    // Waits up to 3 s until the fake has recorded at least one request per accepted connection,
    // then counts requests whose nPadType equals useType. The count covers everything since SetUp,
    // so a second clean-up in the same test expects 2.
    int requestsOfType(uint32_t useType) const {
        // Requests are recorded once handled; let the last ones finish.
        WaitFor([&] { return pinpad_->requests().size() >= static_cast<size_t>(pinpad_->connections()); }, 3000);
        int n = 0;
        for (const auto& r : pinpad_->requests()) {
            const uint32_t type = r.request.nPadType;
            n += type == useType ? 1 : 0;
        }
        return n;
    }

    std::unique_ptr<KeySim> sim_;
    std::unique_ptr<FakePinpad> pinpad_;
    PkeyPtr rsaCa_;
    PkeyPtr sm2Ca_;
    // Function list taken from the module loaded in SetUp. It is not owned and is used by every
    // PKCS#11 helper above.
    CK_FUNCTION_LIST* f_ = nullptr;
};

// ---- key list ---------------------------------------------------------------------------

TEST_F(TokenTest, KeyListNamesEachKeyBySerialAndLabel) {
    // Combo strings have the form "SN:<serial> LABEL:<label>", and slots are listed in insertion
    // order. Lookups fall back to kNoSlot for an unknown combo and to an empty string for an
    // unknown slot.
    TokenManager tm(nullptr);
    tm.refreshTokenList();
    EXPECT_TRUE(tm.getTokenComboInfos().isEmpty());  // no key inserted

    const uint32_t a = insertKey("Alpha", "SN0000000000A001");
    const uint32_t b = insertKey("Beta key", "SN0000000000B002");
    tm.refreshTokenList();
    EXPECT_EQ((QList<unsigned>{a, b}), tm.slotList());
    const QList<QString> combos = tm.getTokenComboInfos();
    ASSERT_EQ(2, combos.size());
    EXPECT_EQ(QString("SN:SN0000000000A001 LABEL:Alpha"), combos[0]);
    EXPECT_EQ(QString("SN:SN0000000000B002 LABEL:Beta key"), combos[1]);
    EXPECT_EQ(a, tm.getKeySlotIDFromComboInfo(combos[0]));
    EXPECT_EQ(b, tm.getKeySlotIDFromComboInfo(combos[1]));
    EXPECT_EQ(TokenManager::kNoSlot, tm.getKeySlotIDFromComboInfo("SN:x LABEL:y"));
    EXPECT_EQ(combos[1], tm.getComboInfoFromID(b));
    EXPECT_EQ(QString(), tm.getComboInfoFromID(77));

    // The key message splits a combo back into label and serial and adds capacity and retry count
    // read from the key.
    const TokenManager::KeyMessage m = tm.getKeyMessageFromComboInfo(combos[0]);
    EXPECT_EQ(QString("Alpha"), m.keyName);
    EXPECT_EQ(QString("SN0000000000A001"), m.keySerialName);
    EXPECT_TRUE(m.capacity.endsWith(" (bytes)"));
    EXPECT_NE(QString("0 (bytes)"), m.capacity);
    EXPECT_NE(QString("0"), m.passWordRetryNum);
}

// Two keys with the same serial and label produce identical combo strings, so a lookup by combo
// cannot tell them apart and resolves to the lower slot, a.
TEST_F(TokenTest, EqualNamesActOnTheLowerSlot) {
    const uint32_t a = insertKey("Same", "SN00000000000007");
    insertKey("Same", "SN00000000000007");
    TokenManager tm(nullptr);
    tm.refreshTokenList();
    const QList<QString> combos = tm.getTokenComboInfos();
    ASSERT_EQ(2, combos.size());
    EXPECT_EQ(combos[0], combos[1]);
    EXPECT_EQ(a, tm.getKeySlotIDFromComboInfo(combos[1]));
}

TEST_F(TokenTest, LabelDecoding) {
    // A 32-byte space-padded label field. Trailing spaces are trimmed, so "Demo" followed by 28
    // spaces decodes to "Demo".
    char field[32];
    std::memset(field, ' ', sizeof field);
    std::memcpy(field, "Demo", 4);
    EXPECT_EQ(QString("Demo"), TokenManager::getKeyLabel(field));
    field[4] = '\0';  // NUL bytes inside the field stay
    EXPECT_EQ(QString::fromLatin1("Demo\0", 5), TokenManager::getKeyLabel(field));
    field[31] = '\t';  // a trailing run that does not end in a space stays
    EXPECT_TRUE(TokenManager::getKeyLabel(field).endsWith('\t'));
    // Encoding and decoding round-trip non-ASCII text unchanged.
    const QByteArray gb = TokenManager::encodeLabelField(QString::fromUtf8("中文名称"));
    EXPECT_EQ(QString::fromUtf8("中文名称"), TokenManager::getKeyLabel(gb.constData()));
    // switchShellNnm reads at most n bytes and stops at the first NUL. "SN12\0xyz" gives "SN12",
    // and an 18-character input with limit 16 keeps its first 16.
    EXPECT_EQ(QString("SN12"), TokenManager::switchShellNnm("SN12\0xyz", 16));
    EXPECT_EQ(QString("0123456789ABCDEF"), TokenManager::switchShellNnm("0123456789ABCDEFGH", 16));
}

TEST_F(TokenTest, NewLabelsAreCutAtACharacterBoundary) {
    // 16 two-byte characters fill the field exactly; a 17th is left out whole.
    const QString sixteen = QString::fromUtf8("银行证书管理工具银行证书管理工具");
    // 16 characters of two bytes fill 32 bytes exactly. A 17th would need 34 bytes, so it is
    // dropped whole and the field stays at 32.
    QByteArray field = TokenManager::encodeLabelField(sixteen + QString::fromUtf8("具"));
    ASSERT_EQ(32, field.size());
    EXPECT_EQ(sixteen, TokenManager::getKeyLabel(field.constData()));
    // Odd room: 31 bytes of ASCII and a two-byte character leave a space, not half of it.
    field = TokenManager::encodeLabelField(QString(31, 'a') + QString::fromUtf8("中"));
    // 31 + 2 = 33 bytes do not fit in 32, so the character is left out and the last byte becomes
    // padding.
    EXPECT_EQ(QByteArray(31, 'a') + ' ', field);
    // A four-byte GB18030 character (outside the BMP) is never split either.
    field = TokenManager::encodeLabelField(QString(30, 'b') + QString::fromUcs4(U"\U0001F600"));
    // 30 + 4 = 34 bytes do not fit, so two spaces pad the field instead of half a character.
    EXPECT_EQ(QByteArray(30, 'b') + "  ", field);
    EXPECT_EQ(QByteArray("abc") + QByteArray(29, ' '), TokenManager::encodeLabelField("abc"));
}

TEST_F(TokenTest, RenameWritesTheLabelAndShowsTheNotice) {
    const uint32_t slot = insertKey("Old", "SN00000000000011");
    TokenManager tm(nullptr);
    const QString combo = FirstKey(tm);
    // An unknown combo is refused before any pinpad request is made.
    EXPECT_FALSE(tm.onChangeKeyName("SN:none LABEL:none", "x"));
    EXPECT_EQ(0u, pinpad_->requests().size());
    EXPECT_TRUE(tm.onChangeKeyName(combo, QString::fromUtf8("新名称")));
    // The manager's cached device information is refreshed explicitly before the new label is read
    // back. The rename also records exactly one OK-prompt request.
    tm.updateDeviceInfoMapFromID(slot);
    EXPECT_EQ(QString::fromUtf8("SN:SN00000000000011 LABEL:新名称"), tm.getComboInfoFromID(slot));
    EXPECT_EQ(1, requestsOfType(PAD_USE_TYPE_OKPROMPT));
}

// ---- containers -------------------------------------------------------------------------

TEST_F(TokenTest, DiscoversRsaAndSm2ContainersAndThoseWithoutCertificate) {
    // Three containers on one key: an RSA one with spec 2, an SM2 one with spec 1, and a bare RSA
    // key pair. The expectations below show conType telling RSA (1) from SM2 (2), while certType
    // equals the key spec.
    const uint32_t slot = insertKey("Key", "SN00000000000021");
    enrol(slot, {{"rsa-sign", 2, false, true, "200101000000Z", "RSA Holder"},
                 {"sm2-enc", 1, true, true, "210101000000Z", "SM2 Holder"},
                 {"bare", 2, false, false}});
    TokenManager tm(nullptr);
    std::optional<bool> cleanButton;
    // Keeps the last value emitted. The assertions below show it has been emitted by the time the
    // list has been read.
    QObject::connect(&tm, &TokenManager::toggleCleanKeyInfoButtonEnable, [&](bool on) { cleanButton = on; });
    const QString combo = FirstKey(tm);

    QList<CertificateItem*> items = tm.getCertificateList(combo);
    ASSERT_EQ(3, items.size());
    EXPECT_EQ((std::vector<std::string>{"bare", "rsa-sign", "sm2-enc"}), Names(items));
    for (const CertificateItem* item : items) {
        if (item->getNameBytes() == "rsa-sign") {
            EXPECT_TRUE(item->getIsExist());
            EXPECT_EQ(1u, item->getConType());
            EXPECT_EQ(2u, item->getCertType());
            EXPECT_EQ(QString("RSA Holder"), item->getSubject());
            EXPECT_EQ(QString("SHA256"), item->getSignatureAlg());
            EXPECT_EQ(0u, item->getKeyID());  // the public key claims no device key pair
        } else if (item->getNameBytes() == "sm2-enc") {
            EXPECT_TRUE(item->getIsExist());
            EXPECT_EQ(2u, item->getConType());
            EXPECT_EQ(1u, item->getCertType());
            EXPECT_EQ(QString("SM2 Holder"), item->getSubject());
            EXPECT_EQ(QString("SM2 Signing with SM3"), item->getSignatureAlg());
        } else {
            // A key pair without certificate.
            EXPECT_FALSE(item->getIsExist());
            EXPECT_EQ(1u, item->getConType());
        }
    }
    // The two counts split the containers into those with a certificate (2) and those without (1).
    EXPECT_EQ(2, tm.getExistCertCount(combo));
    EXPECT_EQ(1, tm.getNoExistCertCount(slot));
    ASSERT_TRUE(cleanButton.has_value());
    EXPECT_TRUE(*cleanButton);
    EXPECT_NE(nullptr, tm.getCertInfoFromCertName("sm2-enc"));
    EXPECT_EQ(nullptr, tm.getCertInfoFromCertName("none"));

    // SM2 containers hidden: left out entirely.
    tm.onToggleECCCertVisiblePushButton(false);
    items = tm.getCertificateList(combo);
    EXPECT_EQ((std::vector<std::string>{"bare", "rsa-sign"}), Names(items));
    tm.onToggleECCCertVisiblePushButton(true);
    EXPECT_EQ(3, tm.getCertificateList(combo).size());

    // Unknown key: nothing.
    EXPECT_TRUE(tm.getCertificateList("SN:x LABEL:y").isEmpty());
}

// With no containers, the list is empty, the clean button signal carries false, and the clean-up
// condition does not hold. EnumNames still succeeds and reports a length of zero.
TEST_F(TokenTest, KeyWithoutContainersListsNothing) {
    const uint32_t slot = insertKey("Empty", "SN00000000000022");
    TokenManager tm(nullptr);
    std::optional<bool> cleanButton;
    QObject::connect(&tm, &TokenManager::toggleCleanKeyInfoButtonEnable, [&](bool on) { cleanButton = on; });
    tm.refreshTokenList();
    EXPECT_TRUE(tm.getCertificateList(tm.getTokenComboInfos().value(0)).isEmpty());
    ASSERT_TRUE(cleanButton.has_value());
    EXPECT_FALSE(*cleanButton);
    EXPECT_FALSE(tm.judgeHaveNoCertOrMultipleContainer(slot));

    CP11Inter p11(0);
    ASSERT_EQ(0u, p11.Init(TokenManager::modulePath().c_str()));
    ASSERT_EQ(0u, p11.OpenSession(slot));
    unsigned char buffer[64];
    uint32_t length = sizeof buffer;
    EXPECT_EQ(0u, p11.EnumNames(buffer, &length));
    EXPECT_EQ(0u, length);
}

TEST_F(TokenTest, AccessLayerBoundsItsOutputs) {
    const uint32_t slot = insertKey("Key", "SN00000000000023");
    enrol(slot, {{"first-container", 2}, {"second-container", 2}});
    CP11Inter p11(0);
    ASSERT_EQ(0u, p11.Init(TokenManager::modulePath().c_str()));
    ASSERT_EQ(0u, p11.OpenSession(slot));

    // Room for one name only: the first is written, the rest reported, nothing past the end.
    std::vector<unsigned char> names(2 + 15 + 2 + 4, 0xAB);
    uint32_t length = 2 + 15 + 2 + 3;
    EXPECT_EQ(static_cast<uint32_t>(CKR_BUFFER_TOO_SMALL), p11.EnumNames(names.data(), &length));
    EXPECT_EQ(17u, length);
    EXPECT_EQ(0xAB, names[2 + 15 + 2 + 3]);
    // With room to spare, the same call returns 0 and the exact total of 35.
    length = static_cast<uint32_t>(names.size()) + 64;
    names.resize(length);
    EXPECT_EQ(0u, p11.EnumNames(names.data(), &length));
    EXPECT_EQ(2u + 15 + 2 + 16, length);

    // A certificate longer than the buffer offered is an error, never a length.
    const QByteArray name("first-container");
    // tag_H_DATA pairs a buffer with its length. The length is the capacity on input and the byte
    // count on output, and on a too-small certificate buffer it is set to 0 rather than to the
    // size needed.
    tag_H_DATA n{reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())), 15};
    std::vector<unsigned char> small(100, 0);
    tag_H_DATA cert{small.data(), 100};
    unsigned char keyId = 0;
    uint32_t conType = 0, keyState = 0;
    EXPECT_EQ(static_cast<uint32_t>(CKR_BUFFER_TOO_SMALL),
              p11.GetContainerState(n, 2, &keyId, &conType, &keyState, nullptr, &cert));
    EXPECT_EQ(0u, cert.length);
    std::vector<unsigned char> big(32768, 0);
    tag_H_DATA certBig{big.data(), 32768};
    std::vector<unsigned char> pub(4096, 0);
    tag_H_DATA pubKey{pub.data(), 4096};
    // A 32 KB buffer holds the certificate. The 128-byte public key matches the 1024-bit modulus
    // enrol generates, and conType 1 marks an RSA container.
    EXPECT_EQ(0u, p11.GetContainerState(n, 2, &keyId, &conType, &keyState, &pubKey, &certBig));
    EXPECT_GT(certBig.length, 100u);
    EXPECT_EQ(128u, pubKey.length);
    EXPECT_EQ(1u, conType);
    EXPECT_EQ(2u, keyState);
    // Not exactly one public key of that spec.
    EXPECT_EQ(0x20u, p11.GetContainerState(n, 1, &keyId, &conType, nullptr, nullptr, nullptr));
    EXPECT_EQ(0x20u, p11.GetPubKeyInfo(n, 1));
    EXPECT_EQ(0u, p11.GetPubKeyInfo(n, 2));

    // Without a loaded module every operation reports CKR_GENERAL_ERROR.
    CP11Inter none(0);
    EXPECT_EQ(5u, none.OpenSession(slot));
    EXPECT_EQ(5u, none.EnumNames(names.data(), &length));
    EXPECT_EQ(5u, none.GetPubKeyInfo(n, 2));
    EXPECT_EQ(5u, none.DeleteObject(n, 0, true));
}

// ---- clean-up and deletion -------------------------------------------------------------------

TEST_F(TokenTest, CleanUpKeepsTheLatestCertificateOfEachType) {
    const uint32_t slot = insertKey("Key", "SN00000000000031");
    // The three RSA spec-2 certificates are enrolled out of start-time order, so keeping rsa-t3
    // shows that the latest notBefore wins, not the last enrolled. The SM2 container is the only
    // one of its type and the bare one has no certificate.
    enrol(slot, {{"rsa-t1", 2, false, true, "200101000000Z"},
                 {"rsa-t3", 2, false, true, "220101000000Z"},
                 {"rsa-t2", 2, false, true, "210101000000Z"},
                 {"sm2-only", 2, true, true, "200101000000Z"},
                 {"bare", 2, false, false}});
    TokenManager tm(nullptr);
    const QString combo = FirstKey(tm);
    ASSERT_EQ(5, tm.getCertificateList(combo).size());
    // The condition holds while several containers share a type or a bare one exists, and no
    // longer holds after the clean-up.
    EXPECT_TRUE(tm.judgeHaveNoCertOrMultipleContainer(slot));

    // A successful clean-up returns 0 and sends one removal-success notice and no failure notice.
    EXPECT_EQ(0u, tm.clearKeyInfo(combo));
    EXPECT_EQ(1, requestsOfType(PAD_USE_TYPE_REMOVECERTOK));
    EXPECT_EQ(0, requestsOfType(PAD_USE_TYPE_REMOVECERTFAIL));
    EXPECT_EQ((std::vector<std::string>{"rsa-t3", "sm2-only"}), Names(tm.getCertificateList(combo)));
    EXPECT_FALSE(tm.judgeHaveNoCertOrMultipleContainer(slot));

    // Nothing left to delete: the notice still comes.
    EXPECT_EQ(0u, tm.clearKeyInfo(combo));
    EXPECT_EQ(2, requestsOfType(PAD_USE_TYPE_REMOVECERTOK));
}

TEST_F(TokenTest, CleanUpDeletesNoneOfEqualStartTimes) {
    const uint32_t slot = insertKey("Key", "SN00000000000032");
    // Both certificates have the same notBefore, so neither is the latest and the clean-up keeps
    // both.
    enrol(slot, {{"rsa-a", 2, false, true, "200101000000Z"}, {"rsa-b", 2, false, true, "200101000000Z"}});
    TokenManager tm(nullptr);
    const QString combo = FirstKey(tm);
    ASSERT_EQ(2, tm.getCertificateList(combo).size());
    EXPECT_TRUE(tm.judgeHaveNoCertOrMultipleContainer(slot));
    EXPECT_EQ(0u, tm.clearKeyInfo(combo));
    EXPECT_EQ((std::vector<std::string>{"rsa-a", "rsa-b"}), Names(tm.getCertificateList(combo)));
    EXPECT_EQ(1, requestsOfType(PAD_USE_TYPE_REMOVECERTOK));
}

// A certificate object that does not decode is still a certificate: the clean-up never
// deletes its container, and tells beforehand what it will delete.
TEST_F(TokenTest, CleanUpKeepsContainersHoldingCertificatesThatDoNotDecode) {
    // One placement of an undecodable certificate object. before holds the expected counts in
    // objectCounts order.
    struct Case {
        const char* container;
        bool validCertificate;  // the key pair's own, decodable certificate beside it
        unsigned objectSpec;    // key spec the certificate object is filed under
        bool privateObject;
        std::vector<int> before;  // public keys, private keys, certificates
    };
    // The cases place the object alone, beside a valid certificate (hence two certificates), as a
    // private object, and under spec 1 while the key pair is spec 2.
    const Case cases[] = {
        {"undecodable", false, 2, false, {1, 1, 1}},
        {"undecodable-beside-valid", true, 2, false, {1, 1, 2}},
        {"undecodable-private", false, 2, true, {1, 1, 1}},
        {"undecodable-other-spec", false, 1, false, {1, 1, 1}},
    };
    // A value that does not decode as a certificate. Its content matters only in failing to
    // decode.
    const std::vector<unsigned char> notACertificate = {'n', 'o', 't', ' ', 'D', 'E', 'R', 0x30, 0x82, 0xff};
    const uint32_t slot = insertKey("Key", "SN00000000000035");
    // All cases go on one key, and their counts are checked before the manager looks, so a
    // mismatch here points to the setup rather than the manager.
    for (const Case& c : cases) {
        enrol(slot, {{c.container, 2, false, c.validCertificate, "200101000000Z", "Valid Holder"}});
        ASSERT_NO_FATAL_FAILURE(storeCertificateObject(slot, c.container, c.objectSpec, notACertificate, c.privateObject));
        ASSERT_EQ(c.before, objectCounts(slot, c.container)) << c.container;
    }
    // The bare container is the only one the clean-up should remove.
    enrol(slot, {{"bare", 2, false, false}});

    TokenManager tm(nullptr);
    const QString combo = FirstKey(tm);
    const QList<CertificateItem*> items = tm.getCertificateList(combo);
    // One row per case plus the bare container: containers whose only certificate does not decode
    // are still listed.
    ASSERT_EQ(static_cast<int>(std::size(cases)) + 1, items.size());
    for (const CertificateItem* item : items) {
        // Beside a valid certificate, the container shows the valid certificate's subject.
        if (item->getNameBytes() == "undecodable-beside-valid") {
            EXPECT_TRUE(item->getIsExist());
            EXPECT_EQ(QString("Valid Holder"), item->getSubject());
        }
    }
    // The plan names the container without any certificate; the private one is only
    // seen once logged in.
    std::vector<std::string> planned;
    for (const TokenManager::CleanUpEntry& e : tm.cleanUpPlan(tm.keyOf(combo))) planned.push_back(e.name.toStdString());
    std::sort(planned.begin(), planned.end());
    EXPECT_EQ((std::vector<std::string>{"bare", "undecodable-private"}), planned);

    // Logged in through the module, as the pinpad daemon's PIN entry would have done.
    CK_SESSION_HANDLE held = 0;
    // PKCS#11 login state is shared by this process's sessions on the token, so the manager's own
    // sessions can see the private certificate object during the clean-up.
    ASSERT_EQ(CKR_OK, f_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &held));
    ASSERT_EQ(CKR_OK, f_->C_Login(held, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin)), 6));
    EXPECT_EQ(0u, tm.clearKeyInfo(combo));
    f_->C_Logout(held);
    f_->C_CloseSession(held);
    EXPECT_EQ(1, requestsOfType(PAD_USE_TYPE_REMOVECERTOK));
    // Every case keeps exactly its earlier objects, while the bare container loses its whole key
    // pair.
    for (const Case& c : cases) EXPECT_EQ(c.before, objectCounts(slot, c.container)) << c.container;
    EXPECT_EQ((std::vector<int>{0, 0, 0}), objectCounts(slot, "bare"));
    // Logged out, the private certificate object stays out of sight: only that container
    // is offered again, and kept again.
    tm.getCertificateList(combo);
    planned.clear();
    for (const TokenManager::CleanUpEntry& e : tm.cleanUpPlan(tm.keyOf(combo))) planned.push_back(e.name.toStdString());
    EXPECT_EQ((std::vector<std::string>{"undecodable-private"}), planned);
}

TEST_F(TokenTest, DeletionWithACancelledPinDialogDeletesNothing) {
    const uint32_t slot = insertKey("Key", "SN00000000000033");
    enrol(slot, {{"keep-me", 2}, {"other", 2}});
    TokenManager tm(nullptr);
    const QString combo = FirstKey(tm);
    QList<CertificateItem*> items = tm.getCertificateList(combo);
    ASSERT_EQ(2, items.size());

    // The fake answers the PIN dialog with kUserCancel. deleteCert passes that code back, one
    // PIN-verification request is recorded, and both containers remain.
    pinpad_->setResult(TokenManager::kUserCancel);
    CertificateItem* item = tm.getCertInfoFromCertName("keep-me");
    ASSERT_NE(nullptr, item);
    EXPECT_EQ(static_cast<int>(TokenManager::kUserCancel), tm.deleteCert(item, combo));
    EXPECT_EQ(1, requestsOfType(PAD_USE_TYPE_VERIFYPIN));
    const auto requests = pinpad_->requests();
    ASSERT_FALSE(requests.empty());
    // The records are packed: fields are read by value.
    const uint32_t requestSlot = requests.back().request.padParam.nSlotID;
    const int pinLimit = requests.back().request.padParam.nPinLenLimit1;
    const uint32_t showResult = requests.back().request.padParam.bShowResult;
    // The request names the key's slot, the six-character PIN limit and a request to show the
    // result.
    EXPECT_EQ(slot, requestSlot);
    EXPECT_EQ(6, pinLimit);
    EXPECT_EQ(1u, showResult);
    EXPECT_EQ(2, tm.getCertificateList(combo).size());

    // With the PIN accepted the container goes, whole.
    pinpad_->setResult(0);
    item = tm.getCertInfoFromCertName("keep-me");
    ASSERT_NE(nullptr, item);
    // With the PIN accepted, the public key, private key and certificate of keep-me all go, and
    // only the other container is listed.
    EXPECT_EQ(0, tm.deleteCert(item, combo));
    EXPECT_EQ((std::vector<std::string>{"other"}), Names(tm.getCertificateList(combo)));
}

TEST_F(TokenTest, KeyRemovedDuringAnOperationEndsIt) {
    const uint32_t slot = insertKey("Key", "SN00000000000034");
    enrol(slot, {{"c1", 2}, {"c2", 2}, {"c3", 2}});
    TokenManager tm(nullptr);
    const QString combo = FirstKey(tm);
    ASSERT_EQ(3, tm.getCertificateList(combo).size());

    // The key goes away in the middle of reading the containers.
    P11_TOKEN_CleanCache(slot, 3);
    sim_->fault(slot, {"remove", "--after", "3"});
    QElapsedTimer timer;
    timer.start();
    // The elapsed-time bound checks that listing ends instead of hanging. Any item still returned
    // is marked as having a certificate, so a read that failed is never taken for a bare
    // container, which the clean-up would delete.
    const QList<CertificateItem*> items = tm.getCertificateList(combo);
    EXPECT_LT(timer.elapsed(), 30000);
    for (const CertificateItem* item : items) EXPECT_TRUE(item->getIsExist());  // never "without certificate"

    // After the removal, verification and deletion both fail. isKeyGone recognises the
    // verification result, and kNoSlot yields kNoSuchKey without reaching any key.
    EXPECT_NE(0u, tm.verifyKeyPassword(slot));
    EXPECT_NE(0u, tm.deleteCert("c1", slot, 0));
    EXPECT_TRUE(TokenManager::isKeyGone(tm.verifyKeyPassword(slot)));
    EXPECT_EQ(TokenManager::kNoSuchKey, tm.verifyKeyPassword(TokenManager::kNoSlot));
}

// ---- events ---------------------------------------------------------------------------------

TEST_F(TokenTest, HotPlugEventsRefreshTheKeyList) {
    // The receiver is the target of the manager's custom events. The ASSERT right after
    // initTokenContext shows that the success signal is emitted before the call returns.
    Receiver receiver;
    TokenManager tm(&receiver);
    bool initOk = false;
    QObject::connect(&tm, &TokenManager::managerTokenInitSuccess, [&] { initOk = true; });
    tm.initTokenContext();
    ASSERT_TRUE(initOk);

    const uint32_t slot = insertKey("Hot", "SN00000000000041");
    // The insertion arrives asynchronously as a KeyListChanged event, so WaitFor runs the event
    // loop until it is counted.
    ASSERT_TRUE(WaitFor([&] { return receiver.keyListChanged >= 1; }));
    EXPECT_EQ(QList<unsigned>{slot}, tm.slotList());
    EXPECT_EQ(1, tm.getTokenComboInfos().size());

    sim_->remove(slot);
    // The removal is awaited through the slot list itself. By then at least a second
    // KeyListChanged has arrived.
    ASSERT_TRUE(WaitFor([&] { return tm.slotList().isEmpty(); }));
    EXPECT_GE(receiver.keyListChanged, 2);
}

TEST_F(TokenTest, KeyChangedEventsRefreshTheTable) {
    const uint32_t slot = insertKey("Key", "SN00000000000042");
    Receiver receiver;
    TokenManager tm(&receiver);
    tm.initTokenContext();
    const QString combo = FirstKey(tm);
    // Let the insertion event pass first.
    WaitFor([&] { return receiver.keyListChanged >= 1; }, 2000);

    // Initialisation appends a type-102 event, which comes back to this process.
    EXPECT_EQ(0u, tm.onInitKey(combo));
    ASSERT_TRUE(WaitFor([&] { return receiver.certListChanged >= 1; }));
    EXPECT_EQ(static_cast<int>(slot), tm.getCertChangeSlotID());
    const auto requests = pinpad_->requests();
    ASSERT_FALSE(requests.empty());
    const uint32_t padType = requests.back().request.nPadType;
    const int retries = requests.back().request.padParam.nRetryCount;
    EXPECT_EQ(static_cast<uint32_t>(PAD_USE_TYPE_INITDEV), padType);
    EXPECT_NE(0, retries);

    // So does one posted by another process (here: directly).
    _KAVRA_EVENT_INFO event{};
    event.type = KAVRA_EVENT_KEY_CHANGED;
    event.slot = slot;
    ASSERT_EQ(0u, KavraT_AppendEventInfo(0, &event));
    ASSERT_TRUE(WaitFor([&] { return receiver.certListChanged >= 2; }));

    // A cancelled initialisation appends nothing.
    pinpad_->setResult(TokenManager::kUserCancel);
    // Both initialisation and set-up return the cancel code unchanged.
    EXPECT_EQ(TokenManager::kUserCancel, tm.initKey(tm.keyAt(slot)));
    EXPECT_EQ(TokenManager::kUserCancel, tm.setUpKey(tm.keyAt(slot)));
}

// ---- the models' signals ------------------------------------------------------------------

KeyId SpiedKey(const QSignalSpy& spy, int i) { return spy.at(i).at(0).value<KeyId>(); }

TEST_F(TokenTest, KeyListRebuildsReportAddedChangedAndRemovedKeys) {
    TokenManager tm(nullptr);
    QSignalSpy added(&tm, &TokenManager::keyAdded);
    QSignalSpy changed(&tm, &TokenManager::keyChanged);
    QSignalSpy removed(&tm, &TokenManager::keyRemoved);
    // Each rebuild runs both calls, and the added, changed and removed signals are reported during
    // them. Unchanged keys produce no signals.
    const auto rebuild = [&] {
        tm.refreshTokenList();
        tm.getTokenComboInfos();
    };

    const uint32_t a = insertKey("Alpha", "SN00000000000051");
    const uint32_t b = insertKey("Beta", "SN00000000000052");
    rebuild();
    ASSERT_EQ(2, added.count());
    EXPECT_EQ((KeyId{a, "SN00000000000051"}), SpiedKey(added, 0));
    EXPECT_EQ((KeyId{b, "SN00000000000052"}), SpiedKey(added, 1));
    // keys() lists each key as its slot together with its serial, in slot order.
    EXPECT_EQ((QList<KeyId>{KeyId{a, "SN00000000000051"}, KeyId{b, "SN00000000000052"}}), tm.keys());
    rebuild();  // nothing changed: nothing reported
    EXPECT_EQ(2, added.count());
    EXPECT_EQ(0, changed.count());

    // A new label is a change of the same key.
    ASSERT_TRUE(tm.changeKeyName(tm.keyAt(a), QStringLiteral("Gamma")));
    tm.updateDeviceInfoMapFromID(a);
    ASSERT_EQ(1, changed.count());
    EXPECT_EQ((KeyId{a, "SN00000000000051"}), SpiedKey(changed, 0));

    // Removing b and rebuilding reports b exactly once, and keyAt(b) then returns an invalid
    // KeyId. None of these steps asked for a PIN.
    sim_->remove(b);
    rebuild();
    ASSERT_EQ(1, removed.count());
    EXPECT_EQ((KeyId{b, "SN00000000000052"}), SpiedKey(removed, 0));
    EXPECT_FALSE(tm.keyAt(b).isValid());
    EXPECT_EQ(0, requestsOfType(PAD_USE_TYPE_VERIFYPIN));
}

TEST_F(TokenTest, AnOperationOnAKeyThatWasReplacedInItsSlotTouchesNothing) {
    const uint32_t slot = insertKey("First", "SN00000000000053");
    TokenManager tm(nullptr);
    tm.refreshTokenList();
    tm.getTokenComboInfos();
    // The KeyId is captured before the swap and pairs the slot with the first key's serial.
    const KeyId first = tm.keyAt(slot);
    ASSERT_TRUE(first.isValid());

    // Another key takes the slot while the window still means the first one, before the
    // key list is rebuilt.
    sim_->remove(slot);
    const uint32_t again = insertKey("Second", "SN00000000000054");
    // The test depends on the service giving the new key the same slot. Otherwise it is skipped.
    if (again != slot) GTEST_SKIP() << "the service gave the new key another slot";
    // With the cache cleaned, the manager reads the new key's serial, which no longer matches the
    // captured KeyId. Every operation through the stale KeyId is refused without a pinpad request.
    P11_TOKEN_CleanCache(slot, 3);
    EXPECT_EQ(TokenManager::kNoSuchKey, tm.verifyKeyPassword(first));
    EXPECT_EQ(TokenManager::kNoSuchKey, tm.changeKeyPassword(first));
    EXPECT_EQ(TokenManager::kNoSuchKey, tm.initKey(first));
    EXPECT_EQ(TokenManager::kNoSuchKey, tm.setUpKey(first));
    EXPECT_FALSE(tm.changeKeyName(first, QStringLiteral("x")));
    EXPECT_EQ(TokenManager::kNoSuchKey, tm.deleteCert(first, QByteArray("c1"), 0));
    EXPECT_TRUE(pinpad_->requests().empty());

    // Once the list is rebuilt the first key is not listed at all; the second one is.
    tm.refreshTokenList();
    tm.getTokenComboInfos();
    // After the rebuild, the slot maps to the second key's serial and the stale KeyId is still
    // refused.
    EXPECT_EQ((KeyId{slot, "SN00000000000054"}), tm.keyAt(slot));
    EXPECT_EQ(TokenManager::kNoSuchKey, tm.initKey(first));
}

TEST_F(TokenTest, CertificateListModelShowsACertificateWrittenByAnotherProcess) {
    const uint32_t slot = insertKey("Key", "SN00000000000055");
    enrol(slot, {{"first", 2, false, true, "200101000000Z", "First"}, {"bare", 2, false, false}});

    // The writer: a child process that waits for its cue.
    int cue[2];
    ASSERT_EQ(0, pipe(cue));
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        close(cue[1]);
        char go = 0;
        if (read(cue[0], &go, 1) == 1) {
            P11_TOKEN_CleanCache(slot, 3);
            enrol(slot, {{"second", 2, false, true, "210101000000Z", "Second"}});
        }
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    // The parent keeps only the write end.
    close(cue[0]);

    TokenManager tm(nullptr);
    tm.initTokenContext();
    tm.refreshTokenList();
    tm.getTokenComboInfos();
    const KeyId key = tm.keyAt(slot);
    CertificateListModel model(&tm);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removedRows(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changed(&tm, &TokenManager::keyChanged);
    // Rows are certificates only: one row for "first", while containerCount also counts the bare
    // container. Loading the key inserts rows once.
    model.setKey(key);
    ASSERT_EQ(1, model.rowCount());
    EXPECT_EQ(2, model.containerCount());
    EXPECT_EQ(1, inserted.count());
    EXPECT_EQ(QStringLiteral("First"), model.index(0, CertificateListModel::SubjectColumn).data().toString());
    // The item column carries the CertificateItem pointer under Qt::UserRole, and the subject
    // cells are read-only.
    EXPECT_EQ(model.itemAt(0), model.index(0, CertificateListModel::ItemColumn).data(Qt::UserRole).value<CertificateItem*>());
    EXPECT_FALSE(model.index(0, CertificateListModel::SubjectColumn).flags() & Qt::ItemIsEditable);
    const CertificateItem* kept = model.itemAt(0);

    // The parent writes the cue, closes the pipe and waits for the child to exit with status 0
    // before it expects any event.
    ASSERT_EQ(1, write(cue[1], "g", 1));
    close(cue[1]);
    int status = -1;
    ASSERT_EQ(writer, waitpid(writer, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The service tells every process of the new objects; the model is reloaded on it.
    ASSERT_TRUE(WaitFor([&] { return changed.count() >= 1; }));
    EXPECT_EQ(key, SpiedKey(changed, 0));
    // The reload replaces the rows through one rowsRemoved and one further rowsInserted, bringing
    // the total of inserts to 2.
    model.reload();
    ASSERT_EQ(2, model.rowCount());
    EXPECT_EQ(1, removedRows.count());
    EXPECT_EQ(2, inserted.count());
    EXPECT_EQ(0, reset.count());  // rows only: a view keeps its columns
    std::vector<QString> subjects;
    for (int row = 0; row < model.rowCount(); ++row)
        subjects.push_back(model.index(row, CertificateListModel::SubjectColumn).data().toString());
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ((std::vector<QString>{QStringLiteral("First"), QStringLiteral("Second")}), subjects);
    (void)kept;

    // The model's rows are its own: another discovery leaves them intact.
    const CertificateItem* row0 = model.itemAt(0);
    const QString name = row0->getName();
    // A discovery for an empty KeyId leaves the model's rows unchanged, and itemAt past the last
    // row returns nullptr.
    tm.getCertificateList(KeyId{});
    EXPECT_EQ(name, model.itemAt(0)->getName());
    EXPECT_EQ(nullptr, model.itemAt(2));

    // No key: no rows.
    model.setKey(KeyId{});
    EXPECT_EQ(0, model.rowCount());
    EXPECT_EQ(0, model.containerCount());
}

// ---- one token library, exceptions --------------------------------------------------------

int CountTokenLibraries() {
    // Counts loaded objects whose path contains the token library's file name. The callback
    // returns 0 so that iteration goes on over every object.
    int count = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            if (info->dlpi_name && std::strstr(info->dlpi_name, "libV8Token_ORBA_XJ")) ++*static_cast<int*>(data);
            return 0;
        },
        &count);
    return count;
}

TEST_F(TokenTest, ManagerAndModuleShareOneTokenLibrary) {
    EXPECT_EQ(1, CountTokenLibraries());
    // dladdr finds the file providing the linked P11_TOKEN_CleanCache. RTLD_NOLOAD returns a
    // handle only if that file is already loaded. Getting the same address back through dlsym
    // shows one copy, and dlclose drops the reference dlopen added.
    Dl_info linked{};
    ASSERT_NE(0, dladdr(reinterpret_cast<void*>(&P11_TOKEN_CleanCache), &linked));
    void* self = dlopen(linked.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, self);
    EXPECT_EQ(reinterpret_cast<void*>(&P11_TOKEN_CleanCache), dlsym(self, "P11_TOKEN_CleanCache"));
    dlclose(self);

    // A handle the module hands out is an object of the cache the manager cleans.
    const uint32_t slot = insertKey("Key", "SN00000000000051");
    enrol(slot, {{"shared", 2}});
    CK_SESSION_HANDLE h = 0;
    // A read-only session without login is enough, because enrol stores certificates as public
    // objects.
    ASSERT_EQ(CKR_OK, f_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE templ{CKA_CLASS, &cls, sizeof cls};
    CK_OBJECT_HANDLE cert = 0;
    CK_ULONG found = 0;
    ASSERT_EQ(CKR_OK, f_->C_FindObjectsInit(h, &templ, 1));
    ASSERT_EQ(CKR_OK, f_->C_FindObjects(h, &cert, 1, &found));
    f_->C_FindObjectsFinal(h);
    ASSERT_EQ(1u, found);
    CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
    // A null pValue asks only for the length, which is set while the call succeeds.
    EXPECT_EQ(0u, P11_TOKEN_GetAttribute(cert, &value, 1));  // the linked library knows it
    EXPECT_GT(value.ulValueLen, 0u);
    P11_TOKEN_CleanCache(slot, 3);  // the manager's clean reaches the module's cache
    value.ulValueLen = 0;
    // Once cleaned, the same handle is unknown both to the linked library and to the module.
    EXPECT_NE(0u, P11_TOKEN_GetAttribute(cert, &value, 1));
    CK_ATTRIBUTE viaModule{CKA_VALUE, nullptr, 0};
    EXPECT_NE(static_cast<CK_RV>(CKR_OK), f_->C_GetAttributeValue(h, cert, &viaModule, 1));
    f_->C_CloseSession(h);
}

TEST(TokenBoundary, ExceptionsOfThrowingExportsAreCaught) {
    App();
    kavra::test::TempDir dir;  // no device service here
    setenv("KAVRA_RUNTIME_DIR", dir.path().c_str(), 1);
    bool caught = false;
    // With no service in the runtime directory, the context initialisation throws a CArxException
    // with a nonzero code.
    try {
        KavraT_ContextInit();
    } catch (const ARX::CArxException& e) {
        caught = true;
        EXPECT_NE(0, e.GetCode());
    }
    EXPECT_TRUE(caught);

    TokenManager tm(nullptr);
    int errors = 0, successes = 0;
    QObject::connect(&tm, &TokenManager::managerTokenInitError, [&] { ++errors; });
    QObject::connect(&tm, &TokenManager::managerTokenInitSuccess, [&] { ++successes; });
    // The manager catches the same failure: one error signal and no success signal. Later
    // refreshes give empty lists instead of throwing.
    tm.initTokenContext();
    EXPECT_EQ(1, errors);
    EXPECT_EQ(0, successes);
    tm.refreshTokenList();
    EXPECT_TRUE(tm.slotList().isEmpty());
    EXPECT_TRUE(tm.getTokenComboInfos().isEmpty());
}

TEST(TokenDefaultPin, ModelRules) {
    // Zero-initialised configuration with a four-byte model code. For Q731 the result follows
    // tokenInfo.flags: false when it is zero, true once it is set to the value used here.
    _S_DEV_CONFIG c{};
    std::memcpy(c.a310.model, "Q731", 4);
    EXPECT_FALSE(checkDefaultPin(c));
    c.a311.tokenInfo.flags = 0x80000;
    EXPECT_TRUE(checkDefaultPin(c));
    // For Q732 to Q734 the result is true only with userPinState[0] nonzero and userPinState[2] at
    // 3. Each other combination tried gives false.
    for (const char* model : {"Q732", "Q733", "Q734"}) {
        _S_DEV_CONFIG d{};
        std::memcpy(d.a310.model, model, 4);
        d.userPinState[0] = 1;
        EXPECT_FALSE(checkDefaultPin(d));  // no tries left
        d.userPinState[2] = 3;
        EXPECT_TRUE(checkDefaultPin(d));
        d.userPinState[0] = 0;
        EXPECT_FALSE(checkDefaultPin(d));
    }
    // Q735 gives false even with the flags that made Q731 give true.
    std::memcpy(c.a310.model, "Q735", 4);
    EXPECT_FALSE(checkDefaultPin(c));
}

}  // namespace
