// RSA-2048 signatures through the card engine against OpenSSL alone, in one run.
// Prints both rates and their ratio; the engine should keep at least 85%.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "card.h"
#include "crypto.h"
#include "memory_store.h"

using namespace kavra::keysim;
using Clock = std::chrono::steady_clock;

namespace {

// Sends one command through the engine and reads the last two reply bytes as a big-endian status
// word. A reply shorter than two bytes, or any status other than want (9000 by default), ends the
// process. On success the status is stripped, so {12 90 00} returns {12}.
Bytes Reply(Card& c, Session& s, const Bytes& cmd, uint16_t want = 0x9000) {
    Bytes r = c.process(s, cmd);
    if (r.size() < 2) {
        std::fprintf(stderr, "reply without a status word\n");
        std::exit(1);
    }
    uint16_t sw = static_cast<uint16_t>((r[r.size() - 2] << 8) | r.back());
    if (sw != want) {
        std::fprintf(stderr, "command failed: %04X\n", sw);
        std::exit(1);
    }
    r.erase(r.end() - 2, r.end());
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    // Signatures per side, 2000 unless the first argument gives a count.
    const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
    MemoryKeyStore store;
    Card::Provision(store, ProvisionOptions{});
    Card card(store);
    auto s = card.openSession();
    // Log in through the transport key.
    Bytes mod = Reply(card, *s, {0xE0, 0xB4, 0x01, 0x1B, 0x02, 0x20, 0x00});
    // The parts read with P1 01 and P1 02 become the first two arguments of RsaFromParts, the ones
    // pkey() fills from "n" and "e".
    Bytes exp = Reply(card, *s, {0xE0, 0xB4, 0x02, 0x1B, 0x02, 0x20, 0x00});
    // Only public parts are given, so this key can encrypt to the card but not sign.
    card::Pkey transport = card::RsaFromParts(mod, exp, {}, {}, {}, {}, {}, {});
    Bytes block{'2', '7', '1', '8', '2', '8'};
    // The card consumes this 8-byte challenge at the next command that uses one, so the encrypted
    // block must carry it unchanged.
    Bytes ch = Reply(card, *s, {0x00, 0x84, 0x00, 0x00, 0x08});
    block.insert(block.end(), ch.begin(), ch.end());
    Bytes ct = *card::RsaEncryptPkcs1(transport.get(), block);
    // Header 84 20 00 00, then extended length 00 01 00 (256 bytes), the size of one RSA-2048
    // ciphertext.
    Bytes verify{0x84, 0x20, 0x00, 0x00, 0x00, 0x01, 0x00};
    verify.insert(verify.end(), ct.begin(), ct.end());
    Reply(card, *s, verify);
    Reply(card, *s, {0xE0, 0x46, 0x03, 0x01, 0x02, 0x01, 0x20});

    Bytes digest(32, 0xA5);
    // Short length byte 23 (35) covers the three bytes 01 02 80 plus the 32-byte digest, so the
    // whole command is 5 + 35 = 40 bytes.
    Bytes mse{0xE0, 0x22, 0x41, 0xB6, 0x23, 0x01, 0x02, 0x80};
    mse.insert(mse.end(), digest.begin(), digest.end());
    const Bytes pso{0xE0, 0x2A, 0x9E, 0x9A, 0x00};

    // Reference: the same operation with OpenSSL directly (a fresh context each time,
    // as any caller signing one message would).
    card::Pkey ref = card::RsaGenerate(2048);
    // The DigestInfo is built once, outside the timed loop, so only signing is measured on the
    // reference side.
    Bytes di = *card::DigestInfo(2, digest);
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ref.get(), nullptr);
        Bytes sig(256);
        size_t len = sig.size();
        if (EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
            EVP_PKEY_sign(ctx, sig.data(), &len, di.data(), di.size()) != 1)
            return 1;
        EVP_PKEY_CTX_free(ctx);
    }
    double refSecs = std::chrono::duration<double>(Clock::now() - t0).count();

    t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        // Each card signature takes two requests: set the environment with the digest, then
        // perform the operation.
        Reply(card, *s, mse);
        Reply(card, *s, pso);
    }
    double cardSecs = std::chrono::duration<double>(Clock::now() - t0).count();

    // The ratio is refSecs / cardSecs. For example, 1.0 s for OpenSSL and 1.25 s for the card
    // prints 80.0%.
    std::printf("RSA-2048 signatures: OpenSSL %.0f/s, card engine %.0f/s, ratio %.1f%%\n", n / refSecs,
                n / cardSecs, 100.0 * refSecs / cardSecs);
    return 0;
}
