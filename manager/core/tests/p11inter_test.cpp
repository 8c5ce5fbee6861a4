// CP11Inter, the key manager's container layer, against a virtual key through the
// PKCS#11 module: data objects, key pairs and the operations with them, certificates and
// PKCS #12 files, the session-key calls, and how the module is found.
#include <gtest/gtest.h>

#include <kavra/p11_token.h>
#include <kavra/test/keysim_fixture.h>
#include <kavra/token_api.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p11inter.h"
#include "test_certs.h"

namespace {

using kavra::test::KeyOptions;
using kavra::test::KeySim;
using keystead::test::PkeyPtr;
using Bytes = std::vector<unsigned char>;

// The user PIN the simulated key is created with in SetUp; the logins pass kPin + 6 and the login
// test passes 6, so the PIN must stay six characters long.
constexpr const char* kPin = "135790";

// Points into the string's own bytes rather than copying them; the const_cast only fits the
// struct's non-const pointer, and these inputs are passed to be read.
tag_H_DATA In(const std::string& s) {
    return tag_H_DATA{reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())), static_cast<uint32_t>(s.size())};
}
tag_H_DATA In(const Bytes& b) {
    return tag_H_DATA{const_cast<unsigned char*>(b.data()), static_cast<uint32_t>(b.size())};
}
// Wraps a caller buffer for output with its full size as length; Written later reads length back
// as the count the call left, so b must not shrink in between.
tag_H_DATA Out(Bytes& b) { return tag_H_DATA{b.data(), static_cast<uint32_t>(b.size())}; }
// Keeps the first out.length bytes, e.g. 128 of a 256-byte buffer after reading a 1024-bit
// modulus.
Bytes Written(const Bytes& b, const tag_H_DATA& out) { return Bytes(b.begin(), b.begin() + out.length); }
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Entries of a list with a 2-byte big-endian length before each.
std::vector<Bytes> Entries16(const Bytes& list) {
    std::vector<Bytes> out;
    // Walks entry by entry; a trailing single byte is ignored because pos + 2 then exceeds the
    // size. Example: {0,2,'a','b',0,1,'c'} gives "ab" then "c".
    for (size_t pos = 0; pos + 2 <= list.size();) {
        // High byte first: the prefix bytes 0x01 0x2C give an entry of 300 bytes.
        const size_t n = (static_cast<size_t>(list[pos]) << 8) | list[pos + 1];
        out.emplace_back(list.begin() + static_cast<long>(pos + 2), list.begin() + static_cast<long>(pos + 2 + n));
        pos += 2 + n;
    }
    return out;
}

// RSA PKCS#1 v1.5 with an OpenSSL key: encrypt with its public half, or decrypt.
Bytes OsslRsa(EVP_PKEY* key, bool encrypt, const Bytes& in) {
    // Owning the context in a unique_ptr frees it on every early return below.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    // Any OpenSSL failure yields an empty vector, which then fails the test's comparison with the
    // expected bytes.
    if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1) return {};
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    size_t length = 0;
    // EVP_PKEY_encrypt and EVP_PKEY_decrypt share one signature, so one pointer serves both
    // directions.
    auto run = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
    // The first call, with no output buffer, only asks for the largest possible size; the second
    // writes and sets length to the real count, which for decryption is less than the modulus
    // size, hence the resize.
    if (run(ctx.get(), nullptr, &length, in.data(), in.size()) != 1) return {};
    Bytes out(length);
    if (run(ctx.get(), out.data(), &length, in.data(), in.size()) != 1) return {};
    out.resize(length);
    return out;
}

Bytes MakeP12(EVP_PKEY* key, const Bytes& certificate, const char* password) {
    const unsigned char* p = certificate.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certificate.size()));
    // The zeros ask OpenSSL for its default algorithms, iteration counts and key usage; no extra
    // CA certificates are added.
    PKCS12* p12 = PKCS12_create(password, "keystead test", key, cert, nullptr, 0, 0, 0, 0, 0);
    X509_free(cert);
    unsigned char* der = nullptr;
    // If PKCS12_create failed, der stays null and length 0, so out is empty and
    // OPENSSL_free(nullptr) does nothing.
    const int length = p12 ? i2d_PKCS12(p12, &der) : 0;
    Bytes out(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    PKCS12_free(p12);
    return out;
}

