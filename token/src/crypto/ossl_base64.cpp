// Base64 in OpenSSL's PEM style: lines of 64 characters, each ended by a line feed.
#include <kavra/ossl.h>

#include <climits>
#include <cstring>

#include "crypto/ossl_common.h"

using namespace Kavra::crypto;

namespace {

using EncodeCtxPtr = std::unique_ptr<EVP_ENCODE_CTX, Deleter<EVP_ENCODE_CTX_free>>;
// 48 KiB is a multiple of 48 bytes, and 48 bytes encode to one full 64-character line, so each
// update ends on a line boundary.
constexpr unsigned int kChunk = 48 * 1024;  // whole lines per update

// Characters for n bytes: four per started group of three bytes, plus one line feed per started
// line of 64. Example: 100 bytes give 136 characters in 3 lines, 139 in all.
size_t EncodedSize(size_t n) {
    size_t chars = (n + 2) / 3 * 4;
    return chars + (chars + 63) / 64;
}

}  // namespace

extern "C" {

int Ossl_Base64Encode(const unsigned char* data, unsigned int length, char* text,
                      unsigned int* textLength) {
    return Guarded(-1, [&] {
        if (!textLength || (length && !data)) return -1;
        const size_t need = EncodedSize(length);
        // Sizes that do not fit an unsigned int below UINT_MAX are refused.
        if (need > UINT_MAX - 1) return -1;
        // A null text is a size query: *textLength gets need, which does not count a terminator.
        if (!text) {
            *textLength = static_cast<unsigned int>(need);
            return 0;
        }
        if (*textLength < need) return -1;
        EncodeCtxPtr ctx(EVP_ENCODE_CTX_new());
        if (!ctx) return -1;
        std::vector<unsigned char> buf(need + 80);
        size_t used = 0;
        int outl = 0;
        EVP_EncodeInit(ctx.get());
        for (unsigned int off = 0; off < length; off += kChunk) {
            int n = static_cast<int>(length - off < kChunk ? length - off : kChunk);
            if (EVP_EncodeUpdate(ctx.get(), buf.data() + used, &outl, data + off, n) != 1)
                return -1;
            used += static_cast<size_t>(outl);
        }
        EVP_EncodeFinal(ctx.get(), buf.data() + used, &outl);
        used += static_cast<size_t>(outl);
        // The encoder's output must match the predicted size exactly.
        if (used != need) return -1;
        std::memcpy(text, buf.data(), used);
        // A terminator is written only when the buffer has a byte to spare after the text.
        if (*textLength > used) text[used] = '\0';
        *textLength = static_cast<unsigned int>(used);
        return 0;
    });
}

int Ossl_Base64Decode(const char* text, unsigned int length, unsigned char* out,
                      unsigned int* outLength) {
    // Returns 1 on success and 0 on failure, unlike the encoder's 0 and -1; the output follows
    // PutOut's capacity rule.
    return Guarded(0, [&] {
        if (!outLength || (length && !text)) return 0;
        EncodeCtxPtr ctx(EVP_ENCODE_CTX_new());
        if (!ctx) return 0;
        // Four characters decode to at most three bytes, so this bounds the output; line feeds
        // only make it smaller.
        std::vector<unsigned char> buf(static_cast<size_t>(length) / 4 * 3 + 80);
        size_t used = 0;
        int outl = 0;
        EVP_DecodeInit(ctx.get());
        const auto* in = reinterpret_cast<const unsigned char*>(text);
        for (unsigned int off = 0; off < length; off += kChunk) {
            int n = static_cast<int>(length - off < kChunk ? length - off : kChunk);
            if (EVP_DecodeUpdate(ctx.get(), buf.data() + used, &outl, in + off, n) < 0) return 0;
            used += static_cast<size_t>(outl);
        }
        if (EVP_DecodeFinal(ctx.get(), buf.data() + used, &outl) < 0) return 0;
        used += static_cast<size_t>(outl);
        return PutOut(buf.data(), used, out, outLength) ? 1 : 0;
    });
}

}  // extern "C"
