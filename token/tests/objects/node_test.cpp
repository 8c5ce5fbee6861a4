// The cached object: attribute storage, class defaults, stored form and its decoding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "kavra/test/keysim_fixture.h"
#include "objects/P11Object.h"
#include "objects_test_util.h"

using namespace kavra::test;
using Kavra::CP11ObjectNode;
using Kavra::CP11ObjectNodePtr;

namespace {

// The node is created for the given slot with session 0; the template vector stays alive for the
// duration of the call.
CP11ObjectNodePtr FromAttrs(std::vector<CK_ATTRIBUTE> attrs, CK_SLOT_ID slot = 1) {
    CP11ObjectNodePtr node = CP11ObjectNode::New();
    node->CreateFromAttr(slot, 0, attrs.data(), attrs.size());
    return node;
}

// The bytes of GetBytesFilter are the form the node would be stored in; tests compare them with
// records built by hand.
Bytes Stored(const CP11ObjectNode& node) {
    ARX::CByteBuffer b = node.GetBytesFilter();
    return Bytes(b.GetCBuffer(), b.GetCBuffer() + b.GetLength());
}

// An absent attribute fails the test and still returns an empty result, so later checks run and
// report a mismatch.
Bytes Value(const CP11ObjectNode& node, CK_ATTRIBUTE_TYPE type) {
    ARX::CByteBuffer b;
    EXPECT_TRUE(node.GetValue(type, b)) << std::hex << type;
    return Bytes(b.GetCBuffer(), b.GetCBuffer() + b.GetLength());
}

// Types present in a stored form, in order.
std::vector<uint32_t> StoredTypes(const Bytes& stored) {
    // Each record is a 4-byte little-endian type, then a 4-byte little-endian length, then that
    // many value bytes. A 16-byte class record moves the cursor from 0 to 8 + 8 = 16. Parsing
    // stops when fewer than 8 bytes remain, and the final EXPECT catches trailing bytes or a
    // length that runs past the end.
    std::vector<uint32_t> types;
    std::size_t at = 0;
    while (at + 8 <= stored.size()) {
        const uint32_t type = ARX::Helper::LittleEndian::UInt32FromBytes(&stored[at]);
        const uint32_t len = ARX::Helper::LittleEndian::UInt32FromBytes(&stored[at + 4]);
        types.push_back(type);
        at += 8 + len;
    }
    EXPECT_EQ(at, stored.size());
    return types;
}

const CK_ULONG kPrivateClass = CKO_PRIVATE_KEY;
const CK_ULONG kCertClass = CKO_CERTIFICATE;
const CK_ULONG kPublicClass = CKO_PUBLIC_KEY;

}  // namespace

TEST(ObjectNode, DefaultPrivateKeyStoresOnlyTheClassRecord) {
    // A template holding only the class gets the full default template for a private key.
    CP11ObjectNodePtr node = FromAttrs({Attr(CKA_CLASS, &kPrivateClass, sizeof(kPrivateClass))});
    EXPECT_EQ(node->GetClass(), CKO_PRIVATE_KEY);
    EXPECT_EQ(node->Attributes().GetCount(), 21u);  // the whole default template
    // The stored form leaves out all 20 default attributes and keeps only the class record.
    EXPECT_EQ(Stored(*node), ClassRecord(CKO_PRIVATE_KEY));
}

TEST(ObjectNode, CertificateNeverStoresIssuerSerialOrSubject) {
    const Bytes value = {0x30, 0x03, 0x02, 0x01, 0x05};
    const char label[] = "my cert";
    const Bytes issuer = {1, 2, 3}, serial = {4}, subject = {5, 6};
    CP11ObjectNodePtr node = FromAttrs({Attr(CKA_CLASS, &kCertClass, sizeof(kCertClass)),
                                        Attr(CKA_ISSUER, issuer.data(), issuer.size()),
                                        Attr(CKA_SERIAL_NUMBER, serial.data(), serial.size()),
                                        Attr(CKA_SUBJECT, subject.data(), subject.size()),
                                        Attr(CKA_LABEL, label, sizeof(label) - 1),
                                        Attr(CKA_VALUE, value.data(), value.size())});
    // Of six template attributes, only class, label and value reach the stored form; issuer,
    // serial and subject are dropped for certificates.
    const std::vector<uint32_t> types = StoredTypes(Stored(*node));
    EXPECT_EQ(types.size(), 3u);
    for (uint32_t t : types) EXPECT_TRUE(t == CKA_CLASS || t == CKA_LABEL || t == CKA_VALUE) << std::hex << t;
}

