// RSA-2048 CKM_SHA256_RSA_PKCS signatures per second, in one run: through the PKCS#11
// module against the virtual key service, through SoftHSM2, and with OpenSSL in-process.
// Prints the three rates and the module's share of OpenSSL's rate (target: at least 75%).
// KAVRA_BENCH_SECONDS sets the time of each (default 3 s).
#include <dlfcn.h>
#include <kavra/p11_module.h>
#include <kavra/test/keysim_fixture.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "bench_check.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol_floor.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds() {
    const char* env = std::getenv("KAVRA_BENCH_SECONDS");
    return env ? std::atof(env) : 3.0;
}

using kavra::bench::Check;

struct Module {
    explicit Module(const std::string& path) {
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) throw std::runtime_error("dlopen " + path + ": " + dlerror());
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
        Check(get(&f), "C_GetFunctionList");
        Check(f->C_Initialize(nullptr), "C_Initialize");
    }
    ~Module() {
        f->C_Finalize(nullptr);
        dlclose(handle);
    }
    void* handle = nullptr;
    CK_FUNCTION_LIST* f = nullptr;
};

void GenerateRsa(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE h, bool token, CK_OBJECT_HANDLE* priv) {
    CK_MECHANISM mech{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 2048;
    CK_BYTE e[] = {1, 0, 1};
    CK_BBOOL yes = CK_TRUE, tok = token ? CK_TRUE : CK_FALSE;
    CK_BYTE id[] = {0x42};
    CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e, 3},
                           {CKA_TOKEN, &tok, 1}, {CKA_VERIFY, &yes, 1}, {CKA_ID, id, 1}};
    CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &tok, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_ID, id, 1}};
    CK_OBJECT_HANDLE pub = 0;
    Check(f->C_GenerateKeyPair(h, &mech, pubT, 5, privT, 4, &pub, priv), "C_GenerateKeyPair");
}

using Op = std::function<void()>;

Op Signer(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key) {
    auto data = std::make_shared<std::vector<CK_BYTE>>(64, 0x5A);
    auto sig = std::make_shared<std::vector<CK_BYTE>>(512);
    return [=] {
        CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
        Check(f->C_SignInit(h, &mech, key), "C_SignInit");
        CK_ULONG len = sig->size();
        Check(f->C_Sign(h, data->data(), data->size(), sig->data(), &len), "C_Sign");
    };
}

// The module on a virtual key: a private service, one key, a generated RSA-2048 pair.
struct ModuleSigner {
    kavra::test::KeySim sim;
    Module m{KAVRA_P11_MODULE_PATH};
    Op op;
    ModuleSigner() {
        const CK_SLOT_ID slot = sim.createAndInsert();
        CK_SESSION_HANDLE h = 0;
        Check(m.f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), "C_OpenSession");
        const char* pinEnv = std::getenv("KAVRA_DEFAULT_USER_PIN");
        std::string pin = pinEnv ? pinEnv : "271828";
        Check(m.f->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()), "C_Login");
        CK_OBJECT_HANDLE key = 0;
        GenerateRsa(m.f, h, true, &key);
        op = Signer(m.f, h, key);
    }
};

// SoftHSM2 with a fresh token in a temporary directory.
struct SoftHsmSigner {
    kavra::test::TempDir dir{"kavra-bench-softhsm-"};
    std::unique_ptr<Module> m;
    Op op;
    SoftHsmSigner() {
        const char* path = "/usr/lib/softhsm/libsofthsm2.so";
        const std::string conf = dir.path() + "/softhsm2.conf";
        std::ofstream(conf) << "directories.tokendir = " << dir.path()
                            << "\nobjectstore.backend = file\nlog.level = ERROR\n";
        setenv("SOFTHSM2_CONF", conf.c_str(), 1);
        m = std::make_unique<Module>(path);
        CK_FUNCTION_LIST* f = m->f;
        CK_ULONG n = 0;
        Check(f->C_GetSlotList(CK_FALSE, nullptr, &n), "C_GetSlotList");
        std::vector<CK_SLOT_ID> slots(n);
        Check(f->C_GetSlotList(CK_FALSE, slots.data(), &n), "C_GetSlotList");
        CK_UTF8CHAR so[] = "12345678", user[] = "123456";
        CK_UTF8CHAR label[32];
        std::fill(label, label + 32, ' ');
        Check(f->C_InitToken(slots[0], so, 8, label), "C_InitToken");
        Check(f->C_GetSlotList(CK_TRUE, nullptr, &n), "C_GetSlotList");
        slots.resize(n);
        Check(f->C_GetSlotList(CK_TRUE, slots.data(), &n), "C_GetSlotList");
        CK_SESSION_HANDLE h = 0;
        Check(f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), "C_OpenSession");
        Check(f->C_Login(h, CKU_SO, so, 8), "C_Login SO");
        Check(f->C_InitPIN(h, user, 6), "C_InitPIN");
        Check(f->C_Logout(h), "C_Logout");
        Check(f->C_Login(h, CKU_USER, user, 6), "C_Login");
        CK_OBJECT_HANDLE key = 0;
        GenerateRsa(f, h, false, &key);
        op = Signer(f, h, key);
    }
};