// One stored object record list: type and length (32-bit little-endian) before each
// value; the class as an 8-byte number.
class StoredRecord {
public:
    // Appends type, then value length, each as four bytes with the least significant first, then
    // the value. Example: add(CKA_TOKEN, {1}) appends 01 00 00 00, 01 00 00 00, 01. Returns itself
    // so calls chain.
    StoredRecord& add(uint32_t type, const Bytes& value) {
        for (uint32_t v : {type, static_cast<uint32_t>(value.size())}) {
            for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<unsigned char>(v >> (8 * i)));
        }
        bytes_.insert(bytes_.end(), value.begin(), value.end());
        return *this;
    }
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

// Each test gets a new simulated key holding kPin, the module loaded by its file name, and a
// session that is already logged in.
class P11InterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Sanitized builds dlopen from the sanitizer's library, whose search path lacks
        // this program's run path: the bare name is found in the installation directory.
        setenv("KAVRA_INSTALL_DIR", KEYSTEAD_TEST_LIB_DIR, 1);
        // The simulator must exist before a key can be created and inserted; slot_ is the slot the
        // key was given.
        sim_ = std::make_unique<KeySim>();
        KeyOptions o;
        o.userPin = kPin;
        slot_ = sim_->createAndInsert(o);
        // Init gets the bare file name; KAVRA_INSTALL_DIR set above is where it is found.
        ASSERT_EQ(0u, p11_.Init(CP11Inter::kModuleFileName));
        // The module stays loaded across tests while every test has a service of its own
        // whose keys take the same slot numbers: start from an empty object cache.
        P11_TOKEN_CleanCache(0, 3);
        ASSERT_EQ(0u, p11_.OpenSession(slot_));
        // Tests start logged in, so a case that needs a logged-out session calls Logout itself and
        // logs in again afterwards.
        ASSERT_EQ(0u, p11_.Login(kavra::SecureBytes(kPin, kPin + 6)));
    }
    void TearDown() override {
        // Empties the cache while this test's key is still present, then removes the simulated
        // key.
        P11_TOKEN_CleanCache(0, 3);
        sim_.reset();
    }

    // Handles of the key's objects of a class, seen through the layer's own session.
    std::vector<CK_OBJECT_HANDLE> objects(CK_OBJECT_CLASS cls) {
        CK_FUNCTION_LIST* f = p11_.functionList();
        CK_ATTRIBUTE templ{CKA_CLASS, &cls, sizeof cls};
        // Room for 64 handles from a single C_FindObjects call; found is what trims the vector.
        std::vector<CK_OBJECT_HANDLE> out(64);
        CK_ULONG found = 0;
        // EXPECT rather than ASSERT because gtest's ASSERT macros only compile in functions
        // returning void.
        EXPECT_EQ(CKR_OK, f->C_FindObjectsInit(p11_.session(), &templ, 1));
        EXPECT_EQ(CKR_OK, f->C_FindObjects(p11_.session(), out.data(), out.size(), &found));
        // Ends the search so the same session can start the next one.
        f->C_FindObjectsFinal(p11_.session());
        out.resize(found);
        return out;
    }

    // A data object stored on the key by another application, read back by the module.
    void storeDataObject(const std::string& name, unsigned char keySpec, const std::string& info,
                         const std::string& value) {
        StoredRecord r;
        // The class is written as eight little-endian bytes, CKO_DATA in the lowest, as the record
        // format gives the class.
        r.add(CKA_CLASS, {static_cast<unsigned char>(CKO_DATA), 0, 0, 0, 0, 0, 0, 0})
            .add(CKA_TOKEN, {1})
            .add(CKA_VALUE, B(value))
            .add(0x101, B(info))
            .add(CKA_KEY_SPEC, {keySpec})
            .add(CKA_CONTAINER_NAME, B(name));
        uint32_t id = 0;
        // Writes the raw record straight to the key, beside the module; an ASSERT failure here
        // only leaves this helper, so the calling test goes on.
        ASSERT_EQ(0u, KavraT_CreateObject(slot_, 2, &id, r.bytes().data(), static_cast<uint32_t>(r.bytes().size()), 0));
        // Drops the module's cache for this slot so the next read sees the object just written.
        P11_TOKEN_CleanCache(slot_, 3);
    }

    std::unique_ptr<KeySim> sim_;
    uint32_t slot_ = 0;
    CP11Inter p11_{0};
};

