// Test support for the PKCS#11 module: loads the built library with dlopen, and a fixture
// with a virtual key service, an initialised module and helpers for sessions and keys.
#pragma once

#include <dlfcn.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <kavra/p11_module.h>
#include <kavra/test/keysim_fixture.h>
#include <kavra/test/rsa_public.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavra::p11test {

inline const char* ModulePath() { return KAVRA_P11_MODULE_PATH; }

// The module loaded by path; the library stays mapped for the process's lifetime.
class LoadedModule {
public:
    LoadedModule() {
        handle_ = dlopen(ModulePath(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) throw std::runtime_error(std::string("dlopen: ") + dlerror());
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
        if (!getList || getList(&list_) != CKR_OK) throw std::runtime_error("C_GetFunctionList");
    }
    ~LoadedModule() { dlclose(handle_); }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    CK_FUNCTION_LIST* operator->() const { return list_; }
    CK_FUNCTION_LIST* list() const { return list_; }
    const CK_FUNCTION_LIST_KAVRA* vendor() const { return reinterpret_cast<const CK_FUNCTION_LIST_KAVRA*>(list_); }
    void* symbol(const char* name) const { return dlsym(handle_, name); }

private:
    void* handle_ = nullptr;
    CK_FUNCTION_LIST* list_ = nullptr;
};

// Sets an environment variable of this process for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (saved_) setenv(name_, saved_->c_str(), 1);
        else unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// Test data: n bytes of a fixed pattern, starting at position offset of the stream.
inline std::vector<uint8_t> Pattern(size_t n, size_t offset = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((offset + i) * 7 + 3);
    return v;
}

#ifdef KAVRA_P11_PEER_PATH
// Runs the second application (p11_peer) on the slot; true when it did what it was told.
inline bool Peer(CK_SLOT_ID slot, const std::string& action, const std::string& pin) {
    const std::string command = std::string("'") + KAVRA_P11_PEER_PATH + "' '" + ModulePath() + "' " +
                                std::to_string(slot) + " " + action + " " + pin;
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

#ifdef KAVRA_P11_STORE_PEER_PATH
// Runs the second application that stores objects (p11_store_peer) on the slot; true when
// it did what it was told.
inline bool StorePeer(CK_SLOT_ID slot, const std::string& pin, const std::string& action) {
    // Leak checks of the helper are not this test's business (and need ptrace).
    const std::string command = std::string("ASAN_OPTIONS=detect_leaks=0 '") + KAVRA_P11_STORE_PEER_PATH + "' '" +
                                ModulePath() + "' " + std::to_string(slot) + " " + pin + " " + action;
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

// Whether signature is an RSA PKCS#1 v1.5 signature by the key of that modulus and exponent
// 65537 (as the module generates), checked with OpenSSL outside the module; with md over
// the digest of data, without it over data itself.
inline bool RsaVerifies(const std::vector<uint8_t>& modulus, const EVP_MD* md, const std::vector<uint8_t>& data,
                        const std::vector<uint8_t>& signature) {
    return kavra::test::RsaSignatureVerifies(modulus, {1, 0, 1}, md, data, signature);
}

inline const std::string& DefaultPin() {
    static const std::string pin = "271828";
    return pin;
}

inline CK_UTF8CHAR* PinPtr(const std::string& pin) {
    return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data()));
}

// A virtual key service and the module, not yet initialised.
class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim_ = std::make_unique<kavra::test::KeySim>();
        module_ = std::make_unique<LoadedModule>();
    }
    void TearDown() override {
        if (initialised_) (*module_)->C_Finalize(nullptr);
        module_.reset();
        sim_.reset();
    }

    CK_FUNCTION_LIST* f() { return module_->list(); }
    void initialise() {
        ASSERT_EQ(CKR_OK, f()->C_Initialize(nullptr));
        initialised_ = true;
    }
    CK_SESSION_HANDLE open(CK_SLOT_ID slot, CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(CKR_OK, f()->C_OpenSession(slot, flags, nullptr, nullptr, &h));
        return h;
    }
    CK_RV login(CK_SESSION_HANDLE h, const std::string& pin = DefaultPin()) {
        return f()->C_Login(h, CKU_USER, PinPtr(pin), pin.size());
    }
    CK_STATE state(CK_SESSION_HANDLE h) {
        CK_SESSION_INFO info{};
        EXPECT_EQ(CKR_OK, f()->C_GetSessionInfo(h, &info));
        return info.state;
    }
    // Inserts a new virtual key and returns its slot.
    CK_SLOT_ID insertKey(const kavra::test::KeyOptions& options = {}) { return sim_->createAndInsert(options); }

    std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE h, std::vector<CK_ATTRIBUTE> templ) {
        std::vector<CK_OBJECT_HANDLE> out;
        EXPECT_EQ(CKR_OK, f()->C_FindObjectsInit(h, templ.data(), templ.size()));
        CK_OBJECT_HANDLE buf[16];
        CK_ULONG n = 0;
        do {
            EXPECT_EQ(CKR_OK, f()->C_FindObjects(h, buf, 16, &n));
            out.insert(out.end(), buf, buf + n);
        } while (n == 16);
        EXPECT_EQ(CKR_OK, f()->C_FindObjectsFinal(h));
        return out;
    }

    // Generates an RSA key pair on the key (the session must be logged in).
    void generateRsa(CK_SESSION_HANDLE h, CK_ULONG bits, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv,
                     const std::string& id = "\x01") {
        CK_MECHANISM mech{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL yes = CK_TRUE;
        CK_BYTE e[] = {1, 0, 1};
        CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                               {CKA_PUBLIC_EXPONENT, e, sizeof e},
                               {CKA_TOKEN, &yes, 1},
                               {CKA_ID, const_cast<char*>(id.data()), id.size()}};
        CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &yes, 1},
                                {CKA_PRIVATE, &yes, 1},
                                {CKA_ID, const_cast<char*>(id.data()), id.size()}};
        ASSERT_EQ(CKR_OK, f()->C_GenerateKeyPair(h, &mech, pubT, 4, privT, 3, pub, priv));
    }
    // Generates an SM2 key pair on the key (the session must be logged in).
    void generateSm2(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv) {
        CK_MECHANISM gen{CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL yes = CK_TRUE;
        CK_BYTE id[] = {0x07};
        CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &yes, 1}, {CKA_ID, id, 1}};
        CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_ID, id, 1}};
        ASSERT_EQ(CKR_OK, f()->C_GenerateKeyPair(h, &gen, pubT, 2, privT, 3, pub, priv));
    }

    std::unique_ptr<kavra::test::KeySim> sim_;
    std::unique_ptr<LoadedModule> module_;
    bool initialised_ = false;
};

// Tests on one new virtual key with a session open on it (slot_, h_).
class KeyTest : public ModuleTest {
protected:
    // Initialises the module, inserts the key and opens the session (not logged in).
    void openNewKey(const kavra::test::KeyOptions& options = {}) {
        initialise();
        slot_ = insertKey(options);
        h_ = open(slot_);
    }
    // Private keys the session sees.
    size_t privateKeys() {
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        return find(h_, {{CKA_CLASS, &cls, sizeof cls}}).size();
    }
    // The user PIN tries the key has left; -1 when its state does not say.
    long userPinTries() {
        const std::string json = sim_->status(static_cast<uint32_t>(slot_));
        const std::string key = "\"userPinTries\":";
        const size_t at = json.find(key);
        return at == std::string::npos ? -1 : std::stol(json.substr(at + key.size()));
    }

    CK_SLOT_ID slot_ = 0;
    CK_SESSION_HANDLE h_ = 0;
};

}  // namespace kavra::p11test