TEST(ObjectNode, KeysStoreIssuerAndSerialAndNonDefaultSubject) {
    const Bytes issuer = {1, 2, 3}, subject = {5, 6};
    CP11ObjectNodePtr node = FromAttrs({Attr(CKA_CLASS, &kPublicClass, sizeof(kPublicClass)),
                                        Attr(CKA_ISSUER, issuer.data(), issuer.size()),
                                        Attr(CKA_SUBJECT, subject.data(), subject.size())});
    // For a public key the issuer and the subject are kept, which gives class, issuer and subject:
    // three records.
    const std::vector<uint32_t> types = StoredTypes(Stored(*node));
    EXPECT_EQ(types.size(), 3u);
}

TEST(ObjectNode, ModulusHeldByDeviceKeyPairIsNotStored) {
    const Bytes modulus(128, 0xC3);
    // Container 0 means no device pair, so the modulus must be stored; container 3 means the pair
    // holds it, so the record is left out.
    for (unsigned char container : {0, 3}) {
        CP11ObjectNodePtr node = FromAttrs({Attr(CKA_CLASS, &kPublicClass, sizeof(kPublicClass)),
                                            Attr(CKA_MODULUS, modulus.data(), modulus.size()),
                                            Attr(CKA_CONTAINER_INDEX, &container, 1)});
        const std::vector<uint32_t> types = StoredTypes(Stored(*node));
        const bool hasModulus = std::find(types.begin(), types.end(), CKA_MODULUS) != types.end();
        EXPECT_EQ(hasModulus, container == 0);
    }
}

TEST(ObjectNode, StoredFormReadsBackToTheSameObject) {
    const char label[] = "key one";
    const Bytes id = {9, 8, 7};
    const CK_BBOOL yes = CK_TRUE;
    CP11ObjectNodePtr node = FromAttrs({Attr(CKA_CLASS, &kPublicClass, sizeof(kPublicClass)),
                                        Attr(CKA_LABEL, label, sizeof(label) - 1), Attr(CKA_ID, id.data(), id.size()),
                                        Attr(CKA_TOKEN, &yes, 1)});
    const Bytes stored = Stored(*node);
    CP11ObjectNodePtr back = CP11ObjectNode::New();
    // Decoding with slot 2 and index 7 gives the node that slot and index, and session 0 as for
    // any stored object.
    back->CreateFromTLV(2, 7, stored.data(), stored.size());
    EXPECT_EQ(back->GetSlotID(), 2u);
    EXPECT_EQ(back->GetIndex(), 7u);
    EXPECT_EQ(back->GetSession(), 0u);
    // The counts match because decoding fills in the same class defaults that creation added, not
    // just the four stored records.
    EXPECT_EQ(back->Attributes().GetCount(), node->Attributes().GetCount());
    for (ARX::POSITION pos = node->Attributes().GetStartPosition(); pos;) {
        const CK_ATTRIBUTE& a = node->Attributes().GetNext(pos)->m_value;
        // Find compares exact values, so every attribute of the original, defaults included, must
        // come back byte for byte.
        EXPECT_TRUE(back->Find(&a, 1)) << std::hex << a.type;
    }
    EXPECT_TRUE(back->IsToken());
}

struct TlvCase {
    const char* name;
    Bytes data;
    // The code is what CodeOf reports for the decode; 0 means it succeeded.
    long code;             // 0: decodes
    CK_ULONG classValue;   // when it decodes
};

// Without this overload gtest prints the case as raw bytes; with it a failure shows the case name.
void PrintTo(const TlvCase& c, std::ostream* os) { *os << c.name; }

class ObjectNodeTlv : public ::testing::TestWithParam<TlvCase> {};

TEST_P(ObjectNodeTlv, Decodes) {
    const TlvCase& c = GetParam();
    CP11ObjectNodePtr node = CP11ObjectNode::New();
    // CodeOf runs the decode and yields the code it threw, or 0 if nothing was thrown.
    const long code = CodeOf([&] { node->CreateFromTLV(1, 1, c.data.data(), c.data.size()); });
    EXPECT_EQ(code, c.code) << std::hex << code;
    // The class is checked only for cases that decode; for the others the node is left as the
    // failed decode left it.
    if (c.code == 0) {
        EXPECT_EQ(node->GetClass(), c.classValue);
    }
}

