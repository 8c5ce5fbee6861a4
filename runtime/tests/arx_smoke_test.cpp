/*
 * Checks that the ARX headers compile and that their templates, smart pointers, TLV finder and
 * trace calls instantiate and link. Most calls run once, and only a few results are checked: the
 * empty buffer, the formatted string, a map lookup and the TLV count.
 */
#include "arx/arx.h"

#include <gtest/gtest.h>

TEST(ArxSmoke, HeadersCompile) {
    ARX::CByteBuffer b;
    EXPECT_TRUE(b.IsEmpty());
    ARX::CStringA s;
    s.Format("%d", 5);
    EXPECT_EQ(s, "5");
}

namespace {
struct Obj : ARX::ISmartObject {
    int v = 0;
};
struct Attr {
    unsigned long type;
    void* pValue;
    unsigned long ulValueLen;
};
}  // namespace

TEST(ArxSmoke, TemplatesInstantiate) {
    ARX::CArxMap<unsigned long, Attr> m;
    m.SetAt(1, Attr{1, nullptr, 0});
    Attr a{};
    EXPECT_TRUE(m.Lookup(1, a));
    ARX::CMapToSmartPtr<unsigned long, Obj> sm(17);
    ARX::CSmartPtr<Obj> p;
    EXPECT_EQ(ARX::CSmartObject<Obj>::CreateInstance(&p), 0);
    sm.SetAt(3, p);
    Obj* raw = nullptr;
    EXPECT_TRUE(sm.Lookup(3, raw));
    // Lookup on the smart-pointer map hands back the raw pointer held by the smart pointer stored
    // under that key.
    EXPECT_EQ(raw, p.Get());
    ARX::POSITION pos = sm.GetStartPosition();
    unsigned long k;
    ARX::CSmartPtr<Obj> v;
    sm.GetNextAssoc(pos, k, v);
    const unsigned char tlv[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    ARX::CTLVFinder f(tlv, sizeof tlv);
    EXPECT_EQ(f.GetCount(), 1);
    ARX::CTrace t(__FILE__, __LINE__);
    t.Entry(7, "x");
    t.WriteHex("t", tlv, 8);
    t("%d", 1);
    ARX_TRACE(ARX::arxTraceGeneral, 9, "%s\n", "x");
}
