// Key commands per operation, and the wall time of each with every key command delayed by
// 10 ms (as a real USB key answers): PKCS#11 calls in a fresh process, then the standard
// clients (pkcs11-tool, p11tool) each in a new process. The key holds one RSA-2048 key
// pair with its certificate, enrolled with kavra-enrol. Counts come from the virtual key
// service's own count ("commands" of its status), so they are exact and deterministic.
//
// Options: KAVRA_BENCH_DELAY_MS (default 10), KAVRA_BENCH_TRACE (see main),
// KAVRA_BENCH_MODULE (see ModulePath). Clients that are not installed are left out.
#include <dlfcn.h>
#include <kavra/p11_module.h>
#include <kavra/test/keysim_fixture.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_check.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const char* kPin = "135790";

struct Row {
    std::string what;
    std::string target;
    long commands = -1;
    double ms = 0;
};

using kavra::bench::Check;

// Measures one step: the key's command count before and after, and the time between.
class Meter {
public:
    Meter(const kavra::test::KeySim& sim, uint32_t slot) : sim_(sim), slot_(slot) {}
    Row measure(const std::string& what, const std::string& target, const std::function<void()>& step) const {
        Row r{what, target};
        const uint64_t before = sim_.commands(slot_);
        const auto t0 = Clock::now();
        step();
        r.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        r.commands = static_cast<long>(sim_.commands(slot_) - before);
        return r;
    }

private:
    const kavra::test::KeySim& sim_;
    uint32_t slot_;
};

std::vector<CK_OBJECT_HANDLE> FindAll(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE h) {
    Check(f->C_FindObjectsInit(h, nullptr, 0), "C_FindObjectsInit");
    std::vector<CK_OBJECT_HANDLE> all;
    CK_OBJECT_HANDLE found[16];
    CK_ULONG n = 0;
    do {
        Check(f->C_FindObjects(h, found, 16, &n), "C_FindObjects");
        all.insert(all.end(), found, found + n);
    } while (n == 16);
    Check(f->C_FindObjectsFinal(h), "C_FindObjectsFinal");
    return all;
}

CK_OBJECT_HANDLE FindPrivateKey(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE h) {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
    Check(f->C_FindObjectsInit(h, &t, 1), "C_FindObjectsInit");
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG n = 0;
    Check(f->C_FindObjects(h, &key, 1, &n), "C_FindObjects");
    Check(f->C_FindObjectsFinal(h), "C_FindObjectsFinal");
    if (n != 1) throw std::runtime_error("no private key");
    return key;
}

void Sign(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key) {
    CK_BYTE data[64] = {0x5A};
    CK_BYTE sig[512];
    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
    Check(f->C_SignInit(h, &mech, key), "C_SignInit");
    CK_ULONG len = sizeof sig;
    Check(f->C_Sign(h, data, sizeof data, sig, &len), "C_Sign");
}

// KAVRA_BENCH_MODULE names another build of the module (to compare), else this build's.
std::string ModulePath() {
    const char* other = std::getenv("KAVRA_BENCH_MODULE");
    return other ? other : KAVRA_P11_MODULE_PATH;
}

// The module's rows, in this (fresh) process.
std::vector<Row> ModuleRows(const kavra::test::KeySim& sim, uint32_t slot) {
    const Meter m(sim, slot);
    std::vector<Row> rows;
    void* lib = dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    CK_FUNCTION_LIST* f = nullptr;
    Check(reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"))(&f), "C_GetFunctionList");
    CK_SESSION_HANDLE h = 0;
    CK_TOKEN_INFO info;
    rows.push_back(m.measure("C_Initialize, C_GetSlotList, C_OpenSession", "", [&] {
        Check(f->C_Initialize(nullptr), "C_Initialize");
        CK_SLOT_ID slots[8];
        CK_ULONG n = 8;
        Check(f->C_GetSlotList(CK_TRUE, slots, &n), "C_GetSlotList");
        Check(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), "C_OpenSession");
    }));
    rows.push_back(m.measure("C_GetTokenInfo, first", "", [&] { Check(f->C_GetTokenInfo(slot, &info), "C_GetTokenInfo"); }));
    rows.push_back(m.measure("C_GetTokenInfo, repeated (nothing changed)", "<= 1",
                             [&] { Check(f->C_GetTokenInfo(slot, &info), "C_GetTokenInfo"); }));
    rows.push_back(m.measure("find all objects, first (public)", "", [&] { FindAll(f, h); }));
    rows.push_back(m.measure("find all objects again, nothing changed", "<= 1", [&] { FindAll(f, h); }));
    rows.push_back(m.measure("C_Login (user)", "<= 5", [&] {
        Check(f->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin)), 6), "C_Login");
    }));
    rows.push_back(m.measure("first find all objects after login", "<= 2", [&] { FindAll(f, h); }));
    rows.push_back(m.measure("find all objects again after login", "<= 1", [&] { FindAll(f, h); }));
    CK_OBJECT_HANDLE key = FindPrivateKey(f, h);
    rows.push_back(m.measure("first C_Sign after login (RSA-2048, SHA-256)", "<= 3", [&] { Sign(f, h, key); }));
    rows.push_back(m.measure("further C_Sign", "<= 2", [&] { Sign(f, h, key); }));
    rows.push_back(m.measure("C_GetTokenInfo after login", "<= 1",
                             [&] { Check(f->C_GetTokenInfo(slot, &info), "C_GetTokenInfo"); }));
    f->C_Logout(h);
    f->C_Finalize(nullptr);
    dlclose(lib);
    return rows;
}