// The label record is 8 header bytes plus the three value bytes, 11 bytes in all, and is reused by
// several cases.
const Bytes kLabel = Record(CKA_LABEL, {'a', 'b', 'c'});

INSTANTIATE_TEST_SUITE_P(
    Records, ObjectNodeTlv,
    ::testing::Values(
        TlvCase{"plain", Cat({ClassRecord(CKO_PUBLIC_KEY), kLabel}), 0, CKO_PUBLIC_KEY},
        TlvCase{"class_tail_ignored", ClassRecord(CKO_CERTIFICATE, 0xDEADBEEF), 0, CKO_CERTIFICATE},
        TlvCase{"short_class_is_data", Record(0, {4, 0, 0}), 0, CKO_DATA},
        TlvCase{"one_stray_byte", Cat({ClassRecord(CKO_PUBLIC_KEY), Bytes(1, 0)}), 0xE0110060L, 0},
        TlvCase{"seven_stray_bytes", Cat({ClassRecord(CKO_PUBLIC_KEY), Bytes(7, 0xAA)}), 0xE0110060L, 0},
        TlvCase{"overlong_last", [] {
                    Bytes b = Cat({ClassRecord(CKO_PUBLIC_KEY), kLabel});
                    // The label record ends in a 4-byte length and then 3 value bytes, so size - 3
                    // - 4 is the low byte of that little-endian length; 4 replaces 3.
                    b[b.size() - 3 - 4] = 4;  // claims one byte more than remains
                    return b;
                }(),
                0xE0110060L, 0},
        TlvCase{"huge_length", Cat({ClassRecord(CKO_PUBLIC_KEY), Bytes{3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}}),
                0xE0110060L, 0},
        TlvCase{"no_class", kLabel, 0xE0110059L, 0},
        TlvCase{"hardware_feature_class", ClassRecord(CKO_HW_FEATURE), 0xE0110059L, 0}),
    [](const ::testing::TestParamInfo<TlvCase>& p) { return std::string(p.param.name); });

TEST(ObjectNode, UnsupportedOrMissingClassCannotBeCreated) {
    const CK_ULONG hw = CKO_HW_FEATURE;
    const char label[] = "x";
    for (auto attrs : {std::vector<CK_ATTRIBUTE>{Attr(CKA_CLASS, &hw, sizeof(hw))},
                       std::vector<CK_ATTRIBUTE>{Attr(CKA_LABEL, label, 1)}}) {
        CP11ObjectNodePtr node = CP11ObjectNode::New();
        // Creating from attributes refuses both templates with 0xE0110059, the same code the TLV
        // decoding uses for a missing or hardware-feature class.
        EXPECT_EQ(CodeOf([&] { node->CreateFromAttr(1, 0, attrs.data(), attrs.size()); }), 0xE0110059L);
    }
}

TEST(ObjectNode, ShorterValueReusesItsPlaceLongerOneIsAppended) {
    const char ten[] = "0123456789";
    CP11ObjectNodePtr node = FromAttrs({Attr(CKA_CLASS, &kPublicClass, sizeof(kPublicClass)),
                                        Attr(CKA_LABEL, ten, 10)});
    // The address of the label value before any change, taken so later steps can tell reuse in
    // place from relocation.
    const CK_ATTRIBUTE* before = &node->Attributes().Lookup(CKA_LABEL)->m_value;
    const void* place = before->pValue;
    const int used = node->ValueBufferUsed();

    // Four bytes fit where ten were, so the value is written in place and the buffer's used size
    // stays the same.
    node->SetValue(CKA_LABEL, "abcd", 4, true);
    const CK_ATTRIBUTE& shorter = node->Attributes().Lookup(CKA_LABEL)->m_value;
    EXPECT_EQ(shorter.pValue, place);
    EXPECT_EQ(shorter.ulValueLen, 4u);
    EXPECT_EQ(node->ValueBufferUsed(), used);

    // Ten bytes no longer fit in the four-byte slot, so the value is appended: used grows by
    // exactly 10 and the old slot is left unused.
    node->SetValue(CKA_LABEL, ten, 10, true);
    const CK_ATTRIBUTE& longer = node->Attributes().Lookup(CKA_LABEL)->m_value;
    EXPECT_NE(longer.pValue, place);
    EXPECT_EQ(node->ValueBufferUsed(), used + 10);
    EXPECT_EQ(Value(*node, CKA_LABEL), Bytes(ten, ten + 10));

    // Without overwrite an existing value stays.
    node->SetValue(CKA_LABEL, "zz", 2, false);
    EXPECT_EQ(Value(*node, CKA_LABEL), Bytes(ten, ten + 10));
}

