// A pinpad daemon process of the test's own, in the runtime directory of this process
// (the KeySim fixture's), with a chosen installation directory (the stand-in or the real
// dialogs library), plus raw protocol helpers and the helper client program.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kavra/pinpad_types.h"

namespace daemontest {

using Bytes = std::vector<uint8_t>;

// Entries of a directory (".", ".." and hidden ones aside); -1 when it cannot be read.
int CountEntries(const std::string& dir);

// Empty when the tests can show windows; else why not (no DISPLAY, no X server).
std::string DisplayProblem();

class DaemonProcess {
public:
    // Starts the daemon; extraEnv holds "NAME=value" entries; fdLimit > 0 sets its
    // descriptor limit (RLIMIT_NOFILE).
    explicit DaemonProcess(const std::string& installDir, std::vector<std::string> extraEnv = {}, int fdLimit = 0);
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // Waits until the socket answers with a work number. False when the daemon ended.
    bool waitReady(int timeoutMs = 20000);
    pid_t pid() const { return pid_; }
    // Sends a signal and waits for the end; the exit status (128 + signal when killed),
    // or -1000 when it did not end in time.
    int stop(int signal, int timeoutMs = 10000);
    // Waits for the daemon to end by itself.
    std::optional<int> waitExit(int timeoutMs);
    bool running();
    std::string log() const;
    // Open descriptors and threads of the daemon now (/proc/PID/fd, /proc/PID/task).
    int openDescriptors() const;
    int threads() const;

private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    std::string logPath_;
};

// Points LSAN_OPTIONS (of this process, inherited by the daemon and the clients) at the
// suppressions of the X and Qt platform libraries, unless it is set already.
void UseLeakSuppressions();

std::string SocketPath();
std::string LockPath();

// A raw connection to the daemon's socket (no retries), or -1.
int Connect();
// Reads the 4-byte work number; -1000 when none came.
int ReadWork(int fd);
// Ends a connection that only read the work number and waits until the daemon has closed
// its side.
void CloseProbe(int fd);
// On a connection whose work number was read: the request, the descriptor it then
// announces (shareFd > 0) and the signature blocks given. false when a write failed.
bool SendRequest(int fd, tagPinpadDaemonParam request, int shareFd = -1, const Bytes* sigIns = nullptr,
                 const Bytes* sigFont = nullptr);
// The length-prefixed reply; nullopt when it did not come whole.
std::optional<Bytes> ReadReply(int fd);
// A reply of exactly 4 bytes as its result code; nullopt otherwise.
std::optional<uint32_t> ReadResultReply(int fd);
// One whole exchange: connect, work number, request, optional descriptor and signature
// blocks, the length-prefixed reply. nullopt when the connection failed or the reply
// did not come; workOut receives the work number.
std::optional<Bytes> Exchange(tagPinpadDaemonParam request, int shareFd = -1, const Bytes* sigIns = nullptr,
                              const Bytes* sigFont = nullptr, int* workOut = nullptr);
uint32_t ResultOf(const Bytes& reply);  // big-endian u32 of a 4-byte reply, else 0xE011FFFF
// The work number a fresh connection receives.
int CurrentWork();
// Polls until `done` holds or timeoutMs passes; whether it held. The bounds are long: on
// a loaded machine the daemon may take seconds to reach a state.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 20000);
// Polls the work number until it is `want`; the last one read.
int WaitForWork(int want, int timeoutMs = 20000);

tagPinpadDaemonParam Request(uint32_t function, uint32_t padType, uint32_t slot = 1);

// Runs the helper client program with args; its stdout (the last line holds
// "result=0x%08X"). runAsUser: run it under that user with setpriv (empty: this user).
struct ClientRun {
    int exitCode = -1;
    std::string output;
    std::optional<uint32_t> result;
};
ClientRun RunClient(const std::vector<std::string>& args, const std::string& runAsUser = "");
// The same, started in the background; Wait() collects it.
class BackgroundClient {
public:
    explicit BackgroundClient(const std::vector<std::string>& args, const std::string& runAsUser = "");
    ~BackgroundClient();
    ClientRun Wait(int timeoutMs = 120000);
    // Ends the client at once (SIGKILL), as a crash or a killed program would.
    void Kill();

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

}  // namespace daemontest
