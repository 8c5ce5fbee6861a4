// Time conversion for certificate validity fields.
#pragma once

#include <openssl/asn1.h>

#include <cstdint>

class OpensslTool {
public:
    // Conversion results written to *error.
    enum TimeError { TimeOk = 0, TimeMalformed = 1, TimeOutOfRange = 2 };

    // Seconds since 1970-01-01 00:00:00 UTC of a UTCTime or GeneralizedTime. error (may
    // be null) receives 0, 1 (malformed) or 2 (out of range); the result is 0 whenever
    // error is not 0.
    static int64_t ASN1_TIME_get(const ASN1_TIME* time, int* error);
};