TEST(ObjectNode, GrowthCompactsAndKeepsEveryValue) {
    CP11ObjectNodePtr node = FromAttrs({Attr(CKA_CLASS, &kPublicClass, sizeof(kPublicClass))});
    std::vector<Bytes> values;
    // Forty made-up types 0x90000000 + i get values of 100 to 139 bytes, so the value buffer must
    // grow many times; capacity stays at or above used after each write.
    for (int i = 0; i < 40; ++i) {
        values.emplace_back(static_cast<std::size_t>(100 + i), static_cast<unsigned char>(i));
        node->SetValue(0x90000000UL + static_cast<CK_ULONG>(i), values.back().data(), values.back().size(), true);
        EXPECT_GE(node->ValueBufferCapacity(), node->ValueBufferUsed());
    }
    // Replacing values with longer ones leaves garbage that the next compaction drops.
    for (int i = 0; i < 40; ++i) {
        // Each value grows by one byte, so each is appended and its old place becomes garbage,
        // which the later growth compacts away.
        values[i].push_back(0xEE);
        node->SetValue(0x90000000UL + static_cast<CK_ULONG>(i), values[i].data(), values[i].size(), true);
    }
    for (int i = 0; i < 40; ++i) EXPECT_EQ(Value(*node, 0x90000000UL + static_cast<CK_ULONG>(i)), values[i]);
    // The class value, written before all the growth, is still sizeof(CK_ULONG) bytes after the
    // compactions.
    EXPECT_EQ(Value(*node, CKA_CLASS).size(), sizeof(CK_ULONG));
}

