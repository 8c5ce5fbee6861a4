// The object cache against a virtual key: loading by login state, handles, creation
// rules, recovery after a reload, deletion and the search.
#include <algorithm>
#include <cstring>

#include "kavra/secrets.h"
#include "kavra/test/fake_pinpad.h"
#include "objects/P11ObjectList.h"
#include "objects_fixture.h"

using namespace kavra::test;

namespace {

// The value is 12 bytes with the trailing zero included, and NamesObjects matches it exactly
// against CKA_VALUE, so a names object whose value lacks the zero would not be found.
const unsigned char kNames[12] = {'k', 'a', 'v', 'r', 'a', '-', 'n', 'a', 'm', 'e', 's', 0};
// The class values are globals because Attr keeps a pointer to the value rather than the value
// itself, so every template built from them stays valid for as long as the test runs.
CK_ULONG g_cert = CKO_CERTIFICATE;
CK_ULONG g_public = CKO_PUBLIC_KEY;
CK_ULONG g_private = CKO_PRIVATE_KEY;
CK_ULONG g_data = CKO_DATA;

// The parameter is a reference so that the attribute points at the caller's variable; a by-value
// parameter would leave the template pointing at a copy that is gone on return.
std::vector<CK_ATTRIBUTE> ClassIs(CK_ULONG& cls) { return {Attr(CKA_CLASS, &cls, sizeof(cls))}; }
// Matches data objects whose value is exactly kNames, which lets tests count the names objects
// that certificate and key creation leave behind.
std::vector<CK_ATTRIBUTE> NamesObjects() {
    return {Attr(CKA_CLASS, &g_data, sizeof(g_data)), Attr(CKA_VALUE, kNames, sizeof(kNames))};
}

// Reads an attribute with two calls: the first, with a null pValue, learns the length, and the
// second fills a buffer of that size. When the first call fails the result is empty, so an empty
// result can mean either an absent attribute or a zero-length one.
Bytes GetValue(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (P11_TOKEN_GetAttribute(h, &a, 1) != 0) return {};
    Bytes out(a.ulValueLen);
    a.pValue = out.data();
    EXPECT_EQ(P11_TOKEN_GetAttribute(h, &a, 1), 0u);
    return out;
}

// The exponent bytes 01 00 01 are 65537, and CKA_TOKEN takes a one-byte CK_BBOOL. The label length
// comes from strlen, so no terminator is stored. The count 5 passed to create must match the size
// of tmpl. If creation fails, the EXPECT records the failure and the returned handle stays 0.
CK_OBJECT_HANDLE CreatePublicKey(uint32_t slot, const Bytes& modulus, bool token, const char* label) {
    const Bytes exponent = {1, 0, 1};
    CK_BBOOL tok = token ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE tmpl[] = {Attr(CKA_CLASS, &g_public, sizeof(g_public)), Attr(CKA_TOKEN, &tok, 1),
                           Attr(CKA_LABEL, label, std::strlen(label)), Attr(CKA_MODULUS, modulus.data(), modulus.size()),
                           Attr(CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size())};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(P11_TOKEN_CreateObjcet(slot, 0, tmpl, 5, &h), 0u);
    return h;
}

}  // namespace

class ObjectCache : public KeyFixture {};

