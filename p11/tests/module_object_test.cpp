// Objects: creation rules by session state, search one handle at a time, attribute
// lengths, destruction rules.
#include <cstdlib>
#include <cstring>

#include "certs.h"
#include "module_fixture.h"

namespace kavra::p11test {
namespace {

// Fixture for certificate objects; unlike KeptTest, it does no setup of its own, so each test
// calls initialise() and insertKey() itself.
class ObjectTest : public ModuleTest {
protected:
    // Creates a certificate object from DER; returns the result.
    CK_RV createCertificate(CK_SESSION_HANDLE h, const std::vector<uint8_t>& der, const std::string& label,
                            bool token, CK_OBJECT_HANDLE* object, bool privateObject = false) {
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        CK_BBOOL tok = token ? CK_TRUE : CK_FALSE;
        CK_BBOOL priv = privateObject ? CK_TRUE : CK_FALSE;
        // CKA_TOKEN picks a stored (on-key) object over a session object, and CKA_PRIVATE picks
        // one that needs a login. The boolean lengths are 1 because CK_BBOOL is one byte, and
        // CK_ATTRIBUTE takes a non-const pValue, hence the const_casts.
        CK_ATTRIBUTE templ[] = {
            {CKA_CLASS, &cls, sizeof cls},
            {CKA_CERTIFICATE_TYPE, &type, sizeof type},
            {CKA_TOKEN, &tok, 1},
            {CKA_PRIVATE, &priv, 1},
            {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
            {CKA_VALUE, const_cast<uint8_t*>(der.data()), der.size()},
        };
        *object = 0xDEAD;
        // The 0xDEAD preset lets callers see whether the module overwrote the handle:
        // CreationFollowsTheSessionState expects 0 after each refusal. The count 6 must match the
        // size of templ.
        return f()->C_CreateObject(h, templ, 6, object);
    }
    std::vector<CK_OBJECT_HANDLE> certificates(CK_SESSION_HANDLE h) {
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        return find(h, {{CKA_CLASS, &cls, sizeof cls}});
    }
};

TEST_F(ObjectTest, CreationFollowsTheSessionState) {
    initialise();
    const CK_SLOT_ID slot = insertKey();
    const auto der = MakeCertificate("rules");
    struct Case {
        const char* name;
        bool rwSession;
        bool loggedIn;
        bool token;
        bool privateObject;
        CK_RV expected;
    };
    // A read-only session refuses every creation with CKR_SESSION_READ_ONLY, even a private
    // session object and even when logged in. A read-write session that is not logged in refuses a
    // private session object with CKR_USER_NOT_LOGGED_IN.
    const Case cases[] = {
        {"read-only public, token object", false, false, true, false, CKR_SESSION_READ_ONLY},
        {"read-only public, private object", false, false, false, true, CKR_SESSION_READ_ONLY},
        {"read-only user, token object", false, true, true, false, CKR_SESSION_READ_ONLY},
        {"read-write public, private object", true, false, false, true, CKR_USER_NOT_LOGGED_IN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Closing every session first makes each case start from the slot's public state, since
        // the login belongs to the slot and not to a single session.
        f()->C_CloseAllSessions(slot);
        const CK_SESSION_HANDLE helper = open(slot);
        // The helper session sets the slot's login state, and session h, opened afterwards, shares
        // it. The logout's result is ignored because the slot may already be public.
        if (c.loggedIn) {
            ASSERT_EQ(CKR_OK, login(helper));
        } else {
            f()->C_Logout(helper);
        }
        const CK_SESSION_HANDLE h = open(slot, CKF_SERIAL_SESSION | (c.rwSession ? CKF_RW_SESSION : 0));
        CK_OBJECT_HANDLE object = 0;
        EXPECT_EQ(c.expected, createCertificate(h, der, "x", c.token, &object, c.privateObject));
        EXPECT_EQ(0u, object);
    }
}

TEST_F(ObjectTest, SearchReturnsOneHandlePerCallAndLabelsReportTheirLength) {
    initialise();
    const CK_SLOT_ID slot = insertKey();
    const CK_SESSION_HANDLE h = open(slot);
    ASSERT_EQ(CKR_OK, login(h));
    for (const char* label : {"first", "second", "third"}) {
        CK_OBJECT_HANDLE object = 0;
        ASSERT_EQ(CKR_OK, createCertificate(h, MakeCertificate(label), label, true, &object));
        EXPECT_NE(0u, object);
    }
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls}};
    ASSERT_EQ(CKR_OK, f()->C_FindObjectsInit(h, templ, 1));
    std::vector<CK_OBJECT_HANDLE> found;
    // Each call asks for at most one handle, and each of the three created certificates must come
    // back singly with n == 1.
    for (int i = 0; i < 3; ++i) {
        CK_OBJECT_HANDLE object = 0;
        CK_ULONG n = 0;
        ASSERT_EQ(CKR_OK, f()->C_FindObjects(h, &object, 1, &n));
        ASSERT_EQ(1u, n);
        found.push_back(object);
    }
    CK_OBJECT_HANDLE object = 0;
    // n starts at 7 so the check below shows the module wrote 0 once the search ran out.
    CK_ULONG n = 7;
    ASSERT_EQ(CKR_OK, f()->C_FindObjects(h, &object, 1, &n));
    EXPECT_EQ(0u, n);
    ASSERT_EQ(CKR_OK, f()->C_FindObjectsFinal(h));