// ---- login --------------------------------------------------------------------------------

TEST_F(P11InterTest, LoginOverAnExistingLoginSucceeds) {
    // SetUp left the session logged in.
    EXPECT_TRUE(p11_.IsLogin());
    EXPECT_EQ(0u, p11_.Login(reinterpret_cast<const unsigned char*>(kPin), 6));  // the module: already logged in
    EXPECT_TRUE(p11_.IsLogin());
    EXPECT_EQ(0u, p11_.Logout());
    EXPECT_FALSE(p11_.IsLogin());
    // Six '0' characters are not the PIN: the call fails and the session stays logged out.
    EXPECT_EQ(static_cast<uint32_t>(CKR_PIN_INCORRECT), p11_.Login(kavra::SecureBytes(6, '0')));
    EXPECT_FALSE(p11_.IsLogin());
}

// ---- data objects ------------------------------------------------------------------------

TEST_F(P11InterTest, DataObjectsOfAContainerAreReadAndListed) {
    // Two objects of spec 1 and one of spec 2; the 300-byte value needs a length over 255.
    storeDataObject("app-a", 1, "first", "value of a");
    storeDataObject("app-b", 1, "second", std::string(300, 'b'));
    storeDataObject("app-c", 2, "other spec", "c");

    Bytes info(64), value(512);
    tag_H_DATA i = Out(info), v = Out(value);
    ASSERT_EQ(0u, p11_.ReadObject(In(std::string("app-b")), 1, &i, &v));
    EXPECT_EQ(B("second"), Written(info, i));
    EXPECT_EQ(B(std::string(300, 'b')), Written(value, v));
    // The same container with another key spec does not match.
    EXPECT_EQ(0x20u, p11_.ReadObject(In(std::string("app-b")), 2, &i, &v));  // no such object
    v = tag_H_DATA{value.data(), 10};
    // Ten bytes cannot hold the 300-byte value; info may be null when it is not wanted.
    EXPECT_EQ(static_cast<uint32_t>(CKR_BUFFER_TOO_SMALL), p11_.ReadObject(In(std::string("app-b")), 1, nullptr, &v));

    Bytes names(256), infos(256);
    tag_H_DATA n = Out(names), d = Out(infos);
    // Only the objects of spec 1 are listed, so app-c is absent; the test expects them in the
    // order they were stored.
    ASSERT_EQ(0u, p11_.EnumObjects(1, &n, &d));
    EXPECT_EQ((std::vector<Bytes>{B("app-a"), B("app-b")}), Entries16(Written(names, n)));
    EXPECT_EQ((std::vector<Bytes>{B("first"), B("second")}), Entries16(Written(infos, d)));
    // Room for one description only: both lists end after the first object.
    n = Out(names);
    // "first" needs 2 + 5 = 7 bytes and "second" 2 + 6 = 8; 14 bytes hold the first but not both
    // (15), so the names list stops at the first object too, though its buffer has room.
    d = tag_H_DATA{infos.data(), 2 + 5 + 2 + 5};
    EXPECT_EQ(static_cast<uint32_t>(CKR_BUFFER_TOO_SMALL), p11_.EnumObjects(1, &n, &d));
    EXPECT_EQ((std::vector<Bytes>{B("app-a")}), Entries16(Written(names, n)));
    EXPECT_EQ((std::vector<Bytes>{B("first")}), Entries16(Written(infos, d)));
}

// The module keeps no data objects of applications: CreateObject reports its refusal, and
// the container's old object is still there (the new one is written before the old goes).
TEST_F(P11InterTest, RefusedCreateObjectKeepsTheOldObject) {
    storeDataObject("app-a", 1, "old", "old value");
    EXPECT_EQ(static_cast<uint32_t>(CKR_ATTRIBUTE_TYPE_INVALID),
              p11_.CreateObject(In(std::string("app-a")), 1, In(std::string("new")), In(std::string("new value"))));
    // Drops the cache again so the read below comes from the key, not from a copy held by the
    // module.
    P11_TOKEN_CleanCache(slot_, 3);
    Bytes info(64), value(64);
    tag_H_DATA i = Out(info), v = Out(value);
    ASSERT_EQ(0u, p11_.ReadObject(In(std::string("app-a")), 1, &i, &v));
    EXPECT_EQ(B("old"), Written(info, i));
    EXPECT_EQ(B("old value"), Written(value, v));
}