// The certificate is public and the key is private, so after logout a search may load only the
// certificate; the login then has to add the key without reading the store header again.
TEST_F(ObjectCache, SecondSearchReadsNothingAndLoginAddsPrivateObjects) {
    ASSERT_NO_FATAL_FAILURE(Login());
    Pkey host = NewRsaKey();
    const Bytes certDer = MakeCertificate(host.get(), nullptr, "public cert");
    const CK_OBJECT_HANDLE cert = CreateCertificate(certDer, true, false);
    const CK_OBJECT_HANDLE key = CreateRsaPrivateKey(host.get(), true, true);
    ASSERT_NE(cert, 0u);
    ASSERT_NE(key, 0u);
    // A stored object's handle carries its slot in the bits above 16, so shifting right by 16
    // gives back slot_.
    EXPECT_EQ(cert >> 16, slot_);
    ASSERT_EQ(P11_TOKEN_LogOut(slot_), 0u);  // empties the cache and ends the verified state

    StartCounting("00A4000002A312");  // every object-store read starts at the header
    // The second search below reuses what this first one loaded, which is why the count for both
    // searches together is 1.
    EXPECT_EQ(FindAll(ClassIs(g_cert)), std::vector<CK_OBJECT_HANDLE>{cert});
    EXPECT_TRUE(FindAll(ClassIs(g_private)).empty());
    EXPECT_EQ(StopCounting(), 1);

    ASSERT_NO_FATAL_FAILURE(Login());
    StartCounting("00A4000002A312");  // the header read before the login still holds: no write since
    // The private key appears only after the login, and the count of 0 below shows it was added
    // without another header read.
    EXPECT_EQ(FindAll(ClassIs(g_private)), std::vector<CK_OBJECT_HANDLE>{key});
    EXPECT_EQ(FindAll(ClassIs(g_cert)), std::vector<CK_OBJECT_HANDLE>{cert});
    EXPECT_EQ(StopCounting(), 0);
    // The cached certificate value is byte for byte the DER that was created.
    EXPECT_EQ(GetValue(cert, CKA_VALUE), certDer);
}

// An empty store is kept like any other: nothing was written since the first search.
TEST_F(ObjectCache, EmptyKeyIsReadOnceWhileNothingIsWritten) {
    // Both searches run on a store that holds no objects; a count of 1 shows that an empty result
    // is cached too, rather than read again on each search.
    StartCounting("00A4000002A312");
    EXPECT_TRUE(FindAll(ClassIs(g_cert)).empty());
    EXPECT_TRUE(FindAll(ClassIs(g_cert)).empty());
    EXPECT_EQ(StopCounting(), 1);
}

TEST_F(ObjectCache, FindObjectsInPieces) {
    const char label[] = "piece";
    // The five keys differ only in the modulus byte (0x80 to 0x84). The sixth key has another
    // label, so the template below must skip it.
    for (int i = 0; i < 5; ++i) CreatePublicKey(slot_, Bytes(128, static_cast<unsigned char>(0x80 + i)), false, label);
    CreatePublicKey(slot_, Bytes(128, 0x11), false, "other");
    // A length of 5 matches "piece" without its terminator, the same way CreatePublicKey stored
    // it.
    std::vector<CK_ATTRIBUTE> tmpl = {Attr(CKA_CLASS, &g_public, sizeof(g_public)), Attr(CKA_LABEL, label, 5)};
    ASSERT_EQ(P11_TOKEN_FindObjectsInit(slot_, tmpl.data(), tmpl.size()), 0u);
    CK_OBJECT_HANDLE handles[8];
    CK_ULONG found = 0;
    // With room for three handles per call, the five matches come back as 3, then 2, then 0; the
    // last empty call marks the end of the search.
    ASSERT_EQ(P11_TOKEN_FindObjects(handles, 3, &found), 0u);
    EXPECT_EQ(found, 3u);
    ASSERT_EQ(P11_TOKEN_FindObjects(handles + 3, 3, &found), 0u);
    EXPECT_EQ(found, 2u);
    ASSERT_EQ(P11_TOKEN_FindObjects(handles + 5, 3, &found), 0u);
    EXPECT_EQ(found, 0u);
    P11_TOKEN_FindObjectsFinal();
    // Sorting and unique together show that the five handles returned across the calls are all
    // distinct.
    std::sort(handles, handles + 5);
    EXPECT_EQ(std::unique(handles, handles + 5), handles + 5);
    // These keys were created with CKA_TOKEN false. Their handles carry the top bit, unlike stored
    // handles, which follow the slot and index form checked elsewhere.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(handles[i] & 0x80000000UL) << std::hex << handles[i];
}

