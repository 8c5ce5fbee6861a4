// RSA-2048 CKM_SHA256_RSA_PKCS signatures per second, in one run: through the PKCS#11
// module against the virtual key service, through SoftHSM2, and with OpenSSL in-process.
// Prints the three rates and the module's share of OpenSSL's rate (target: at least 75%).
#include <dlfcn.h>
#include <kavra/p11_module.h>
#include <kavra/test/keysim_fixture.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds() {
    const char* env = std::getenv("KAVRA_BENCH_SECONDS");
    return env ? std::atof(env) : 3.0;
}

// Runs op repeatedly for the configured time; returns operations per second.
double Rate(const std::function<void()>& op) {
    op();  // warm up
    const auto limit = std::chrono::duration<double>(Seconds());
    const auto start = Clock::now();
    long count = 0;
    while (Clock::now() - start < limit) {
        op();
        ++count;
    }
    return count / std::chrono::duration<double>(Clock::now() - start).count();
}

void Check(CK_RV rv, const char* what) {
    if (rv != CKR_OK) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "%s failed: 0x%08lX", what, rv);
        throw std::runtime_error(buf);
    }
}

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

double SignRate(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key) {
    std::vector<CK_BYTE> data(64, 0x5A);
    std::vector<CK_BYTE> sig(512);
    return Rate([&] {
        CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
        Check(f->C_SignInit(h, &mech, key), "C_SignInit");
        CK_ULONG len = sig.size();
        Check(f->C_Sign(h, data.data(), data.size(), sig.data(), &len), "C_Sign");
    });
}

double ModuleRate() {
    kavra::test::KeySim sim;
    const CK_SLOT_ID slot = sim.createAndInsert();
    Module m(KAVRA_P11_MODULE_PATH);
    CK_SESSION_HANDLE h = 0;
    Check(m.f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), "C_OpenSession");
    const char* pinEnv = std::getenv("KAVRA_DEFAULT_USER_PIN");
    std::string pin = pinEnv ? pinEnv : "271828";
    Check(m.f->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()), "C_Login");
    CK_OBJECT_HANDLE key = 0;
    GenerateRsa(m.f, h, true, &key);
    return SignRate(m.f, h, key);
}

double SoftHsmRate() {
    const char* path = "/usr/lib/softhsm/libsofthsm2.so";
    kavra::test::TempDir dir("kavra-bench-softhsm-");
    const std::string conf = dir.path() + "/softhsm2.conf";
    std::ofstream(conf) << "directories.tokendir = " << dir.path() << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    Module m(path);
    CK_ULONG n = 0;
    Check(m.f->C_GetSlotList(CK_FALSE, nullptr, &n), "C_GetSlotList");
    std::vector<CK_SLOT_ID> slots(n);
    Check(m.f->C_GetSlotList(CK_FALSE, slots.data(), &n), "C_GetSlotList");
    CK_UTF8CHAR so[] = "12345678", user[] = "123456";
    CK_UTF8CHAR label[32];
    std::fill(label, label + 32, ' ');
    Check(m.f->C_InitToken(slots[0], so, 8, label), "C_InitToken");
    Check(m.f->C_GetSlotList(CK_TRUE, nullptr, &n), "C_GetSlotList");
    slots.resize(n);
    Check(m.f->C_GetSlotList(CK_TRUE, slots.data(), &n), "C_GetSlotList");
    CK_SESSION_HANDLE h = 0;
    Check(m.f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), "C_OpenSession");
    Check(m.f->C_Login(h, CKU_SO, so, 8), "C_Login SO");
    Check(m.f->C_InitPIN(h, user, 6), "C_InitPIN");
    Check(m.f->C_Logout(h), "C_Logout");
    Check(m.f->C_Login(h, CKU_USER, user, 6), "C_Login");
    CK_OBJECT_HANDLE key = 0;
    GenerateRsa(m.f, h, false, &key);
    return SignRate(m.f, h, key);
}

double OpensslRate() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    std::vector<unsigned char> data(64, 0x5A), sig(512);
    const double rate = Rate([&] {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t len = sig.size();
        if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) != 1 ||
            EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size()) != 1) {
            throw std::runtime_error("OpenSSL signing failed");
        }
        EVP_MD_CTX_free(ctx);
    });
    EVP_PKEY_free(key);
    return rate;
}

}  // namespace

int main() {
    try {
        std::printf("RSA-2048 CKM_SHA256_RSA_PKCS signatures per second, one thread, %.1f s each\n", Seconds());
        const double openssl = OpensslRate();
        std::printf("  OpenSSL in-process:                 %8.1f /s\n", openssl);
        double softhsm = 0;
        try {
            softhsm = SoftHsmRate();
            std::printf("  SoftHSM2:                           %8.1f /s\n", softhsm);
        } catch (const std::exception& e) {
            std::printf("  SoftHSM2:                           unavailable (%s)\n", e.what());
        }
        const double module = ModuleRate();
        std::printf("  libV8P11_ORBA_XJ + virtual key:     %8.1f /s\n", module);
        std::printf("  module / OpenSSL: %.0f%% (target: at least 75%%)\n", 100.0 * module / openssl);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "p11_sign_bench: %s\n", e.what());
        return 1;
    }
}