bool Installed(const char* program) {
    const std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// A client in a new process; its output goes to a file in the runtime directory.
Row Client(const Meter& m, const kavra::test::KeySim& sim, const std::string& what, const std::string& target,
           const std::string& command) {
    const std::string out = sim.runtimeDir() + "/client.out";
    std::string env;
#ifdef KAVRA_BENCH_PRELOAD
    // The module is built with sanitizers: their runtimes come first in the client.
    env = "env LD_PRELOAD='" KAVRA_BENCH_PRELOAD "' ASAN_OPTIONS=detect_leaks=0 ";
#endif
    int status = 0;
    Row r = m.measure(what, target, [&] { status = std::system((env + command + " >" + out + " 2>&1").c_str()); });
    if (status != 0) {
        std::fprintf(stderr, "%s failed; its output is in %s\n", command.c_str(), out.c_str());
        r.commands = -1;
    }
    return r;
}

void Print(const std::vector<Row>& rows, int delayMs) {
    std::printf("| operation | key commands | target | ms at %d ms per command |\n|---|---|---|---|\n", delayMs);
    for (const Row& r : rows) {
        if (r.commands < 0)
            std::printf("| %s | failed | %s | |\n", r.what.c_str(), r.target.c_str());
        else
            std::printf("| %s | %ld | %s | %.0f |\n", r.what.c_str(), r.commands, r.target.c_str(), r.ms);
    }
}

}  // namespace

int main() {
    const char* delayEnv = std::getenv("KAVRA_BENCH_DELAY_MS");
    const int delayMs = delayEnv ? std::atoi(delayEnv) : 10;
    setenv("KAVRA_PROTECTED_AUTH_PATH", "0", 1);
    setenv("KAVRA_PIN", kPin, 1);
    kavra::test::KeySim sim;
    kavra::test::KeyOptions o;
    o.userPin = kPin;
    o.label = "Bench";
    const std::string keyFile = sim.createKey(o);
    uint32_t slot = sim.insert(keyFile);
    const std::string module = ModulePath();
    const std::string dir = sim.runtimeDir();
    const std::string enrol = std::string(KAVRA_ENROL_PATH) + " --module " + module +
                              " enrol --label bench --id 01 --cn 'Bench User' --bits 2048 --ca-dir " + dir +
                              "/ca --out " + dir + "/user.pem >" + dir + "/enrol.out 2>&1";
#ifdef KAVRA_BENCH_PRELOAD
    const std::string pre = "env LD_PRELOAD='" KAVRA_BENCH_PRELOAD "' ASAN_OPTIONS=detect_leaks=0 ";
#else
    const std::string pre;
#endif
    if (std::system((pre + enrol).c_str()) != 0) {
        std::fprintf(stderr, "enrolment failed: see %s/enrol.out\n", dir.c_str());
        return 1;
    }
    // Plugged in again, as the user does: no login left over from the enrolment.
    sim.remove(slot);
    slot = sim.insert(keyFile);
    if (delayMs > 0) sim.fault(slot, {"delay", std::to_string(delayMs), "--times", "0"});

    // A fresh process for the module's rows, as an application starts.
    std::vector<Row> rows;
    {
        int fds[2];
        if (pipe(fds) != 0) return 1;
        const pid_t child = fork();
        if (child == 0) {
            ::close(fds[0]);
            int rc = 0;
            try {
                for (const Row& r : ModuleRows(sim, slot)) {
                    const std::string line = r.what + "\t" + r.target + "\t" + std::to_string(r.commands) + "\t" +
                                             std::to_string(r.ms) + "\n";
                    if (::write(fds[1], line.data(), line.size()) < 0) rc = 1;
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "module rows: %s\n", e.what());
                rc = 1;
            }
            _exit(rc);
        }
        ::close(fds[1]);
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
        ::close(fds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
        for (size_t pos = 0; pos < text.size();) {
            const size_t end = text.find('\n', pos);
            const std::string line = text.substr(pos, end - pos);
            pos = end + 1;
            const size_t a = line.find('\t'), b = line.find('\t', a + 1), c = line.find('\t', b + 1);
            rows.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), std::stol(line.substr(b + 1, c - b - 1)),
                            std::stod(line.substr(c + 1))});
        }
    }

    const Meter m(sim, slot);
    if (Installed("pkcs11-tool")) {
        const std::string p11 = "pkcs11-tool --module " + module;
        rows.push_back(Client(m, sim, "`pkcs11-tool -L` in a new process", "<= 4", p11 + " -L"));
        const std::string sign = p11 + " --login --pin " + kPin +
                                 " --sign --mechanism SHA256-RSA-PKCS --id 01 --input-file " + dir +
                                 "/enrol.out --output-file " + dir + "/sig";
        rows.push_back(Client(m, sim, "`pkcs11-tool --login --sign` in a new process", "<= 20", sign));
        // The same on a key no process of this user has used before: without the key's
        // public record (file A310 and the transport key), which the rows above found.
        if (std::system(("rm -f " + dir + "/.kavra-key-*.pub").c_str()) != 0) return 1;
        rows.push_back(Client(m, sim, "`pkcs11-tool --login --sign`, key not used before by this user", "", sign));
    }
    if (Installed("p11tool")) {
        rows.push_back(
            Client(m, sim, "`p11tool --batch --list-all`", "<= 40", "p11tool --provider " + module + " --batch --list-all"));
    }
    Print(rows, delayMs);
    // KAVRA_BENCH_TRACE=FILE keeps the run's trace log (with KAVRA_TRACE_LEVEL=3: every command).
    if (const char* keep = std::getenv("KAVRA_BENCH_TRACE"))
        if (std::system(("cp " + dir + "/Kavra_ORBA_XJ.log '" + keep + "'").c_str()) != 0) return 1;
    sim.cli({"fault", std::to_string(slot), "clear"});
    return 0;
}