    // Length query, too small a buffer, then the value.
    CK_ATTRIBUTE label{CKA_LABEL, nullptr, 0};
    // A null pValue asks only for the length; 5 is the shortest label created ("first", "third";
    // "second" is 6).
    ASSERT_EQ(CKR_OK, f()->C_GetAttributeValue(h, found[0], &label, 1));
    ASSERT_GE(label.ulValueLen, 5u);
    // The buffer is exactly the reported length, so value holds the label with no terminator and
    // compares equal to the plain string.
    std::vector<char> text(label.ulValueLen);
    CK_ATTRIBUTE small{CKA_LABEL, text.data(), 2};
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, f()->C_GetAttributeValue(h, found[0], &small, 1));
    label.pValue = text.data();
    ASSERT_EQ(CKR_OK, f()->C_GetAttributeValue(h, found[0], &label, 1));
    const std::string value(text.begin(), text.end());
    // The search order is not fixed, so found[0] may be any of the three.
    EXPECT_TRUE(value == "first" || value == "second" || value == "third") << value;
    // A certificate has no CKA_MODULUS, so even a length query fails with
    // CKR_ATTRIBUTE_TYPE_INVALID.
    CK_ATTRIBUTE absent{CKA_MODULUS, nullptr, 0};
    EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, f()->C_GetAttributeValue(h, found[0], &absent, 1));
    CK_ULONG size = 0;
    EXPECT_EQ(CKR_OK, f()->C_GetObjectSize(h, found[0], &size));
    EXPECT_GT(size, 0u);
    // h + 1000 names no open session; object and n are only reused as out-parameters.
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, f()->C_FindObjects(h + 1000, &object, 1, &n));
}

TEST_F(ObjectTest, OnlyAnAdministrativeSessionDestroysStoredObjects) {
    initialise();
    const CK_SLOT_ID slot = insertKey();
    CK_OBJECT_HANDLE cert = 0;
    {
        const CK_SESSION_HANDLE h = open(slot);
        ASSERT_EQ(CKR_OK, login(h));
        ASSERT_EQ(CKR_OK, createCertificate(h, MakeCertificate("kept"), "kept", true, &cert));
        // Refused, and said so: the certificate is still there.
        EXPECT_EQ(CKR_ACTION_PROHIBITED, f()->C_DestroyObject(h, cert));
        EXPECT_EQ(1u, certificates(h).size());
        // The application's own session objects are its to destroy.
        CK_OBJECT_HANDLE sessionCert = 0;
        ASSERT_EQ(CKR_OK, createCertificate(h, MakeCertificate("temp"), "temp", false, &sessionCert));
        EXPECT_EQ(CKR_OK, f()->C_DestroyObject(h, sessionCert));
        EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, f()->C_DestroyObject(h, sessionCert));
        // Closing every session ends the login, and the certificate handle cert is used again
        // below from a new session.
        ASSERT_EQ(CKR_OK, f()->C_CloseAllSessions(slot));
    }
    // Only a session opened with these flags, then logged in, may destroy the stored certificate.
    const CK_SESSION_HANDLE admin = open(slot, 0x80010006UL);
    ASSERT_EQ(CKR_OK, login(admin));
    ASSERT_EQ(1u, certificates(admin).size());
    EXPECT_EQ(CKR_OK, f()->C_DestroyObject(admin, cert));
    EXPECT_EQ(0u, certificates(admin).size());
}

