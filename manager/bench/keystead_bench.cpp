// Time from start to the key manager's model listing two keys with their certificates:
// token context, key list, configuration records and container discovery of both keys,
// as the window runs them at start. Measured against a virtual key service whose keys
// answer at once, then with every device command delayed by 5 ms, next to the number of
// device commands the start took (counted by the service: a rule that only counts).
//
// Each key holds an RSA and an SM2 container with certificates, enrolled through the
// PKCS#11 module in a child process, so this process starts cold as the program does.
#include <sys/wait.h>
#include <unistd.h>

#include <kavra/p11_token.h>
#include <kavra/test/keysim_fixture.h>
#include <kavra/test/rsa_public.h>
#include <kavra/test/sm2_check.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "p11inter.h"
#include "test_certs.h"
#include "tokenmanager.h"

namespace {

constexpr long kCountFrom = 1000000000;

std::vector<uint8_t> Attribute(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t) {
    std::vector<uint8_t> v(1024);
    CK_ATTRIBUTE a{t, v.data(), v.size()};
    if (f->C_GetAttributeValue(h, o, &a, 1) != CKR_OK) return {};
    v.resize(a.ulValueLen);
    return v;
}

// Child process: one RSA and one SM2 container with certificates on the key.
bool Enrol(uint32_t slot, const char* pin) {
    CP11Inter loader;
    if (loader.Init(TokenManager::modulePath().c_str()) != 0) return false;
    CK_FUNCTION_LIST* f = loader.functionList();
    CK_SESSION_HANDLE h = 0;
    if (f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK) return false;
    if (f->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin)), 6) != CKR_OK) return false;
    auto ca = keystead::test::NewRsaKey(1024);
    auto sm2Ca = keystead::test::NewSm2Key();
    for (bool sm2 : {false, true}) {
        const std::string name = sm2 ? "sm2-container" : "rsa-container";
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_BYTE spec = 2;
        CK_ULONG bits = 1024;
        CK_BYTE e[] = {1, 0, 1};
        auto* n = reinterpret_cast<CK_BYTE*>(const_cast<char*>(name.data()));
        std::vector<CK_ATTRIBUTE> pubT = {{CKA_TOKEN, &yes, 1}, {CKA_CONTAINER_NAME, n, name.size()},
                                          {CKA_KEY_SPEC, &spec, 1}};
        if (!sm2) {
            pubT.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
            pubT.push_back({CKA_PUBLIC_EXPONENT, e, sizeof e});
        }
        CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
        CK_MECHANISM mech{sm2 ? CKM_SM2_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        if (f->C_GenerateKeyPair(h, &mech, pubT.data(), pubT.size(), privT, 2, &pub, &priv) != CKR_OK) return false;
        keystead::test::PkeyPtr subject;
        if (sm2) {
            subject.reset(kavra::test::Sm2Public(Attribute(f, h, pub, CKA_EC_POINT)).release());
        } else {
            subject.reset(kavra::test::NewRsaPublicKey(Attribute(f, h, pub, CKA_MODULUS),
                                                       Attribute(f, h, pub, CKA_PUBLIC_EXPONENT)));
        }
        if (!subject) return false;
        auto der = keystead::test::MakeCertificate(subject.get(), sm2 ? sm2Ca.get() : ca.get(), {});
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        CK_ATTRIBUTE certT[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                                {CKA_TOKEN, &yes, 1},          {CKA_PRIVATE, &no, 1},
                                {CKA_VALUE, der.data(), der.size()}, {CKA_KEY_SPEC, &spec, 1},
                                {CKA_CONTAINER_NAME, n, name.size()}};
        CK_OBJECT_HANDLE cert = 0;
        if (f->C_CreateObject(h, certT, 7, &cert) != CKR_OK) return false;
    }
    f->C_Logout(h);
    f->C_CloseSession(h);
    return true;
}

// Remaining count of the counting rule of the slot.
long Remaining(kavra::test::KeySim& sim, uint32_t slot) {
    const std::string list = sim.cli({"fault", std::to_string(slot), "list"});
    const std::string key = "--after ";
    // The counting rule is the one with the largest "--after".
    long best = 0;
    for (size_t pos = list.find(key); pos != std::string::npos; pos = list.find(key, pos + 1))
        best = std::max(best, std::atol(list.c_str() + pos + key.size()));
    return best;
}

struct Run {
    double ms = 0;
    long commands = 0;
    bool ok = false;
};

// One start as the window makes it: context, key list with the configuration records,
// containers and certificates of both keys. The object cache starts empty, so what the
// keys hold is read from them as at a real start.
Run Start(kavra::test::KeySim& sim, const std::vector<uint32_t>& keySlots, int delayMs) {
    P11_TOKEN_CleanCache(0, 3);
    for (uint32_t s : keySlots) {
        sim.cli({"fault", std::to_string(s), "clear"});
        sim.fault(s, {"delay", "0", "--after", std::to_string(kCountFrom), "--times", "1"});
        if (delayMs) sim.fault(s, {"delay", std::to_string(delayMs), "--times", "0"});
    }
    Run run;
    QElapsedTimer timer;
    timer.start();
    {
        TokenManager tm(nullptr);
        tm.initTokenContext();
        tm.refreshTokenList();
        const QList<QString> combos = tm.getTokenComboInfos();
        int certificates = 0;
        for (const QString& combo : combos) {
            tm.getCertificateList(combo);
            certificates += tm.getExistCertCount(combo);
        }
        run.ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        run.ok = combos.size() == 2 && certificates == 4;
    }
    for (uint32_t s : keySlots) run.commands += kCountFrom - Remaining(sim, s);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("KAVRA_INSTALL_DIR", KEYSTEAD_BENCH_LIB_DIR, 1);
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    kavra::test::KeySim sim;
    const char* pin = "135790";
    std::vector<uint32_t> keySlots;
    for (int i = 0; i < 2; ++i) {
        kavra::test::KeyOptions o;
        o.userPin = pin;
        o.label = "Bench " + std::to_string(i + 1);
        keySlots.push_back(sim.createAndInsert(o));
    }
    for (uint32_t s : keySlots) {
        const pid_t child = fork();
        if (child == 0) _exit(Enrol(s, pin) ? 0 : 1);
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "enrolment on slot %u failed\n", s);
            return 1;
        }
    }

    QCoreApplication app(argc, argv);
    std::printf("keystead start: two keys, each with an RSA and an SM2 certificate\n");
    std::printf("%-22s %10s %10s %10s\n", "device delay", "first ms", "median ms", "commands");
    for (int delay : {0, 5}) {
        std::vector<Run> runs;
        for (int i = 0; i < repeats + 1; ++i) {
            const Run r = Start(sim, keySlots, delay);
            if (!r.ok) {
                std::fprintf(stderr, "the model did not list two keys with four certificates\n");
                return 1;
            }
            runs.push_back(r);
        }
        // The first start also loads and initialises the module; the others find it loaded.
        std::vector<double> later;
        for (size_t i = 1; i < runs.size(); ++i) later.push_back(runs[i].ms);
        std::sort(later.begin(), later.end());
        std::printf("%-22s %10.1f %10.1f %10ld\n", delay ? "5 ms per command" : "none", runs[0].ms,
                    later[later.size() / 2], runs.back().commands);
    }
    for (uint32_t s : keySlots) sim.cli({"fault", std::to_string(s), "clear"});
    return 0;
}