TEST_F(ObjectCache, StoredObjectKeepsItsHandleAcrossACacheClean) {
    // The fixture's key already occupies a slot, so a second simulated key is expected to become
    // slot 2.
    const uint32_t slot2 = sim_->createAndInsert();
    ASSERT_EQ(slot2, 2u);
    std::vector<CK_OBJECT_HANDLE> handles;
    for (int i = 0; i < 5; ++i)
        handles.push_back(CreatePublicKey(slot2, Bytes(128, static_cast<unsigned char>(0xA0 + i)), true, "stored"));
    // The fifth stored key in slot 2 has the slot in the upper 16 bits and its index, 5, in the
    // lower ones.
    EXPECT_EQ(handles[4], 0x00020005UL);
    // After the clean the handle still has its form, but the object is no longer loaded, so
    // reading it fails with 0xE0110052 until a search loads the store again.
    ASSERT_EQ(P11_TOKEN_CleanCache(slot2, 3), 0u);
    CK_ATTRIBUTE a;
    EXPECT_EQ(P11_TOKEN_GetAttribute(0x00020005UL, &a, 0), 0xE0110052UL);
    const char label[] = "stored";
    std::vector<CK_OBJECT_HANDLE> found =
        FindAll({Attr(CKA_CLASS, &g_public, sizeof(g_public)), Attr(CKA_LABEL, label, 6)}, slot2);
    std::sort(found.begin(), found.end());
    // The reloaded objects get the same handles as at creation, which shows a handle comes from
    // the slot and the store index, not from the order of loading.
    EXPECT_EQ(found, handles);
    // 0xA4 is 0xA0 plus 4, the modulus byte of the fifth key, so the handle leads back to the same
    // record.
    EXPECT_EQ(GetValue(0x00020005UL, CKA_MODULUS), Bytes(128, 0xA4));
}

TEST_F(ObjectCache, SameCertificateTwiceMakesOneNamesObject) {
    Pkey host = NewRsaKey();
    const Bytes der = MakeCertificate(host.get(), nullptr, "twice");
    // Each creation gives its own certificate object, yet the search below finds only one names
    // object, so the second creation reuses the names entry of the first.
    const CK_OBJECT_HANDLE a = CreateCertificate(der, false);
    const CK_OBJECT_HANDLE b = CreateCertificate(der, false);
    EXPECT_NE(a, b);
    const std::vector<CK_OBJECT_HANDLE> names = FindAll(NamesObjects());
    ASSERT_EQ(names.size(), 1u);
    // The container name is the MD5 digest of the certificate's modulus.
    const Bytes modulus = RsaComponents(host.get())[0];
    EXPECT_EQ(GetValue(names[0], CKA_CONTAINER_NAME), HostDigest(EVP_md5(), modulus));
    EXPECT_EQ(GetValue(a, CKA_CONTAINER_NAME), HostDigest(EVP_md5(), modulus));
    // A certificate created this way reads back with a key spec of 1.
    EXPECT_EQ(GetValue(a, CKA_KEY_SPEC), Bytes{1});
}

TEST_F(ObjectCache, DataAndSecretKeyObjectsCannotBeCreated) {
    CK_ULONG secret = CKO_SECRET_KEY;
    // Both data objects and secret keys are refused at creation with 0xE0110059, even though the
    // search above does find data objects that the cache made itself.
    for (CK_ULONG* cls : {&g_data, &secret}) {
        CK_ATTRIBUTE tmpl = Attr(CKA_CLASS, cls, sizeof(*cls));
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(P11_TOKEN_CreateObjcet(slot_, 0, &tmpl, 1, &h), 0xE0110059UL);
    }
    // A certificate without a parsable value has no public key to name its container.
    CK_ATTRIBUTE cert = Attr(CKA_CLASS, &g_cert, sizeof(g_cert));
    CK_OBJECT_HANDLE h = 0;
    // A template with only the class is refused with 0xE0110061, a different code from the refused
    // classes above.
    EXPECT_EQ(P11_TOKEN_CreateObjcet(slot_, 0, &cert, 1, &h), 0xE0110061UL);
    const Bytes huge(4097, 0x30);
    CK_ATTRIBUTE tooLong[2] = {cert, Attr(CKA_VALUE, huge.data(), huge.size())};
    // A 4097-byte value is refused with CKR_BUFFER_TOO_SMALL. That is a standard return value,
    // unlike the 0xE011 codes used for the other refusals.
    EXPECT_EQ(P11_TOKEN_CreateObjcet(slot_, 0, tooLong, 2, &h), static_cast<unsigned long>(CKR_BUFFER_TOO_SMALL));
}