TEST_F(ObjectTest, SetAttributeOnAStoredObjectIsKeptOnTheKey) {
    initialise();
    const CK_SLOT_ID slot = insertKey();
    const CK_SESSION_HANDLE h = open(slot);
    ASSERT_EQ(CKR_OK, login(h));
    CK_OBJECT_HANDLE cert = 0;
    ASSERT_EQ(CKR_OK, createCertificate(h, MakeCertificate("stored"), "stored", true, &cert));
    char renamed[] = "renamed";
    // The length is 7, the characters of "renamed" without the terminator.
    CK_ATTRIBUTE set{CKA_LABEL, renamed, 7};
    ASSERT_EQ(CKR_OK, f()->C_SetAttributeValue(h, cert, &set, 1));
    char buf[32] = {};
    CK_ATTRIBUTE get{CKA_LABEL, buf, sizeof buf};
    ASSERT_EQ(CKR_OK, f()->C_GetAttributeValue(h, cert, &get, 1));
    // ulValueLen comes back as the label's true length, 7 here, so the string is built from it and
    // not from the 32-byte buffer.
    EXPECT_EQ("renamed", std::string(buf, get.ulValueLen));
    // The change is on the key: after a logout, and in another process.
    ASSERT_EQ(CKR_OK, f()->C_Logout(h));
    ASSERT_EQ(CKR_OK, login(h));
    // After the logout and login the certificate is found again by search rather than by the old
    // handle.
    const auto certs = certificates(h);
    ASSERT_EQ(1u, certs.size());
    // The previous read left ulValueLen at 7; it is reset to the buffer size before each read.
    get.ulValueLen = sizeof buf;
    ASSERT_EQ(CKR_OK, f()->C_GetAttributeValue(h, certs[0], &get, 1));
    EXPECT_EQ("renamed", std::string(buf, get.ulValueLen));
    // Another process reads the label from the key.
    const std::string peer = std::string("'") + KAVRA_P11_PEER_PATH + "' '" + ModulePath() + "' " +
                             std::to_string(slot) + " certlabel renamed";
    // The peer gets the module path, the slot and the expected label, and std::system returns 0
    // here only if that command exits with 0.
    EXPECT_EQ(0, std::system(peer.c_str()));
    // What places the object cannot change, and nothing of the refused change stays.
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE unstore{CKA_TOKEN, &no, 1};
    // CKA_TOKEN cannot be set to false; the read below checks that the refused call left the
    // certificate stored.
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, f()->C_SetAttributeValue(h, certs[0], &unstore, 1));
    CK_BBOOL token = CK_FALSE;
    CK_ATTRIBUTE isToken{CKA_TOKEN, &token, 1};
    ASSERT_EQ(CKR_OK, f()->C_GetAttributeValue(h, certs[0], &isToken, 1));
    EXPECT_EQ(CK_TRUE, token);
    // A session object changes as before.
    CK_OBJECT_HANDLE temp = 0;
    ASSERT_EQ(CKR_OK, createCertificate(h, MakeCertificate("temp"), "temp", false, &temp));
    ASSERT_EQ(CKR_OK, f()->C_SetAttributeValue(h, temp, &set, 1));
    get.ulValueLen = sizeof buf;
    ASSERT_EQ(CKR_OK, f()->C_GetAttributeValue(h, temp, &get, 1));
    EXPECT_EQ("renamed", std::string(buf, get.ulValueLen));
}

TEST_F(ObjectTest, CertificateNamesComeFromTheStoredValue) {
    initialise();
    const CK_SLOT_ID slot = insertKey();
    const CK_SESSION_HANDLE h = open(slot);
    ASSERT_EQ(CKR_OK, login(h));
    const auto der = MakeCertificate("named");
    CK_OBJECT_HANDLE cert = 0;
    ASSERT_EQ(CKR_OK, createCertificate(h, der, "named", true, &cert));
    // Read back from the key, not from what was just created.
    ASSERT_EQ(CKR_OK, f()->C_Logout(h));
    ASSERT_EQ(CKR_OK, login(h));
    const auto certs = certificates(h);
    ASSERT_EQ(1u, certs.size());

    // The DER is parsed with OpenSSL to get the expected values independently of the module;
    // d2i_X509 advances p, so a copy of der.data() is passed.
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(nullptr, x);
    // With *out null, each i2d function allocates its own output; the bytes are copied into a
    // vector and the OpenSSL buffer freed.
    auto encode = [](auto* value, auto enc) {
        unsigned char* out = nullptr;
        const int len = enc(value, &out);
        std::vector<uint8_t> v(out, out + len);
        OPENSSL_free(out);
        return v;
    };
    const std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<uint8_t>>> expected = {
        {CKA_SUBJECT, encode(X509_get_subject_name(x), i2d_X509_NAME)},
        {CKA_ISSUER, encode(X509_get_issuer_name(x), i2d_X509_NAME)},
        {CKA_SERIAL_NUMBER, encode(X509_get_serialNumber(x), i2d_ASN1_INTEGER)}};
    // The expected values are already copied into vectors, so the certificate can be freed before
    // the checks.
    X509_free(x);
    for (const auto& [type, value] : expected) {
        SCOPED_TRACE(type);
        // Each attribute is read in two steps: a length query that must equal OpenSSL's encoding
        // size, then a read into a buffer of exactly that size.
        CK_ATTRIBUTE attr{type, nullptr, 0};
        ASSERT_EQ(CKR_OK, f()->C_GetAttributeValue(h, certs[0], &attr, 1));
        ASSERT_EQ(value.size(), attr.ulValueLen);
        std::vector<uint8_t> got(attr.ulValueLen);
        attr.pValue = got.data();
        ASSERT_EQ(CKR_OK, f()->C_GetAttributeValue(h, certs[0], &attr, 1));
        EXPECT_EQ(value, got);
        // A 2-byte buffer, below each value's length here, must give CKR_BUFFER_TOO_SMALL; a DER
        // INTEGER alone takes at least 3 bytes.
        attr.ulValueLen = 2;
        EXPECT_EQ(CKR_BUFFER_TOO_SMALL, f()->C_GetAttributeValue(h, certs[0], &attr, 1));
    }
}

}  // namespace
}  // namespace kavra::p11test
