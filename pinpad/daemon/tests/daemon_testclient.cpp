// Helper client of the daemon tests: one token-library or pinpad call per run, in a
// process of its own (also under another user). Prints "result=0x%08X" last.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kavra/pinpad_client.h"
#include "kavra/token_api.h"

namespace {

// Parses with base 0, so "0x100001" is read as hex and "12" as decimal; text that does not parse
// gives 0, and values wider than 32 bits are cut by the cast.
uint32_t Num(const char* s) { return static_cast<uint32_t>(std::strtoul(s, nullptr, 0)); }

// A missing or unreadable file gives an empty vector, and Sign then signs zero bytes.
std::vector<uint8_t> ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint32_t Sign(uint32_t slot, uint32_t key, const char* dataFile, const char* sigFile) {
    const auto data = ReadFile(dataFile);
    std::vector<uint8_t> sig(512);
    // len goes in as the 512-byte capacity; after the call, only the first len bytes are written
    // out.
    uint32_t len = static_cast<uint32_t>(sig.size());
    const uint32_t r = KavraT_RsaSign(slot, key, KAVRA_SIGN_SHA256, data.data(), static_cast<uint32_t>(data.size()),
                                      sig.data(), &len);
    // The signature file is written only when the call returns 0, so a failed signature leaves no
    // new file.
    if (r == 0) {
        std::ofstream out(sigFile, std::ios::binary);
        out.write(reinterpret_cast<const char*>(sig.data()), len);
    }
    return r;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: pinpad_daemon_testclient request FUNC PADTYPE SLOT | choose-file | loginex SLOT |\n"
                 "       loginex-sign SLOT KEY DATA SIG | sign SLOT KEY DATA SIG | param411 SLOT | cached-login SLOT\n");
    // Exit status 2 marks bad arguments; every call that runs exits 0, whatever its result.
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string verb = argv[1];
    uint32_t r = 0;
    if (verb == "request" && argc == 5) {
        tagPinpadDaemonParam req;
        // argv[3] fills both nUseType and nPadType, while user type 2 and both PIN length limits
        // of 6 stay fixed.
        req.padParam.nUseType = Num(argv[3]);
        req.padParam.nSlotID = Num(argv[4]);
        req.padParam.nUserType = 2;
        req.padParam.nPinLenLimit1 = req.padParam.nPinLenLimit2 = 6;
        req.nFunctionType = Num(argv[2]);
        req.nPadType = Num(argv[3]);
        r = sendToAndRecvFromPinpadDaemon(-1, reinterpret_cast<unsigned char*>(&req), sizeof req);
    } else if (verb == "choose-file" && argc == 2) {
        tagPinpadDaemonParam req;
        req.nFunctionType = FUNC_CHOOSE_FILE;
        // The chosen path lands in this zeroed buffer but is never printed; only the result is
        // reported.
        char path[1024] = {};
        r = static_cast<uint32_t>(
            sendToAndRecvFromPinpadDaemonForChooseFile(reinterpret_cast<unsigned char*>(&req), sizeof req, path));
    } else if (verb == "loginex" && argc == 3) {
        r = KavraT_LoginEx(Num(argv[2]));
    } else if (verb == "loginex-sign" && argc == 6) {
        r = KavraT_LoginEx(Num(argv[2]));
        // Printing the login result first lets a caller tell a failed login from a failed
        // signature.
        std::printf("loginex=0x%08X\n", r);
        if (r == 0) r = Sign(Num(argv[2]), Num(argv[3]), argv[4], argv[5]);
    } else if (verb == "sign" && argc == 6) {
        r = Sign(Num(argv[2]), Num(argv[3]), argv[4], argv[5]);
    } else if (verb == "param411" && argc == 3) {
        uint32_t unused = 0;
        r = KavraT_ManTokenParam(Num(argv[2]), KAVRA_PARAM_CHANGE_DEFAULT, &unused);
    } else if (verb == "cached-login" && argc == 3) {
        // Passes no PIN (null, length 0).
        r = KavraT_Login(Num(argv[2]), KAVRA_USER_TYPE_USER, nullptr, 0);
    } else {
        return Usage();
    }
    // Flushed so the "result=" line is the last output even when stdout is a pipe.
    std::printf("result=0x%08X\n", r);
    std::fflush(stdout);
    return 0;
}
