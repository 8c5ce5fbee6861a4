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
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>
#include <tuple>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavra/test/keysim_fixture.h"
#include "protocol_floor.h"
#include "kavra/secrets.h"
#include "kavra/test/raw_key_ops.h"

namespace {

using namespace kavra::test;
using Clock = std::chrono::steady_clock;

using Ctx = PkeyCtx;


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
    if (VerifyPin(k, kavra::secrets::DefaultUserPin()) != 0x9000) throw std::runtime_error("user PIN refused");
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

// One signature the way the token library makes it: a connection of its own that carries
// the two signing commands (the key's PIN is verified already).
Op ConnectionSigner(const std::string& path) {
    Bytes digest(32);
    RAND_bytes(digest.data(), 32);
    Bytes set = Hex("E0 22 41 B6 23 01 02 00");
    set.insert(set.end(), digest.begin(), digest.end());
    return [path, set] {
        Raw k(path);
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

// CPU seconds used so far by process `pid` (user + system), from /proc.
double ProcessCpu(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return 0;
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // Fields after the command name in parentheses; utime and stime are the 14th and 15th.
    const char* p = std::strrchr(buf, ')');
    if (!p) return 0;
    unsigned long utime = 0, stime = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double ThreadCpu() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Rates {
    double key = 0, openssl = 0;          // per second of wall time
    double keyCpuUs = 0, opensslCpuUs = 0; // CPU microseconds per signature
};

// Runs the key and OpenSSL in alternating slices of about a second each, so that both see
// the same machine load (long slices: a process that slept gets no scheduling bonus worth
// counting). Also counts the CPU time each signature costs: for the key the service
// process's and this thread's, for OpenSSL this thread's.
Rates Interleaved(const Op& key, const Op& openssl, pid_t service) {
    for (int i = 0; i < 10; ++i) {
        key();
        openssl();
    }
    Rates r;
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
    double cpuKey = 0, cpuOpenssl = 0;
    for (int round = 0; round < 3; ++round) {
        double s0 = ProcessCpu(service), c0 = ThreadCpu();
        slice(key, ta, na);
        double s1 = ProcessCpu(service), c1 = ThreadCpu();
        slice(openssl, tb, nb);
        double c2 = ThreadCpu();
        cpuKey += (s1 - s0) + (c1 - c0);
        cpuOpenssl += c2 - c1;
    }
    r.key = static_cast<double>(na) / ta.count();
    r.openssl = static_cast<double>(nb) / tb.count();
    r.keyCpuUs = 1e6 * cpuKey / static_cast<double>(na);
    r.opensslCpuUs = 1e6 * cpuOpenssl / static_cast<double>(nb);
    return r;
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

        Rates r;
        try {
            Raw k(sim.runtimeDir() + "/.CRV_ORBA_XJ_" + std::to_string(slot) + ".sock");
            Op key = KeySigner(k);
            OpenSslSigner openssl;
            r = Interleaved(key, [&openssl] { openssl(); }, sim.pid());
        } catch (const std::exception& e) {
            std::printf("(b) signatures through the key failed: %s\n", e.what());
            return 1;
        }
        double ratio = 100.0 * r.key / r.openssl;
        std::printf("(b) RSA-2048 SHA-256 signatures: %.1f/s through the key over the socket, %.1f/s OpenSSL in "
                    "process: %.1f%% (target >= 85%%) %s\n",
                    r.key, r.openssl, ratio, ratio >= 85 ? "ok" : "BELOW TARGET");
        std::printf("    CPU per signature: %.0f us through the key (service and client), %.0f us OpenSSL: "
                    "%.1f%% of OpenSSL's rate by CPU time\n",
                    r.keyCpuUs, r.opensslCpuUs, 100.0 * r.opensslCpuUs / r.keyCpuUs);
        try {
            OpenSslSigner openssl;
            const Rates c = Interleaved(ConnectionSigner(sim.runtimeDir() + "/.CRV_ORBA_XJ_" + std::to_string(slot) +
                                                         ".sock"),
                                        [&openssl] { openssl(); }, sim.pid());
            std::printf("    with a connection per signature, as the token library signs: %.1f/s, %.1f%% of "
                        "OpenSSL's %.1f/s\n",
                        c.key, 100.0 * c.key / c.openssl, c.openssl);
        } catch (const std::exception& e) {
            std::printf("    signatures with a connection each failed: %s\n", e.what());
            return 1;
        }
        {
            OpenSslSigner openssl;
            kavra::bench::ProtocolFloor floor;
            const Rates f = Interleaved([&floor] { floor(); }, [&openssl] { openssl(); }, floor.pid());
            std::printf("    ceiling on this machine (a bare process that only signs, same two exchanges): %.1f/s, "
                        "%.1f%% of OpenSSL's %.1f/s; the key reaches %.0f%% of it\n",
                        f.key, 100.0 * f.key / f.openssl, f.openssl, 100.0 * ratio / (100.0 * f.key / f.openssl));
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "keysim_bench: %s\n", e.what());
        return 1;
    }
}