// ---- key pairs and their operations ---------------------------------------------------------

TEST_F(P11InterTest, GeneratedKeyPairEncryptsDecryptsSignsAndVerifies) {
    const std::string name = "generated";
    ASSERT_EQ(0u, p11_.GenerateKeyPair(In(name), 2, 1024));
    // Generating into the same container and spec again leaves exactly one pair, as the object
    // counts show.
    ASSERT_EQ(0u, p11_.GenerateKeyPair(In(name), 2, 1024));  // replaces the first pair
    EXPECT_EQ(1u, objects(CKO_PUBLIC_KEY).size());
    EXPECT_EQ(1u, objects(CKO_PRIVATE_KEY).size());
    Bytes modulus(256);
    tag_H_DATA m = Out(modulus);
    ASSERT_EQ(0u, p11_.GetPubKeyInfo(In(name), 2, &m));
    // A 1024-bit modulus is 1024 / 8 = 128 bytes.
    EXPECT_EQ(128u, m.length);

    const Bytes plain = B("session key bytes");
    Bytes cipher(128), back(128);
    tag_H_DATA c = Out(cipher), p = Out(back);
    ASSERT_EQ(0u, p11_.Encrypt(In(name), 2, In(plain), &c));
    // RSA output is the modulus size, 128 bytes, whatever the input's length.
    EXPECT_EQ(128u, c.length);
    ASSERT_EQ(0u, p11_.Decrypt(In(name), 2, In(Written(cipher, c)), &p));
    EXPECT_EQ(plain, Written(back, p));
    EXPECT_EQ(0x20u, p11_.Encrypt(In(name), 1, In(plain), &c));  // no key of that spec

    const Bytes message = B("to be signed");
    Bytes signature(128);
    tag_H_DATA s = Out(signature);
    // Sign takes a key spec and mechanism but no container name; a 1024-bit key gives 128 bytes.
    ASSERT_EQ(0u, p11_.Sign(2, CKM_SHA256_RSA_PKCS, In(message), &s));
    ASSERT_EQ(128u, s.length);
    EXPECT_EQ(0u, p11_.Verify(CKM_SHA256_RSA_PKCS, In(message), In(signature)));
    // Flipping the low bit of one byte must make the signature fail.
    signature[5] ^= 1;
    EXPECT_EQ(static_cast<uint32_t>(CKR_SIGNATURE_INVALID),
              p11_.Verify(CKM_SHA256_RSA_PKCS, In(message), In(signature)));
    EXPECT_EQ(0x20u, p11_.Sign(1, CKM_SHA256_RSA_PKCS, In(message), &s));

    // Verify takes the only public key of the key: with two there is none to take.
    ASSERT_EQ(0u, p11_.GenerateKeyPair(In(std::string("second")), 1, 1024));
    // The altered signature yields 0x20 here, not CKR_SIGNATURE_INVALID: the key is looked for
    // before the signature is checked.
    EXPECT_EQ(0x20u, p11_.Verify(CKM_SHA256_RSA_PKCS, In(message), In(signature)));
}