// OpenSSL's RSA-2048 SHA-256 PKCS #1 v1.5 signature in this process, a new digest context
// per signature as an application signing a message would.
struct OpensslSigner {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    std::vector<unsigned char> data = std::vector<unsigned char>(64, 0x5A), sig = std::vector<unsigned char>(512);
    ~OpensslSigner() { EVP_PKEY_free(key); }
    void operator()() {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t len = sig.size();
        const bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                        EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size()) == 1;
        EVP_MD_CTX_free(ctx);
        if (!ok) throw std::runtime_error("OpenSSL signing failed");
    }
};

// Counts of one signer over the rounds.
struct Tally {
    long count = 0;
    double seconds = 0;
    double rate() const { return seconds > 0 ? count / seconds : 0; }
};

// Runs op for about `seconds` and adds what it did to the tally.
void Slice(const Op& op, double seconds, Tally& t) {
    const auto start = Clock::now();
    std::chrono::duration<double> took{};
    do {
        op();
        ++t.count;
        took = Clock::now() - start;
    } while (took.count() < seconds);
    t.seconds += took.count();
}

}  // namespace

int main() {
    try {
        // The signers run in alternating slices, so that each sees the same machine load;
        // the rates are totals over all slices.
        const int rounds = 3;
        const double slice = Seconds() / rounds;
        std::printf("RSA-2048 CKM_SHA256_RSA_PKCS signatures per second, one thread, %.1f s each in %d slices\n",
                    Seconds(), rounds);
        OpensslSigner openssl;
        std::unique_ptr<SoftHsmSigner> softhsm;
        try {
            softhsm = std::make_unique<SoftHsmSigner>();
        } catch (const std::exception& e) {
            std::printf("  SoftHSM2:                           unavailable (%s)\n", e.what());
        }
        ModuleSigner module;
        kavra::bench::ProtocolFloor floor;
        const Op opensslOp = [&] { openssl(); };
        const Op floorOp = [&] { floor(); };
        for (int i = 0; i < 20; ++i) {   // warm up
            opensslOp();
            module.op();
            floorOp();
            if (softhsm) softhsm->op();
        }
        Tally o, s, k, b;
        for (int r = 0; r < rounds; ++r) {
            Slice(opensslOp, slice, o);
            Slice(module.op, slice, k);
            Slice(floorOp, slice, b);
            if (softhsm) Slice(softhsm->op, slice, s);
        }
        std::printf("  OpenSSL in-process:                 %8.1f /s\n", o.rate());
        if (softhsm) std::printf("  SoftHSM2:                           %8.1f /s\n", s.rate());
        std::printf("  libV8P11_ORBA_XJ + virtual key:     %8.1f /s\n", k.rate());
        const double ratio = 100.0 * k.rate() / o.rate();
        std::printf("  module / OpenSSL: %.0f%% (target: at least 75%%)%s\n", ratio, ratio >= 75 ? "" : " BELOW TARGET");
        // What this machine allows any signing service in another process: a bare process
        // that answers the two signing commands of one connection and only signs.
        std::printf("  ceiling here, a bare signing process with the same two exchanges: %.1f /s, %.0f%% of "
                    "OpenSSL; the module reaches %.0f%% of it\n",
                    b.rate(), 100.0 * b.rate() / o.rate(), 100.0 * k.rate() / b.rate());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "p11_sign_bench: %s\n", e.what());
        return 1;
    }
}