TEST_F(ObjectCache, PrivateKeyFromComponentsIsImportedAndStoredWithoutThem) {
    ASSERT_NO_FATAL_FAILURE(Login());
    Pkey host = NewRsaKey();
    const std::vector<Bytes> c = RsaComponents(host.get());
    const CK_OBJECT_HANDLE key = CreateRsaPrivateKey(host.get(), true, true);
    ASSERT_NE(key, 0u);
    // The imported key is placed in container 1, and that index is kept as a one-byte attribute.
    EXPECT_EQ(GetValue(key, CKA_CONTAINER_INDEX), Bytes{1});
    EXPECT_EQ(GetValue(key, CKA_MODULUS), c[0]);
    // The private exponent is not readable from the cached object, even though it was in the
    // import template.
    EXPECT_TRUE(GetValue(key, CKA_PRIVATE_EXPONENT).empty());
    EXPECT_EQ(GetValue(key, CKA_CONTAINER_NAME), HostDigest(EVP_md5(), c[0]));
    // Importing the private key leaves a single names object, whose container name is the MD5
    // digest checked just above.
    EXPECT_EQ(FindAll(NamesObjects()).size(), 1u);

    // The stored form holds none of the key material.
    uint8_t buffer[KAVRA_READ_OBJECTS_MAX];
    // Reads back the raw stored record at index 1, the same index the key reported as its
    // container.
    uint32_t length = sizeof(buffer);
    ASSERT_EQ(KavraT_ReadObjectEx(slot_, 1, buffer, &length), 0u);
    const Bytes stored(buffer, buffer + length);
    // The loop covers the eight RSA components, the modulus included, so the stored record holds
    // none of them; the modulus is taken from the device key pair instead.
    for (int i = 0; i < 8; ++i) {
        if (i == 1) continue;  // the public exponent 01 00 01 is too short to look for
        EXPECT_EQ(std::search(stored.begin(), stored.end(), c[i].begin(), c[i].end()), stored.end()) << i;
    }

    // The device key pair signs, and the modulus comes back after a reload.
    ASSERT_EQ(P11_TOKEN_CleanCache(slot_, 3), 0u);
    // After the clean, the search loads the store again and finds the same private key handle.
    EXPECT_EQ(FindAll(ClassIs(g_private)), std::vector<CK_OBJECT_HANDLE>{key});
    EXPECT_EQ(GetValue(key, CKA_MODULUS), c[0]);
    const Bytes message = {'h', 'e', 'l', 'l', 'o'};
    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes sig(256);
    CK_ULONG sigLen = sig.size();
    // The signature comes from the device container. Since the host key verifies it, the imported
    // components reached the device intact even though the store does not keep them.
    ASSERT_EQ(P11_TOKEN_Sign(key, &mech, message.data(), message.size(), sig.data(), &sigLen), 0u);
    // sigLen comes back as the real signature length, so the 256-byte buffer is cut to size before
    // it is verified.
    sig.resize(sigLen);
    EXPECT_TRUE(VerifyRsa(host.get(), EVP_sha256(), message, sig));
}