TEST_F(P11InterTest, ImportedKeysAreTheCallersKeys) {
    PkeyPtr mine = keystead::test::NewRsaKey(1024);
    RsaKeyComponents components;
    // Splits the OpenSSL key into the components ImportPriKey takes.
    ASSERT_TRUE(RsaKeyComponentsOf(mine.get(), &components));

    // The whole pair: the key decrypts what OpenSSL encrypted for it.
    const std::string pair = "imported-pair";
    ASSERT_EQ(0u, p11_.ImportPriKey(In(pair), 1, components));
    Bytes modulus(256);
    tag_H_DATA m = Out(modulus);
    ASSERT_EQ(0u, p11_.GetPubKeyInfo(In(pair), 1, &m));
    // The modulus read back equals the imported one byte for byte.
    EXPECT_EQ(components.modulus, Written(modulus, m));
    const Bytes secret = B("for the key only");
    Bytes plain(128);
    tag_H_DATA p = Out(plain);
    // OpenSSL encrypts with the key's public half; only the imported private key can recover the
    // secret.
    ASSERT_EQ(0u, p11_.Decrypt(In(pair), 1, In(OsslRsa(mine.get(), true, secret)), &p));
    EXPECT_EQ(secret, Written(plain, p));

    // The public half alone: OpenSSL decrypts what the key encrypted with it.
    const std::string pubOnly = "imported-public";
    ASSERT_EQ(0u, p11_.ImportPubKey(In(pubOnly), 2, In(components.modulus), In(components.publicExponent)));
    // Importing into the same container and spec again replaces the key instead of adding one.
    ASSERT_EQ(0u, p11_.ImportPubKey(In(pubOnly), 2, In(components.modulus), In(components.publicExponent)));
    // The two public keys are the imported pair's and this one.
    EXPECT_EQ(2u, objects(CKO_PUBLIC_KEY).size());  // one per container
    Bytes cipher(128);
    tag_H_DATA c = Out(cipher);
    ASSERT_EQ(0u, p11_.Encrypt(In(pubOnly), 2, In(secret), &c));
    // Only the private half, held by OpenSSL, can decrypt this.
    EXPECT_EQ(secret, OsslRsa(mine.get(), false, Written(cipher, c)));
    EXPECT_EQ(0x20u, p11_.Decrypt(In(pubOnly), 2, In(Written(cipher, c)), &p));  // no private key there
}

// ---- certificates ---------------------------------------------------------------------------

TEST_F(P11InterTest, CertificatesAreImportedExportedAndListed) {
    PkeyPtr key = keystead::test::NewRsaKey(1024);
    keystead::test::CertSpec spec;
    spec.subjectCn = "Li Si";
    // Both certificates are self-signed with one key and differ only in their subject common name.
    const Bytes first = keystead::test::MakeCertificate(key.get(), key.get(), spec);
    spec.subjectCn = "Wang Wu";
    const Bytes second = keystead::test::MakeCertificate(key.get(), key.get(), spec);

    ASSERT_EQ(0u, p11_.ImportCert(In(std::string("sign")), 2, In(first)));
    // The "sign" container now holds the second certificate; "exchange" holds the first.
    ASSERT_EQ(0u, p11_.ImportCert(In(std::string("sign")), 2, In(second)));  // replaces the first
    ASSERT_EQ(0u, p11_.ImportCert(In(std::string("exchange")), 1, In(first)));
    // Bytes that are no certificate change nothing.
    EXPECT_EQ(static_cast<uint32_t>(CKR_DATA_INVALID), p11_.ImportCert(In(std::string("sign")), 2, In(B("no DER"))));

    Bytes value(4096), subject(256);
    tag_H_DATA v = Out(value), s = Out(subject);
    // ExportCert also returns the DER subject name, decoded below to check that it is the
    // replacing certificate's.
    ASSERT_EQ(0u, p11_.ExportCert(In(std::string("sign")), 2, &v, &s));
    EXPECT_EQ(second, Written(value, v));
    const unsigned char* p = subject.data();
    // d2i_X509_NAME advances p; s.length is the subject's DER size.
    X509_NAME* decoded = d2i_X509_NAME(nullptr, &p, s.length);
    ASSERT_NE(nullptr, decoded);
    char cn[64] = {};
    X509_NAME_get_text_by_NID(decoded, NID_commonName, cn, sizeof cn);
    X509_NAME_free(decoded);
    EXPECT_STREQ("Wang Wu", cn);

    Bytes names(256), certs(4096);
    tag_H_DATA n = Out(names), c = Out(certs);
    // Every container's certificate is listed. Each name entry is the key spec byte, a one-byte
    // length and the name, e.g. 2, 4, "sign"; certificates carry two-byte lengths.
    ASSERT_EQ(0u, p11_.GetKavraCerts(&n, &c));
    Bytes expectedNames = {2, 4, 's', 'i', 'g', 'n', 1, 8, 'e', 'x', 'c', 'h', 'a', 'n', 'g', 'e'};
    std::vector<Bytes> expectedCerts = {second, first};
    if (Written(names, n) != expectedNames) {  // the module's order may differ
        expectedNames = {1, 8, 'e', 'x', 'c', 'h', 'a', 'n', 'g', 'e', 2, 4, 's', 'i', 'g', 'n'};
        expectedCerts = {first, second};
    }
    EXPECT_EQ(expectedNames, Written(names, n));
    EXPECT_EQ(expectedCerts, Entries16(Written(certs, c)));
    // Room for one certificate: both lists end after it.
    n = Out(names);
    // Room for the first certificate and its prefix plus one byte, too little for even the second
    // entry's two-byte length.
    c = tag_H_DATA{certs.data(), static_cast<uint32_t>(2 + expectedCerts[0].size() + 1)};
    EXPECT_EQ(static_cast<uint32_t>(CKR_BUFFER_TOO_SMALL), p11_.GetKavraCerts(&n, &c));
    EXPECT_EQ(1u, Entries16(Written(certs, c)).size());
    // The names list holds only the first entry: spec byte, length byte and names[1] bytes of
    // name.
    EXPECT_EQ(2u + names[1], n.length);
}