TEST(ObjectNode, GetAttributeReportsAbsentAndSmallBuffers) {
    const char label[] = "0123456789";
    CP11ObjectNodePtr node = FromAttrs({Attr(CKA_CLASS, &kPublicClass, sizeof(kPublicClass)),
                                        Attr(CKA_LABEL, label, 10)});
    unsigned char small[4];
    unsigned char big[32];
    CK_ATTRIBUTE both[2] = {{CKA_MODULUS, big, sizeof(big)}, {CKA_LABEL, small, sizeof(small)}};
    // The absent modulus makes the whole call return CKR_ATTRIBUTE_TYPE_INVALID, and its length
    // becomes (CK_ULONG)-1; the label's length is still reported as 10, although its 4-byte buffer
    // is too small.
    EXPECT_EQ(node->GetAttribute(both, 2), static_cast<CK_RV>(CKR_ATTRIBUTE_TYPE_INVALID));
    EXPECT_EQ(both[0].ulValueLen, static_cast<CK_ULONG>(-1));
    EXPECT_EQ(both[1].ulValueLen, 10u);

    CK_ATTRIBUTE tooSmall{CKA_LABEL, small, sizeof(small)};
    // A single too-small buffer gives CKR_BUFFER_TOO_SMALL, and ulValueLen holds the 10 bytes
    // needed.
    EXPECT_EQ(node->GetAttribute(&tooSmall, 1), static_cast<CK_RV>(CKR_BUFFER_TOO_SMALL));
    EXPECT_EQ(tooSmall.ulValueLen, 10u);

    CK_ATTRIBUTE sizeOnly{CKA_LABEL, nullptr, 0};
    // A null pValue is a size query: it succeeds and gives only the length.
    EXPECT_EQ(node->GetAttribute(&sizeOnly, 1), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(sizeOnly.ulValueLen, 10u);

    CK_ATTRIBUTE fits{CKA_LABEL, big, sizeof(big)};
    EXPECT_EQ(node->GetAttribute(&fits, 1), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(Bytes(big, big + fits.ulValueLen), Bytes(label, label + 10));
}

TEST(ObjectNode, ValueAccessors) {
    const char label[] = "abc";
    CP11ObjectNodePtr node = FromAttrs({Attr(CKA_CLASS, &kPublicClass, sizeof(kPublicClass)),
                                        Attr(CKA_LABEL, label, 3)});
    unsigned char out[3];
    // The last argument decides what happens when the attribute is absent, not when the buffer is
    // too small: with a null buffer the call just reports the 3-byte length.
    EXPECT_EQ(node->GetValue(CKA_LABEL, out, 3, true), 3u);
    EXPECT_EQ(node->GetValue(CKA_LABEL, nullptr, 0, true), 3u);
    // A two-byte buffer throws 0xE0110055 even with the flag false.
    EXPECT_EQ(CodeOf([&] { node->GetValue(CKA_LABEL, out, 2, false); }), 0xE0110055L);
    // An absent attribute with the flag false returns (CK_ULONG)-1; with the flag true it throws
    // 0xE0110059, and the buffer overload acts the same way.
    EXPECT_EQ(node->GetValue(CKA_MODULUS, out, 3, false), static_cast<CK_ULONG>(-1));
    EXPECT_EQ(CodeOf([&] { node->GetValue(CKA_MODULUS, out, 3, true); }), 0xE0110059L);
    EXPECT_EQ(node->GetValue(CKA_MODULUS, false).GetLength(), 0);
    EXPECT_EQ(CodeOf([&] { node->GetValue(CKA_MODULUS, true); }), 0xE0110059L);
    // CKA_ENCRYPT comes from the public-key defaults as 1; the given default, 7, is used only for
    // an absent type such as the modulus.
    EXPECT_EQ(node->GetValue_Byte(CKA_ENCRYPT, 7), 1);
    EXPECT_EQ(node->GetValue_Byte(CKA_MODULUS, 7), 7);
    // The key type defaults to CKK_RSA for a public key when the template gives none.
    EXPECT_EQ(node->GetValue_ULong(CKA_KEY_TYPE, 9), CKK_RSA);
    EXPECT_EQ(node->GetValue_ULong(CKA_MODULUS, 9), 9u);
    // Neither CKA_TOKEN nor CKA_PRIVATE was given, and both read as false.
    EXPECT_FALSE(node->IsToken());
    EXPECT_FALSE(node->IsPrivate());

    CK_ULONG expected = 0;
    // GetSize counts each attribute as its value length plus 16, so the three-byte label adds 19.
    for (ARX::POSITION pos = node->Attributes().GetStartPosition(); pos;)
        expected += node->Attributes().GetNext(pos)->m_value.ulValueLen + 16;
    EXPECT_EQ(node->GetSize(), expected);

    CK_ATTRIBUTE gone{CKA_LABEL, nullptr, 0};
    node->RemoveAttribute(&gone, 1);
    // Removing an attribute that is already absent is not an error.
    node->RemoveAttribute(&gone, 1);  // absent: ignored
    EXPECT_FALSE(node->Has(CKA_LABEL));
}

TEST(ObjectNode, FindMatchesExactValues) {
    const char label[] = "abc";
    CP11ObjectNodePtr node = FromAttrs({Attr(CKA_CLASS, &kPublicClass, sizeof(kPublicClass)),
                                        Attr(CKA_LABEL, label, 3)});
    CK_ATTRIBUTE same[2] = {Attr(CKA_CLASS, &kPublicClass, sizeof(kPublicClass)), Attr(CKA_LABEL, label, 3)};
    CK_ATTRIBUTE prefix = Attr(CKA_LABEL, label, 2);
    CK_ATTRIBUTE other = Attr(CKA_CLASS, &kCertClass, sizeof(kCertClass));
    CK_ATTRIBUTE absent = Attr(CKA_MODULUS, label, 3);
    EXPECT_TRUE(node->Find(same, 2));
    // An empty template matches any node.
    EXPECT_TRUE(node->Find(nullptr, 0));
    // A two-byte prefix of the three-byte label does not match, so the lengths must be equal as
    // well as the bytes.
    EXPECT_FALSE(node->Find(&prefix, 1));
    EXPECT_FALSE(node->Find(&other, 1));
    EXPECT_FALSE(node->Find(&absent, 1));
}

TEST(ObjectNode, AttributeRecordCodec) {
    Kavra::CP11ObjectAttribute attr;
    const Bytes data = Cat({ClassRecord(CKO_SECRET_KEY, 0x11223344), kLabel});
    const unsigned char* cursor = data.data();
    CK_ULONG remaining = data.size();
    // Create reads one record, moves cursor past it and lowers remaining by its size, so remaining
    // now equals the label record that follows.
    ASSERT_TRUE(attr.Create(cursor, remaining));
    EXPECT_EQ(attr.m_type, CKA_CLASS);
    // The class value is kept at sizeof(CK_ULONG) bytes, and the extra argument given to
    // ClassRecord does not change that length.
    EXPECT_EQ(attr.m_ulLen, sizeof(CK_ULONG));
    CK_ULONG cls = 0;
    std::memcpy(&cls, attr.m_pValue, sizeof(cls));
    EXPECT_EQ(cls, CKO_SECRET_KEY);
    EXPECT_EQ(remaining, kLabel.size());
    ASSERT_TRUE(attr.Create(cursor, remaining));
    EXPECT_EQ(remaining, 0u);
    // Reading with nothing left fails and sets remaining to (CK_ULONG)-1.
    EXPECT_FALSE(attr.Create(cursor, remaining));
    EXPECT_EQ(remaining, static_cast<CK_ULONG>(-1));

    const CK_ULONG cert = CKO_CERTIFICATE;
    CK_ATTRIBUTE a = Attr(CKA_CLASS, &cert, sizeof(cert));
    CK_ULONG size = 0;
    // With a null output, GetBytes only reports the record size: 8 header bytes plus an 8-byte
    // class value, 16 in all.
    ASSERT_TRUE(Kavra::CP11ObjectAttribute::GetBytes(a, nullptr, size));
    EXPECT_EQ(size, 16u);
    unsigned char out[16];
    size = 15;
    // One byte short of the record size fails; 16 bytes hold a record equal to ClassRecord.
    EXPECT_FALSE(Kavra::CP11ObjectAttribute::GetBytes(a, out, size));
    size = 16;
    ASSERT_TRUE(Kavra::CP11ObjectAttribute::GetBytes(a, out, size));
    EXPECT_EQ(Bytes(out, out + 16), ClassRecord(CKO_CERTIFICATE));
}

// The trace shows public values but only type and length of secret ones.
TEST(ObjectNode, DebugTemplateWithholdsSecretValues) {
    // The trace file goes into the runtime directory, so pointing that at a temporary directory
    // keeps this test's log apart from any other.
    kavra::test::TempDir dir;
    ::setenv("KAVRA_RUNTIME_DIR", dir.path().c_str(), 1);
    // The trace level is process-wide, so it is saved and restored after the two dumps.
    const uint32_t oldLevel = Kavra::g_TokenTrace.GetLevel();
    Kavra::g_TokenTrace.SetLevel(5);

    const Bytes modulus(16, 0xA1), exponent(16, 0xB2), prime(16, 0xC3);
    CP11ObjectNodePtr key = FromAttrs({Attr(CKA_CLASS, &kPrivateClass, sizeof(kPrivateClass)),
                                       Attr(CKA_MODULUS, modulus.data(), modulus.size()),
                                       Attr(CKA_PRIVATE_EXPONENT, exponent.data(), exponent.size()),
                                       Attr(CKA_PRIME_1, prime.data(), prime.size())});
    // Modulus, private exponent and prime are all 16 bytes, so the log must show the modulus bytes
    // but only the type and length of the other two.
    key->DebugTemplate();
    const CK_ULONG secretClass = CKO_SECRET_KEY;
    const Bytes secret(16, 0xD4);
    CP11ObjectNodePtr des = FromAttrs({Attr(CKA_CLASS, &secretClass, sizeof(secretClass)),
                                       Attr(CKA_VALUE, secret.data(), secret.size())});
    des->DebugTemplate();
    Kavra::g_TokenTrace.SetLevel(oldLevel);

    // The log is read only after the level is restored, so both DebugTemplate calls have already
    // written to it.
    std::ifstream in(dir.path() + "/Kavra_ORBA_XJ.log");
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    ::unsetenv("KAVRA_RUNTIME_DIR");
    EXPECT_NE(log.find("A1 A1 A1"), std::string::npos) << log;   // the modulus is public
    // None of the secret patterns may appear: not the private exponent, not the prime, and not the
    // secret key's value.
    EXPECT_EQ(log.find("B2 B2"), std::string::npos) << log;
    EXPECT_EQ(log.find("C3 C3"), std::string::npos) << log;
    EXPECT_EQ(log.find("D4 D4"), std::string::npos) << log;
    EXPECT_NE(log.find("TYPE:00000123, DATA<16>"), std::string::npos) << log;  // private exponent
}