TEST_F(ObjectCache, Sm2PointOfAStoredKeyIsRecoveredAfterAReload) {
    ASSERT_NO_FATAL_FAILURE(Login());
    CK_BYTE container = 0;
    Bytes point(64);
    CK_ULONG pointLen = point.size();
    // A 256-bit SM2 pair is generated in a device container. Its number is written to container,
    // and the 64-byte public point is returned.
    ASSERT_EQ(P11_TOKEN_GeneratePairKey(slot_, 256, nullptr, 0, &container, point.data(), &pointLen), 0u);
    ASSERT_EQ(pointLen, 64u);
    CK_ULONG sm2 = CKK_SM2;
    CK_BBOOL yes = CK_TRUE;
    CK_BYTE spec = 2;
    const char name[] = "sm2 container";
    // The template names the generated container and gives no point. The name length drops the
    // terminator, and the count 7 below must match the size of this array.
    CK_ATTRIBUTE tmpl[] = {Attr(CKA_CLASS, &g_private, sizeof(g_private)), Attr(CKA_TOKEN, &yes, 1),
                           Attr(CKA_PRIVATE, &yes, 1),         Attr(CKA_KEY_TYPE, &sm2, sizeof(sm2)),
                           Attr(CKA_CONTAINER_INDEX, &container, 1), Attr(CKA_KEY_SPEC, &spec, 1),
                           Attr(CKA_CONTAINER_NAME, name, sizeof(name) - 1)};
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(P11_TOKEN_CreateObjcet(slot_, 0, tmpl, 7, &key), 0u);
    ASSERT_EQ(P11_TOKEN_CleanCache(slot_, 3), 0u);
    EXPECT_EQ(FindAll(ClassIs(g_private)), std::vector<CK_OBJECT_HANDLE>{key});
    // The EC point was never given to create, so after the reload it can only have come from the
    // device container.
    EXPECT_EQ(GetValue(key, CKA_EC_POINT), point);

    CK_ULONG sigLen = 0;
    CK_MECHANISM mech{CKM_SM2_SM3, nullptr, 0};
    const Bytes message = {'a', 'b', 'c'};
    // A null signature buffer makes the call a size query: it succeeds and reports the 64-byte SM2
    // signature length.
    ASSERT_EQ(P11_TOKEN_Sign(key, &mech, message.data(), message.size(), nullptr, &sigLen), 0u);
    EXPECT_EQ(sigLen, 64u);
}

// Deletes a stored private key and checks that its device key pair went with it.
void ObjectCacheDeleteStoredPrivateKey(KeyFixture& f, uint32_t slot) {
    // The helper returns void so that ASSERT macros can end it early; the caller's test then goes
    // on to its own end.
    Pkey host = NewRsaKey();
    const CK_OBJECT_HANDLE key = f.CreateRsaPrivateKey(host.get(), true, true);
    ASSERT_NE(key, 0u);
    // The container index is a one-byte attribute; at() fails loudly if it were empty.
    const unsigned container = GetValue(key, CKA_CONTAINER_INDEX).at(0);
    uint8_t record[2304];
    uint32_t length = sizeof(record);
    // The export succeeding before the delete shows the device pair exists, so the failure after
    // the delete is due to the delete.
    ASSERT_EQ(KavraT_ExportPairKey(slot, container, 0x20000, record, &length), 0u);

    ASSERT_EQ(P11_TOKEN_DeleteObject(key), 0u);
    CK_ATTRIBUTE a;
    EXPECT_EQ(P11_TOKEN_GetAttribute(key, &a, 0), 0xE0110052UL);
    // The export that succeeded overwrote length, so it is reset to the whole buffer before the
    // second try.
    length = sizeof(record);
    EXPECT_NE(KavraT_ExportPairKey(slot, container, 0x20000, record, &length), 0u);
    // A clean and a reload that find no private key show the stored record was removed along with
    // the cached node.
    ASSERT_EQ(P11_TOKEN_CleanCache(slot, 3), 0u);
    EXPECT_TRUE(f.FindAll(ClassIs(g_private)).empty());
}

TEST_F(ObjectCache, DeletingAStoredPrivateKeyDeletesItsDeviceKeyPair) {
    ASSERT_NO_FATAL_FAILURE(Login());
    ObjectCacheDeleteStoredPrivateKey(*this, slot_);
}

TEST_F(ObjectCache, DeletingAKeyPairThatTheKeyConfirms) {
    kavra::test::KeyOptions options;
    // With autoPress set, every confirmation is granted without user input, so the delete below
    // still runs to completion.
    options.confirm = "all";  // deletion (and PIN entry) wait for a button, pressed at once
    options.autoPress = "ok";
    // The key options apply only at creation, so the fixture's key is replaced by a new one in the
    // same variable.
    sim_->remove(slot_);
    slot_ = sim_->createAndInsert(options);
    // The button waits are polled by a pinpad service, as on a desktop.
    kavra::test::FakePinpad pinpad;
    // The pinpad object must outlive the login and the delete, since both may wait on the
    // simulated button.
    std::string pin = kavra::secrets::DefaultUserPin();
    ASSERT_EQ(P11_TOKEN_Login(slot_, CKU_USER, reinterpret_cast<unsigned char*>(pin.data()),
                              static_cast<unsigned>(pin.size())),
              0u);
    ObjectCacheDeleteStoredPrivateKey(*this, slot_);
}