TEST_F(P11InterTest, Pkcs12ImportStoresTheCertificateAndTheKeyPairOrNothing) {
    PkeyPtr rsa = keystead::test::NewRsaKey(1024);
    PkeyPtr sm2 = keystead::test::NewSm2Key();
    const Bytes rsaCert = keystead::test::MakeCertificate(rsa.get(), rsa.get(), {});
    const Bytes sm2Cert = keystead::test::MakeCertificate(sm2.get(), sm2.get(), {});
    struct Case {
        const char* container;
        Bytes file;
        const char* password;
        bool loggedIn;
        uint32_t result;
    };
    // A wrong password, a file that is not PKCS #12, an SM2 key and a logged-out session each give
    // their own error; only the first case stores anything.
    const Case cases[] = {
        {"p12-ok", MakeP12(rsa.get(), rsaCert, "secret"), "secret", true, 0},
        {"p12-wrong-password", MakeP12(rsa.get(), rsaCert, "secret"), "guess", true, CKR_PIN_INCORRECT},
        {"p12-garbage", B("not a PKCS #12 file"), "secret", true, CKR_DATA_INVALID},
        {"p12-sm2", MakeP12(sm2.get(), sm2Cert, "secret"), "secret", true, CKR_KEY_TYPE_INCONSISTENT},
        // The private key needs a login; the certificate stored before it is taken back.
        {"p12-logged-out", MakeP12(rsa.get(), rsaCert, "secret"), "secret", false, CKR_USER_NOT_LOGGED_IN},
    };
    for (const Case& c : cases) {
        // Labels any failure inside this pass with the container name.
        SCOPED_TRACE(c.container);
        if (!c.loggedIn) {
            // Logs out only for the case that needs it; the session is restored right after the
            // call so the checks below run logged in.
            ASSERT_EQ(0u, p11_.Logout());
        }
        const std::string password = c.password;
        EXPECT_EQ(c.result, p11_.ImportP12Cert(In(std::string(c.container)), 2, In(c.file),
                                                kavra::SecureBytes(password.begin(), password.end())));
        if (!c.loggedIn) {
            ASSERT_EQ(0u, p11_.Login(kavra::SecureBytes(kPin, kPin + 6)));
        }
        Bytes value(4096);
        tag_H_DATA v = Out(value);
        // Asks only for the certificate; the subject output is left out.
        const uint32_t exported = p11_.ExportCert(In(std::string(c.container)), 2, &v);
        // With no output given, this only tells whether the container holds a key pair.
        const uint32_t keyPair = p11_.GetPubKeyInfo(In(std::string(c.container)), 2);
        if (c.result == 0) {
            EXPECT_EQ(0u, exported);
            EXPECT_EQ(rsaCert, Written(value, v));
            EXPECT_EQ(0u, keyPair);
            const Bytes secret = B("p12");
            Bytes plain(128);
            tag_H_DATA p = Out(plain);
            EXPECT_EQ(0u, p11_.Decrypt(In(std::string(c.container)), 2, In(OsslRsa(rsa.get(), true, secret)), &p));
            EXPECT_EQ(secret, Written(plain, p));
        } else {
            // A failed import leaves neither certificate nor key pair in the container.
            EXPECT_EQ(0x20u, exported);
            EXPECT_EQ(0x20u, keyPair);
        }
    }
}

