// Helpers of the object-layer tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "device/crv_exception.h"
#include "kavra/p11_vendor.h"
#include "kavra/test/bytes.h"

namespace kavra::test {

// The code of the exception fn throws (0 when it throws none).
inline long CodeOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const ARX::CArxException& e) {
        // The exception's conversion to long gives the code. Exceptions of any other type pass
        // through to the caller.
        return static_cast<long>(e);
    }
    return 0;
}

inline void PutLe32(Bytes& out, uint32_t v) {
    // Little-endian: 0x01020304 is appended as 04 03 02 01.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// One stored attribute record.
inline Bytes Record(uint32_t type, const Bytes& value) {
    // Layout is a 4-byte type, a 4-byte length, then the value, so a 5-byte value gives a 13-byte
    // record.
    Bytes out;
    PutLe32(out, type);
    PutLe32(out, static_cast<uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

inline Bytes ClassRecord(uint32_t cls, uint32_t tail = 0) {
    Bytes v;
    PutLe32(v, cls);
    PutLe32(v, tail);
    // A type-0 record with an 8-byte value: the class followed by tail.
    return Record(0, v);
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) {
    // CK_ATTRIBUTE holds a non-const pointer, so const is cast away. The pointed-to value must
    // stay alive as long as the attribute is used.
    return CK_ATTRIBUTE{type, const_cast<void*>(value), length};
}

}  // namespace kavra::test
