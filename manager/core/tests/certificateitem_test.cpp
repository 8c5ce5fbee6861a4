// CertificateItem and OpensslTool::ASN1_TIME_get over certificates made by OpenSSL here.
#include <gtest/gtest.h>

#include <QDateTime>

#include <cstdlib>
#include <ctime>
#include <functional>

#include "certificateitem.h"
#include "openssltool.h"
#include "test_certs.h"

using keystead::test::CertSpec;
using keystead::test::MakeCertificate;
using keystead::test::MakeTime;

namespace {

// Local-time text in the format the item uses for its start and end times, so the expectations
// follow the machine's time zone.
QString Local(int64_t seconds) {
    return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

// One ASN1_TIME input: its ASN.1 type, its text, the expected seconds since the epoch and the
// expected error code; every case expecting an error also expects 0 seconds.
struct TimeCase {
    const char* name;
    int type;
    std::string text;
    int64_t seconds;
    int error;
};

class TimeTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(TimeTest, Converts) {
    const TimeCase& c = GetParam();
    ASN1_TIME* t = MakeTime(c.type, c.text);
    // error starts at -1, so each case shows that ASN1_TIME_get writes it, 0 included.
    int error = -1;
    const int64_t seconds = OpensslTool::ASN1_TIME_get(t, &error);
    ASN1_TIME_free(t);
    EXPECT_EQ(c.error, error);
    EXPECT_EQ(c.seconds, seconds);
}

constexpr int U = V_ASN1_UTCTIME;
constexpr int G = V_ASN1_GENERALIZEDTIME;
constexpr int kBad = OpensslTool::TimeMalformed;
constexpr int kRange = OpensslTool::TimeOutOfRange;

// Two-digit UTCTime years split the usual way, 49 as 2049 and 50 as 1950; seconds are optional and
// fractions are dropped. Offsets move the instant: +0800 gives 1577836800 − 28800 = 1577808000,
// and −0130 adds 5400, while an hour above 12 or a minute of 60 is malformed. 1970 local at +0100
// comes to −3600, and 1969 at −0100 comes to 1800; the cases expect both to be out of range.
INSTANTIATE_TEST_SUITE_P(
    Asn1Times, TimeTest,
    ::testing::Values(
        TimeCase{"utc2049", U, "491231235959Z", 2524607999LL, 0},
        TimeCase{"utc1950", U, "500101000000Z", -631152000LL, 0},
        TimeCase{"utcPlus0800", U, "200101000000+0800", 1577808000LL, 0},
        TimeCase{"utcMinus0130", U, "200101000000-0130", 1577836800LL + 5400, 0},
        TimeCase{"utcOffsetHour12", U, "200101000000+1200", 1577836800LL - 43200, 0},
        TimeCase{"utcOffsetHour13", U, "200101000000+1300", 0, kBad},
        TimeCase{"utcOffsetMinute60", U, "200101000000+0060", 0, kBad},
        TimeCase{"utcNoSeconds", U, "2001010000Z", 1577836800LL, 0},
        TimeCase{"utcLeapDay", U, "240229120000Z", 1709208000LL, 0},
        TimeCase{"utcEpoch", U, "700101000000Z", 0, 0},
        TimeCase{"genY2K", G, "20000229000000Z", 951782400LL, 0},
        TimeCase{"gen1900", G, "19000101000000Z", -2208988800LL, 0},
        TimeCase{"gen1600", G, "16000301000000Z", -11670912000LL, 0},
        TimeCase{"gen2100", G, "21000301000000Z", 4107542400LL, 0},
        TimeCase{"gen9999", G, "99991231235959Z", 253402300799LL, 0},
        TimeCase{"genFraction", G, "20200101000000.123Z", 1577836800LL, 0},
        TimeCase{"genOffset", G, "20200101000000+0100", 1577833200LL, 0},
        TimeCase{"after1970Negative", G, "19700101000000+0100", 0, kRange},
        TimeCase{"before1970NotNegative", G, "19691231233000-0100", 0, kRange},
        TimeCase{"month13", U, "201301000000Z", 0, kBad},
        TimeCase{"day32", U, "200132000000Z", 0, kBad},
        TimeCase{"hour24", U, "200101240000Z", 0, kBad},
        TimeCase{"minute60", U, "200101006000Z", 0, kBad},
        TimeCase{"second60", U, "200101000060Z", 0, kBad},
        TimeCase{"noZone", U, "200101000000", 0, kBad},
        TimeCase{"trailing", U, "200101000000Z ", 0, kBad},
        TimeCase{"letter", U, "2001010000A0Z", 0, kBad},
        TimeCase{"short", U, "2001", 0, kBad},
        TimeCase{"empty", U, "", 0, kBad},
        TimeCase{"embeddedNul", U, std::string("200101000000Z\0", 14), 0, kBad},
        TimeCase{"wrongType", V_ASN1_OCTET_STRING, "200101000000Z", 0, kBad}),
    [](const ::testing::TestParamInfo<TimeCase>& p) { return std::string(p.param.name); });

// A GeneralizedTime without a zone is read in local time: 08:00 in Asia/Shanghai is 00:00 UTC,
// 1577836800. TZ is restored afterwards so that later tests see the original zone.
TEST(TimeLocal, GeneralizedTimeWithoutZoneIsLocal) {
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    ASN1_TIME* t = MakeTime(G, "20200101080000");
    int error = -1;
    EXPECT_EQ(1577836800LL, OpensslTool::ASN1_TIME_get(t, &error));
    EXPECT_EQ(0, error);
    ASN1_TIME_free(t);
    if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();
}

// A null time returns 0 with the malformed code, and a null error pointer is accepted while bad
// text still returns 0.
TEST(TimeNull, NullTimeAndNullErrorAreSafe) {
    int error = 0;
    EXPECT_EQ(0, OpensslTool::ASN1_TIME_get(nullptr, &error));
    EXPECT_EQ(kBad, error);
    ASN1_TIME* t = MakeTime(U, "bad");
    EXPECT_EQ(0, OpensslTool::ASN1_TIME_get(t, nullptr));
    ASN1_TIME_free(t);
}

// ---- certificates -----------------------------------------------------------------------

struct CertCase {
    // Expected display values for one generated certificate; sm2 picks the key type, and spec
    // changes the defaults of CertSpec.
    const char* name;
    bool sm2;
    CertSpec spec;
    QString subject;
    QString issuer;
    QString serial;
    QString algorithm;
    int64_t start;
    int64_t end;
};

class CertTest : public ::testing::TestWithParam<CertCase> {};

// Starts from a default CertSpec and applies one change, so each case states only what differs.
CertSpec Spec(std::function<void(CertSpec&)> change) {
    CertSpec s;
    change(s);
    return s;
}

TEST_P(CertTest, ShowsTheCertificate) {
    // The certificate is self-signed, with one key as both subject and issuer, and built as spec 2
    // with key id 7. The column texts must match the getters, a role value of 4 gives empty text,
    // and conType stays 0 until it is set.
    const CertCase& c = GetParam();
    auto key = c.sm2 ? keystead::test::NewSm2Key() : keystead::test::NewRsaKey(1024);
    ASSERT_TRUE(key);
    const auto der = MakeCertificate(key.get(), key.get(), c.spec);
    ASSERT_FALSE(der.empty());
    CertificateItem item("container-1", 2, der.data(), static_cast<unsigned>(der.size()), 7, 1);
    EXPECT_TRUE(item.getIsExist());
    EXPECT_EQ(QString("container-1"), item.getName());
    EXPECT_EQ(7u, item.getKeyID());
    EXPECT_EQ(2u, item.getCertType());
    EXPECT_EQ(QString::fromUtf8("签名证书"), item.getUsage());
    EXPECT_EQ(c.subject, item.getSubject());
    EXPECT_EQ(c.issuer, item.getIssuer());
    EXPECT_EQ(c.serial, item.getSerialNum());
    EXPECT_EQ(c.algorithm, item.getSignatureAlg());
    EXPECT_EQ(c.start, item.getCertUTCStartTime());
    EXPECT_EQ(c.end, item.getCertUTCEndTime());
    EXPECT_EQ(Local(c.start), item.getStartTime());
    EXPECT_EQ(Local(c.end), item.getEndTime());
    EXPECT_EQ(item.getSubject(), item.getText(CertificateItem::SubjectColumn));
    EXPECT_EQ(item.getIssuer(), item.getText(CertificateItem::IssuerColumn));
    EXPECT_EQ(item.getStartTime(), item.getText(CertificateItem::StartTimeColumn));
    EXPECT_EQ(item.getEndTime(), item.getText(CertificateItem::EndTimeColumn));
    EXPECT_EQ(item.getUsage(), item.getText(CertificateItem::UsageColumn));
    EXPECT_EQ(QString(), item.getText(static_cast<CertificateItem::CertColumnRole>(4)));
    EXPECT_EQ(0u, item.getConType());
    item.setConType(c.sm2 ? 2 : 1);
    EXPECT_EQ(c.sm2 ? 2u : 1u, item.getConType());
}

// 2020-01-01 and 2030-01-01 00:00 UTC, the validity the expectations assume for a default
// CertSpec.
const int64_t k2020 = 1577836800LL;
const int64_t k2030 = 1893456000LL;

// The issuer shows its CN, falls back to O without a CN, and is empty with neither. Serials print
// as lowercase hex of the DER integer, so a top-bit-set 80 01 gains a leading 00. A notAfter that
// cannot be converted (+1300) leaves the end time at 0 while the certificate is still shown.
INSTANTIATE_TEST_SUITE_P(
    Certificates, CertTest,
    ::testing::Values(
        CertCase{"sm2WithSm3", true, CertSpec{}, "Zhang San", "Kavra Test CA", "01", "SM2 Signing with SM3", k2020,
                 k2030},
        CertCase{"sha256WithRsa", false, CertSpec{}, "Zhang San", "Kavra Test CA", "01", "SHA256", k2020, k2030},
        CertCase{"sha1WithRsa", false, Spec([](CertSpec& s) { s.digest = EVP_sha1(); }), "Zhang San",
                 "Kavra Test CA", "01", "SHA1", k2020, k2030},
        CertCase{"sha512WithRsa", false, Spec([](CertSpec& s) { s.digest = EVP_sha512(); }), "Zhang San",
                 "Kavra Test CA", "01", "SHA512", k2020, k2030},
        CertCase{"chineseNames", false,
                 Spec([](CertSpec& s) {
                     s.subjectCn = "张三";
                     s.issuerCn = "测试银行";
                 }),
                 QString::fromUtf8("张三"), QString::fromUtf8("测试银行"), "01", "SHA256", k2020, k2030},
        CertCase{"issuerWithoutCn", false,
                 Spec([](CertSpec& s) {
                     s.issuerCn.clear();
                     s.issuerO = "Kavra Bank";
                 }),
                 "Zhang San", "Kavra Bank", "01", "SHA256", k2020, k2030},
        CertCase{"issuerWithCnAndO", false, Spec([](CertSpec& s) { s.issuerO = "Kavra Bank"; }), "Zhang San",
                 "Kavra Test CA", "01", "SHA256", k2020, k2030},
        CertCase{"issuerWithNeither", false, Spec([](CertSpec& s) { s.issuerCn.clear(); }), "Zhang San", "", "01",
                 "SHA256", k2020, k2030},
        CertCase{"serialTopBit", false, Spec([](CertSpec& s) { s.serial = {0x80, 0x01}; }), "Zhang San",
                 "Kavra Test CA", "008001", "SHA256", k2020, k2030},
        CertCase{"serial7F", false, Spec([](CertSpec& s) { s.serial = {0x7F}; }), "Zhang San", "Kavra Test CA",
                 "7f", "SHA256", k2020, k2030},
        CertCase{"serialLong", false,
                 Spec([](CertSpec& s) {
                     s.serial = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x01, 0x02,
                                 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};
                 }),
                 "Zhang San", "Kavra Test CA", "123456789abcdef00102030405060708090a0b0c", "SHA256", k2020, k2030},
        CertCase{"utcEdges", false,
                 Spec([](CertSpec& s) {
                     s.notBefore = "500101000000Z";
                     s.notAfter = "491231235959Z";
                 }),
                 "Zhang San", "Kavra Test CA", "01", "SHA256", -631152000LL, 2524607999LL},
        CertCase{"utcOffset", false, Spec([](CertSpec& s) { s.notBefore = "200101000000+0800"; }), "Zhang San",
                 "Kavra Test CA", "01", "SHA256", 1577808000LL, k2030},
        CertCase{"generalized", false,
                 Spec([](CertSpec& s) {
                     s.notAfterType = V_ASN1_GENERALIZEDTIME;
                     s.notAfter = "20991231235959Z";
                 }),
                 "Zhang San", "Kavra Test CA", "01", "SHA256", k2020, 4102444799LL},
        CertCase{"unconvertibleTime", false, Spec([](CertSpec& s) { s.notAfter = "200101000000+1300"; }),
                 "Zhang San", "Kavra Test CA", "01", "SHA256", k2020, 0}),
    [](const ::testing::TestParamInfo<CertCase>& p) { return std::string(p.param.name); });

// An OID missing from the table shows no algorithm name, and spec 1 shows 加密证书.
TEST(CertificateItemTest, UnknownSignatureAlgorithmShowsNothing) {
    // ECDSA with SHA-256 is outside the table.
    keystead::test::PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    ASSERT_TRUE(key);
    const auto der = MakeCertificate(key.get(), key.get(), CertSpec{});
    CertificateItem item("c", 1, der.data(), static_cast<unsigned>(der.size()), 0, 1);
    EXPECT_TRUE(item.getIsExist());
    EXPECT_EQ(QString(), item.getSignatureAlg());
    EXPECT_EQ(QString::fromUtf8("加密证书"), item.getUsage());
}

// Specs 1 and 2 have a usage text without a certificate, spec 3 has none, and every certificate
// field stays empty.
TEST(CertificateItemTest, ContainerWithoutCertificate) {
    for (unsigned spec : {1u, 2u, 3u}) {
        CertificateItem none("c", spec, nullptr, 0, 0, 0);
        EXPECT_FALSE(none.getIsExist());
        EXPECT_EQ(QString(), none.getSubject());
        EXPECT_EQ(QString(), none.getIssuer());
        EXPECT_EQ(QString(), none.getStartTime());
        EXPECT_EQ(QString(), none.getSerialNum());
        EXPECT_EQ(QString(), none.getSignatureAlg());
        EXPECT_EQ(spec == 1 ? QString::fromUtf8("加密证书") : spec == 2 ? QString::fromUtf8("签名证书") : QString(),
                  none.getUsage());
    }
    // A null certificate with exists = 1 is still no certificate.
    CertificateItem claimed("c", 2, nullptr, 100, 0, 1);
    EXPECT_FALSE(claimed.getIsExist());
}

// Three inputs that must not decode: a short invalid DER fragment, the first half of a valid
// certificate, and a valid certificate shifted by one byte.
TEST(CertificateItemTest, MalformedCertificateIsNotShown) {
    auto key = keystead::test::NewRsaKey(1024);
    const auto der = MakeCertificate(key.get(), key.get(), CertSpec{});
    const std::vector<unsigned char> garbage = {0x30, 0x82, 0x01, 0x00, 0x02, 0x01, 0x00, 0xFF};
    for (const auto& [bytes, length] :
         {std::pair{garbage.data(), garbage.size()}, std::pair{der.data(), der.size() / 2},
          std::pair{der.data() + 1, der.size() - 1}}) {
        CertificateItem item("c", 2, bytes, static_cast<unsigned>(length), 0, 1);
        EXPECT_FALSE(item.getIsExist());
        EXPECT_EQ(QString(), item.getSubject());
        EXPECT_EQ(QString(), item.getSerialNum());
    }
}

// The raw bytes are kept as given, while getName stops at the first NUL and gives "\x01".
TEST(CertificateItemTest, ContainerNamesKeepTheirBytes) {
    const QByteArray binary("\x01\x00\xFF\x10", 4);
    CertificateItem item(binary, 1, nullptr, 0, 0, 0);
    EXPECT_EQ(binary, item.getNameBytes());
    EXPECT_EQ(QString("\x01"), item.getName());
    CertificateItem text("容器-1", 1, nullptr, 0, 0, 0);
    EXPECT_EQ(QString::fromUtf8("容器-1"), text.getName());
}

// Fixes the table size and a few entries, with the values compared as they stand.
TEST(CertificateItemTest, OidTableHas73Entries) {
    CertificateItem item("c", 1, nullptr, 0, 0, 0);
    const auto& table = item.getOIDMap();
    EXPECT_EQ(73, table.size());
    EXPECT_EQ(QString("SM2 Signing with SM3"), table.value("1.2.156.10197.1.501"));
    EXPECT_EQ(QString("GOST3411"), table.value("1.2.643.2.2.9"));
    EXPECT_EQ(QString("SHA256"), table.value("2.16.840.1.101.3.4.3.2"));
    EXPECT_EQ(QString("SM9-3 Public Key Encryptio"), table.value("1.2.156.10197.1.302.3"));
}

// Registration must make the pointer type known to QMetaType by its name.
TEST(CertificateItemTest, MetaTypeIsRegistered) {
    registerCertificateItemMetaType();
    EXPECT_NE(0, QMetaType::type("CertificateItem *"));
}

}  // namespace