TEST_F(ObjectCache, DeletingASessionObjectTouchesNoDevice) {
    // A session object (CKA_TOKEN false) exists only in the cache, so deleting it needs no device
    // command, as the count of 0 shows.
    const CK_OBJECT_HANDLE h = CreatePublicKey(slot_, Bytes(128, 0x99), false, "session");
    StartCounting();
    EXPECT_EQ(P11_TOKEN_DeleteObject(h), 0u);
    EXPECT_EQ(StopCounting(), 0);
    // The second delete finds no such handle and fails with 0xE0110052, the same code as reading
    // an object that is not loaded.
    EXPECT_EQ(P11_TOKEN_DeleteObject(h), 0xE0110052UL);
}

TEST_F(ObjectCache, AttributeChangesStayInTheCache) {
    const CK_OBJECT_HANDLE h = CreatePublicKey(slot_, Bytes(128, 0x77), false, "before");
    const char after[] = "after the change";
    CK_ATTRIBUTE label = Attr(CKA_LABEL, after, sizeof(after) - 1);
    // The new label is kept in the cache. The object is a session object, so no store write is
    // involved.
    ASSERT_EQ(P11_TOKEN_SetAttribute(h, &label, 1), 0u);
    EXPECT_EQ(GetValue(h, CKA_LABEL), Bytes(after, after + sizeof(after) - 1));
    CK_ATTRIBUTE gone{CKA_LABEL, nullptr, 0};
    ASSERT_EQ(P11_TOKEN_RemoveAttribute(h, &gone, 1), 0u);
    // Once the label is removed, asking for it fails with 0xE0110059, the code also used for an
    // absent attribute.
    EXPECT_EQ(P11_TOKEN_GetAttribute(h, &gone, 1), 0xE0110059UL);
    unsigned char small[2];
    CK_ATTRIBUTE tooSmall{CKA_MODULUS, small, sizeof(small)};
    // A two-byte buffer for the 128-byte modulus fails with 0xE0110055, yet ulValueLen is still
    // set to the size needed.
    EXPECT_EQ(P11_TOKEN_GetAttribute(h, &tooSmall, 1), 0xE0110055UL);
    EXPECT_EQ(tooSmall.ulValueLen, 128u);
    CK_ULONG size = 0;
    EXPECT_EQ(P11_TOKEN_GetObjectSize(h, &size), 0u);
    // The object size includes more than the modulus bytes, so it is strictly above 128.
    EXPECT_GT(size, 128u);
}

TEST_F(ObjectCache, RemovingAnObjectDuringASearchKeepsTheSearchGoing) {
    const char label[] = "walk";
    std::vector<CK_OBJECT_HANDLE> created;
    for (int i = 0; i < 6; ++i)
        created.push_back(CreatePublicKey(slot_, Bytes(128, static_cast<unsigned char>(0x40 + i)), false, label));
    std::vector<CK_ATTRIBUTE> tmpl = {Attr(CKA_LABEL, label, 4)};
    ASSERT_EQ(P11_TOKEN_FindObjectsInit(slot_, tmpl.data(), tmpl.size()), 0u);
    CK_OBJECT_HANDLE first[2];
    CK_ULONG found = 0;
    // Two of the six matches are taken first, which leaves four that the search has not returned
    // yet.
    ASSERT_EQ(P11_TOKEN_FindObjects(first, 2, &found), 0u);
    ASSERT_EQ(found, 2u);
    // Delete every object not returned yet except one: the search must neither crash
    // nor return a deleted handle.
    std::vector<CK_OBJECT_HANDLE> rest;
    for (CK_OBJECT_HANDLE h : created)
        if (h != first[0] && h != first[1]) rest.push_back(h);
    // Starting at 1 keeps rest[0], so exactly one unreturned match survives the deletions.
    for (std::size_t i = 1; i < rest.size(); ++i) ASSERT_EQ(P11_TOKEN_DeleteObject(rest[i]), 0u);
    CK_OBJECT_HANDLE more[8];
    ASSERT_EQ(P11_TOKEN_FindObjects(more, 8, &found), 0u);
    // The rest of the search returns no deleted handle, and if it returns anything it is the
    // single survivor.
    EXPECT_LE(found, 1u);
    if (found == 1) {
        EXPECT_EQ(more[0], rest[0]);
    }
    P11_TOKEN_FindObjectsFinal();
}