// ---- session keys and the device's ciphers ---------------------------------------------------

// The module keeps no secret-key objects and ciphers only with public-key mechanisms:
// each call reports the module's answer and leaves its outputs empty.
TEST_F(P11InterTest, SessionKeyCallsPassOnTheModulesAnswers) {
    // Spec 1 gives exactly one public and one private key; at(0) throws if either is missing.
    ASSERT_EQ(0u, p11_.GenerateKeyPair(In(std::string("c")), 1, 1024));
    const CK_OBJECT_HANDLE pub = objects(CKO_PUBLIC_KEY).at(0);
    const CK_OBJECT_HANDLE priv = objects(CKO_PRIVATE_KEY).at(0);
    // An 8-byte IV and 16 bytes of data fit a DES3 block size of 8.
    const Bytes iv(8, 0x11), data(16, 0x22);
    Bytes out(256);
    tag_H_DATA o = Out(out);
    CK_OBJECT_HANDLE key = 0;
    kavra::SecureBytes exported;
    // Each call's output stays empty.
    const std::function<bool()> noKey = [&] { return key == 0; };
    const std::function<bool()> nothingExported = [&] { return exported.empty(); };
    const std::function<bool()> nothingCiphered = [&] { return o.length == 0; };
    struct Case {
        const char* call;
        std::function<uint32_t()> run;
        CK_RV result;
        std::function<bool()> outputEmpty;
    };
    const Case cases[] = {
        {"GenerateKey", [&] { return p11_.GenerateKey(CKM_DES3_KEY_GEN, &key); }, CKR_FUNCTION_NOT_SUPPORTED, noKey},
        {"ImportSessionKey", [&] { return p11_.ImportSessionKey(CKK_DES3, kavra::SecureBytes(24, 0x33), &key); },
         CKR_ATTRIBUTE_TYPE_INVALID, noKey},
        {"ExportSessionKey", [&] { return p11_.ExportSessionKey(pub, &exported); }, CKR_ATTRIBUTE_TYPE_INVALID,
         nothingExported},
        {"DevCipherEncrypt DES3", [&] { return p11_.DevCipherEncrypt(pub, CKM_DES3_CBC, In(iv), In(data), &o); },
         CKR_MECHANISM_INVALID, nothingCiphered},
        {"DevCipherEncrypt RSA", [&] { return p11_.DevCipherEncrypt(pub, CKM_RSA_PKCS, In(iv), In(data), &o); },
         CKR_FUNCTION_NOT_SUPPORTED, nothingCiphered},
        {"DevCipherDecrypt DES3", [&] { return p11_.DevCipherDecrypt(priv, CKM_DES3_CBC, In(iv), In(data), &o); },
         CKR_MECHANISM_INVALID, nothingCiphered},
    };
    for (const Case& c : cases) {
        // Each output is set to a non-empty value before the call, so outputEmpty shows the call
        // cleared it rather than leaving it untouched.
        key = 99;
        exported.assign(4, 0xAA);
        o = Out(out);
        // CK_RV is widened, so it is cast to the layer's 32-bit result for the comparison.
        EXPECT_EQ(static_cast<uint32_t>(c.result), c.run()) << c.call;
        EXPECT_TRUE(c.outputEmpty()) << c.call;
    }
}

// ---- without a module -----------------------------------------------------------------------

