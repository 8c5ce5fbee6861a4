// Raw key commands the tests and the benchmark share: the transport key, the user PIN
// through it, and extended-length command units.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "kavra/test/rsa_public.h"
#include "kavra/test/sign_cases.h"
#include "kavra/test/raw_client.h"

namespace kavra::test {

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

inline Bytes Data(const Bytes& reply) { return Bytes(reply.begin(), reply.end() - 2); }

// Sends a command and insists on 90 00.
inline Bytes Must(Raw& k, const Bytes& req, const char* what) {
    auto r = k.call(req, 120000);
    if (!r || Sw(*r) != 0x9000) throw std::runtime_error(std::string(what) + ": " + (r ? ToHex(*r) : "no reply"));
    return *r;
}

inline Bytes Extended(const Bytes& head4, const Bytes& data) {
    Bytes c = head4;
    c.push_back(0);
    c.push_back(static_cast<uint8_t>(data.size() >> 8));
    c.push_back(static_cast<uint8_t>(data.size()));
    c.insert(c.end(), data.begin(), data.end());
    return c;
}

// Verifies the user PIN: PIN and a fresh challenge under the transport key 1B.
// Returns the status word.
inline uint16_t VerifyPin(Raw& k, const std::string& pin) {
    Pkey transport = RsaPublic(Data(Must(k, Hex("E0 B4 01 1B 02 20 00"), "transport modulus")),
                               Data(Must(k, Hex("E0 B4 02 1B 02 20 00"), "transport exponent")));
    if (!transport) throw std::runtime_error("bad transport key");
    Bytes block(pin.begin(), pin.end());
    Bytes challenge = Data(Must(k, Hex("00 84 00 00 08"), "challenge"));
    block.insert(block.end(), challenge.begin(), challenge.end());
    Bytes ct = RsaEncrypt(transport.get(), block);
    if (ct.empty()) throw std::runtime_error("RSA encryption failed");
    OPENSSL_cleanse(block.data(), block.size());
    auto r = k.call(Extended(Hex("84 20 00 00"), ct), 60000);
    return r ? Sw(*r) : 0;
}

}  // namespace kavra::test