TEST(ObjectCacheRemove, DropsTheNamedClassOfNodes) {
    // Instance is shared across the process, so the test opens and closes with the same
    // CleanCache(0, 3) call around its own nodes.
    Kavra::CP11ObjectList& list = Kavra::CP11ObjectList::Instance();
    list.CleanCache(0, 3);
    const Bytes publicStored = ClassRecord(CKO_PUBLIC_KEY);
    // The private stored record is the public-key class record plus CKA_PRIVATE set to 1.
    const Bytes privateStored = Cat({ClassRecord(CKO_PUBLIC_KEY), Record(CKA_PRIVATE, {1})});
    auto stored = [&](CK_SLOT_ID slot, CK_ULONG index, const Bytes& data) {
        Kavra::CP11ObjectNodePtr n = Kavra::CP11ObjectNode::New();
        n->CreateFromTLV(slot, index, data.data(), data.size());
        return list.Add(n);
    };
    auto session = [&](CK_SLOT_ID slot, CK_SESSION_HANDLE s, bool isPrivate) {
        Kavra::CP11ObjectNodePtr n = Kavra::CP11ObjectNode::New();
        CK_BBOOL priv = isPrivate ? CK_TRUE : CK_FALSE;
        CK_ATTRIBUTE t[2] = {Attr(CKA_CLASS, &g_public, sizeof(g_public)), Attr(CKA_PRIVATE, &priv, 1)};
        n->CreateFromAttr(slot, s, t, 2);
        return list.Add(n);
    };
    // Stored nodes get the handle slot << 16 | index, so slot 7 index 1 gives 0x70001 and slot 8
    // index 1 gives 0x80001.
    const CK_OBJECT_HANDLE pub = stored(7, 1, publicStored), priv = stored(7, 2, privateStored);
    const CK_OBJECT_HANDLE s1 = session(7, 11, false), s2 = session(7, 12, true), other = stored(8, 1, publicStored);
    EXPECT_EQ(pub, 0x70001u);
    EXPECT_EQ(other, 0x80001u);
    // GetObject reports a missing handle with a nonzero code, so present is true only when the
    // lookup succeeds.
    auto present = [&](CK_OBJECT_HANDLE h) { return CodeOf([&] { list.GetObject(h); }) == 0; };

    // With 0x10000 and session 11, only that session's objects go; s2 belongs to session 12 and
    // stays.
    list.Remove(7, 11, 0x10000);  // session objects of session 11
    EXPECT_FALSE(present(s1));
    EXPECT_TRUE(present(s2));
    // Flag 1 removes private objects whether they are stored (priv) or session (s2), but only in
    // slot 7.
    list.Remove(7, 0, 1);  // private objects
    EXPECT_FALSE(present(priv));
    EXPECT_FALSE(present(s2));
    EXPECT_TRUE(present(pub));
    // Flag 0x20000 removes the stored objects of slot 7 only; the slot 8 object stays.
    list.Remove(7, 0, 0x20000);  // stored objects
    EXPECT_FALSE(present(pub));
    EXPECT_TRUE(present(other));
    // Slot 8 starts with no loaded types, because adding nodes directly does not change them.
    EXPECT_EQ(list.GetLoadedTypes(8), 0u);
    list.SetLoadedTypes(8, 2);
    EXPECT_EQ(list.GetLoadedTypes(8), 2u);
    // The clean empties slot 8 despite the narrower kind and sets its loaded types back to 0.
    list.CleanCache(8, 1);  // the kinds do not narrow a clean
    EXPECT_FALSE(present(other));
    EXPECT_EQ(list.GetLoadedTypes(8), 0u);
    list.CleanCache(0, 3);
}