TEST(P11InterUnloaded, EveryOperationReportsAGeneralError) {
    // Init is never called, so no function list is available to any call below.
    CP11Inter none(0);  // never given a module
    const tag_H_DATA name = In(std::string("c"));
    Bytes buffer(64);
    tag_H_DATA a = Out(buffer), b = Out(buffer);
    CK_OBJECT_HANDLE key = 0;
    kavra::SecureBytes secret(8, 1);
    const std::function<uint32_t()> calls[] = {
        [&] { return none.ReadObject(name, 1, &a, &b); },
        [&] { return none.CreateObject(name, 1, name, name); },
        [&] { return none.EnumObjects(1, &a, &b); },
        [&] { return none.GenerateKeyPair(name, 1, 1024); },
        [&] { return none.ImportPriKey(name, 1, RsaKeyComponents{}); },
        [&] { return none.ImportPubKey(name, 1, name, name); },
        [&] { return none.Encrypt(name, 1, name, &a); },
        [&] { return none.Decrypt(name, 1, name, &a); },
        [&] { return none.Sign(1, CKM_RSA_PKCS, name, &a); },
        [&] { return none.Verify(CKM_RSA_PKCS, name, name); },
        [&] { return none.GenerateKey(CKM_DES3_KEY_GEN, &key); },
        [&] { return none.ImportSessionKey(CKK_DES3, secret, &key); },
        [&] { return none.ExportSessionKey(1, &secret); },
        [&] { return none.DevCipherEncrypt(1, CKM_DES3_CBC, name, name, &a); },
        [&] { return none.DevCipherDecrypt(1, CKM_DES3_CBC, name, name, &a); },
        [&] { return none.ImportCert(name, 1, name); },
        [&] { return none.ExportCert(name, 1, &a); },
        [&] { return none.ImportP12Cert(name, 1, name, secret); },
        [&] { return none.GetKavraCerts(&a, &b); },
        [&] { return none.Login(secret); },
    };
    // 5 is CKR_GENERAL_ERROR; the index names which call in the array failed.
    for (size_t i = 0; i < std::size(calls); ++i) EXPECT_EQ(5u, calls[i]()) << "call " << i;
}

// ---- finding the module -----------------------------------------------------------------------

// keystead_module_probe loads the module by its bare name in a process of its own, whose
// library path is what the case gives (the loader reads it once, at start). The probe has
// no run path of its own, so the token library comes from a directory holding only it.
TEST(P11InterLoading, BareNameThenInstallationDirectory) {
    namespace fs = std::filesystem;
    // libDir must end with a separator, since file names are appended to it directly.
    const std::string libDir = KEYSTEAD_TEST_LIB_DIR;
    // tokenOnly links only the token library, copy only the module, empty holds nothing, and
    // runtime serves as the runtime directory.
    kavra::test::TempDir tokenOnly, empty, copy, runtime;
    fs::create_symlink(libDir + "libV8Token_ORBA_XJ.so", tokenOnly.path() + "/libV8Token_ORBA_XJ.so");
    const std::string copied = copy.path() + "/" + CP11Inter::kModuleFileName;
    fs::create_symlink(libDir + CP11Inter::kModuleFileName, copied);
    const std::string built = libDir + CP11Inter::kModuleFileName;

    struct Case {
        const char* what;
        std::string libraryPath;
        std::string installDir;
        std::string loaded;  // empty: nothing loads
    };
    const Case cases[] = {
        {"library path", tokenOnly.path() + ":" + libDir, empty.path(), built},
        {"library path before the installation directory", tokenOnly.path() + ":" + libDir, copy.path(), built},
        {"installation directory", tokenOnly.path(), copy.path(), copied},
        {"neither", tokenOnly.path(), empty.path(), ""},
    };
    for (const Case& c : cases) {
        // Starts from the test's own environment so everything but these three variables carries
        // over.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LD_LIBRARY_PATH", QString::fromStdString(c.libraryPath));
        env.insert("KAVRA_INSTALL_DIR", QString::fromStdString(c.installDir));
        env.insert("KAVRA_RUNTIME_DIR", QString::fromStdString(runtime.path()));
        QProcess probe;
        probe.setProcessEnvironment(env);
        // The probe gets the bare module name as its single argument.
        probe.start(KEYSTEAD_MODULE_PROBE, {QString(CP11Inter::kModuleFileName)});
        // Waits up to 60 seconds for the probe.
        ASSERT_TRUE(probe.waitForFinished(60000)) << c.what;
        const std::string output = probe.readAllStandardOutput().trimmed().toStdString();
        // The probe exits with 0 even when nothing loads; standard error is shown if it did not.
        EXPECT_EQ(0, probe.exitCode()) << c.what << ": " << probe.readAllStandardError().toStdString();
        const std::string expected =
            c.loaded.empty() ? "rv=5 path=" : "rv=0 path=" + fs::path(c.loaded).lexically_normal().string();
        EXPECT_EQ(expected, output) << c.what;
    }
}

}  // namespace
