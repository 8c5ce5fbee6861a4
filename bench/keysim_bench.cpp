// Virtual key service throughput, measured over its real sockets in one run:
//  (a) simple command round trips per second on one key connection;
//  (b) RSA-2048 SHA-256 signatures per second through the raw signing commands, next to
//      OpenSSL's own RSA-2048 signing rate in this process.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <tuple>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavra/test/keysim_fixture.h"
#include "kavra/secrets.h"
#include "../keysim/service/tests/raw_client.h"

namespace {

using namespace keysim_test;
using Clock = std::chrono::steady_clock;

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

constexpr double kSeconds = 3.0;

Bytes Data(const Bytes& reply) { return Bytes(reply.begin(), reply.end() - 2); }

Bytes Must(Raw& k, const Bytes& req, const char* what) {
    auto r = k.call(req, 120000);
    if (!r || Sw(*r) != 0x9000) throw std::runtime_error(std::string(what) + ": " + (r ? ToHex(*r) : "no reply"));
    return *r;
}

Bytes Extended(const Bytes& head4, const Bytes& data) {
    Bytes c = head4;
    c.push_back(0);
    c.push_back(static_cast<uint8_t>(data.size() >> 8));
    c.push_back(static_cast<uint8_t>(data.size()));
    c.insert(c.end(), data.begin(), data.end());
    return c;
}

Pkey RsaPublic(const Bytes& n, const Bytes& e) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* pkey = nullptr;
    if (ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1)
        EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_free(be);
    return Pkey(pkey);
}

Bytes RsaEncrypt(EVP_PKEY* pub, const Bytes& plain) {
    Ctx ctx(EVP_PKEY_CTX_new(pub, nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, plain.data(), plain.size()) != 1)
        throw std::runtime_error("RSA encryption failed");
    Bytes out(len);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, plain.data(), plain.size()) != 1)
        throw std::runtime_error("RSA encryption failed");
    out.resize(len);
    return out;
}

// Rounds of one second each; the machine's load varies, so every round is printed and
// the best one counts.
std::vector<double> SimpleRoundTrips(const kavra::test::KeySim& sim, uint32_t slot) {
    Raw k(sim.runtimeDir() + "/.CRV_ORBA_XJ_" + std::to_string(slot) + ".sock");
    const Bytes req = Hex("00 84 00 00 08");
    uint8_t reply[16384];
    // A plain blocking client: one send, one read per command.
    auto one = [&] {
        if (::send(k.fd(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) ||
            ::recv(k.fd(), reply, sizeof(reply), 0) != 10)
            throw std::runtime_error("challenge failed");
    };
    for (int i = 0; i < 1000; ++i) one();
    std::vector<double> rounds;
    for (int round = 0; round < 3; ++round) {
        long n = 0;
        auto start = Clock::now();
        std::chrono::duration<double> took{};
        do {
            for (int i = 0; i < 500; ++i) one();
            n += 500;
            took = Clock::now() - start;
        } while (took.count() < 1.0);
        rounds.push_back(static_cast<double>(n) / took.count());
    }
    return rounds;
}

using Op = std::function<void()>;

// Verifies the user PIN (transport key with challenge), generates RSA-2048 pair 1 and
// returns one signature of a SHA-256 digest through the raw commands.
Op KeySigner(Raw& k) {
    Pkey transport = RsaPublic(Data(Must(k, Hex("E0 B4 01 1B 02 20 00"), "transport modulus")),
                               Data(Must(k, Hex("E0 B4 02 1B 02 20 00"), "transport exponent")));
    if (!transport) throw std::runtime_error("bad transport key");
    std::string pin = kavra::secrets::DefaultUserPin();
    Bytes block(pin.begin(), pin.end());
    Bytes challenge = Data(Must(k, Hex("00 84 00 00 08"), "challenge"));
    block.insert(block.end(), challenge.begin(), challenge.end());
    Must(k, Extended(Hex("84 20 00 00"), RsaEncrypt(transport.get(), block)), "verify PIN");
    OPENSSL_cleanse(block.data(), block.size());
    Must(k, Hex("E0 46 03 01 02 01 20"), "generate RSA-2048 pair 1");

    Bytes digest(32);
    RAND_bytes(digest.data(), 32);
    Bytes set = Hex("E0 22 41 B6 23 01 02 00");
    set.insert(set.end(), digest.begin(), digest.end());
    return [&k, set] {
        Must(k, set, "set signing data");
        Bytes sig = Must(k, Hex("E0 2A 9E 9A 00"), "sign");
        if (sig.size() != 258) throw std::runtime_error("unexpected signature length");
    };
}

// OpenSSL's RSA-2048 PKCS #1 v1.5 SHA-256 signature in this process, one context for
// every signature (its best rate).
struct OpenSslSigner {
    Pkey key{EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})};
    Ctx ctx{key ? EVP_PKEY_CTX_new(key.get(), nullptr) : nullptr};
    Bytes digest = Bytes(32, 0x33), sig = Bytes(256);
    OpenSslSigner() {
        if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
            EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1)
            throw std::runtime_error("OpenSSL signing set-up failed");
    }
    void operator()() {
        size_t len = sig.size();
        if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()) != 1)
            throw std::runtime_error("OpenSSL signing failed");
    }
};

// Runs a and b in alternating slices of about a second each, so that both see the same
// machine load (long slices: a process that slept gets no scheduling bonus worth
// counting); returns the rates per second.
std::pair<double, double> Interleaved(const Op& a, const Op& b) {
    for (int i = 0; i < 10; ++i) {
        a();
        b();
    }
    auto slice = [](const Op& op, std::chrono::duration<double>& total, long& n) {
        auto t0 = Clock::now();
        std::chrono::duration<double> took{};
        do {
            op();
            ++n;
            took = Clock::now() - t0;
        } while (took.count() < 1.0);
        total += took;
    };
    std::chrono::duration<double> ta{}, tb{};
    long na = 0, nb = 0;
    for (int round = 0; round < 3; ++round) {
        slice(a, ta, na);
        slice(b, tb, nb);
    }
    return {static_cast<double>(na) / ta.count(), static_cast<double>(nb) / tb.count()};
}

}  // namespace

int main() {
    try {
        kavra::test::KeySim sim;
        uint32_t slot = sim.createAndInsert();

        std::vector<double> rounds = SimpleRoundTrips(sim, slot);
        double rt = *std::max_element(rounds.begin(), rounds.end());
        std::printf("(a) simple command round trips over the socket: %.0f/s best of %.0f, %.0f, %.0f "
                    "(target >= 20000/s) %s\n",
                    rt, rounds[0], rounds[1], rounds[2], rt >= 20000 ? "ok" : "BELOW TARGET");

        double viaKey = 0, ref = 0;
        try {
            Raw k(sim.runtimeDir() + "/.CRV_ORBA_XJ_" + std::to_string(slot) + ".sock");
            Op key = KeySigner(k);
            OpenSslSigner openssl;
            std::tie(viaKey, ref) = Interleaved(key, [&openssl] { openssl(); });
        } catch (const std::exception& e) {
            std::printf("(b) signatures through the key failed: %s\n", e.what());
            return 1;
        }
        double ratio = 100.0 * viaKey / ref;
        std::printf("(b) RSA-2048 SHA-256 signatures: %.1f/s through the key over the socket, %.1f/s OpenSSL in "
                    "process: %.1f%% (target >= 85%%) %s\n",
                    viaKey, ref, ratio, ratio >= 85 ? "ok" : "BELOW TARGET");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "keysim_bench: %s\n", e.what());
        return 1;
    }
}
