// Test support: a virtual key service of its own for each test.
//
// KeySim makes a fresh temporary runtime directory, points KAVRA_RUNTIME_DIR of this
// process at it, starts `kavra-keysim serve --foreground --runtime-dir DIR` there and
// waits until its control endpoint answers. The destructor stops the service and
// removes the directory, so tests run in parallel and never touch a user's files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kavra::test {

// Path of the kavra-keysim program: $KAVRA_BUILD_BIN/kavra-keysim, else next to the
// running test binary.
std::string KeySimBinary();

// A temporary directory removed (recursively) at destruction.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "kavra-test-");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct KeyOptions {
    std::string model = "Q733";   // Q731..Q734, or Q735 for the small object-store layout
    std::string serial;           // empty: the service picks one
    std::string label;
    std::string userPin;          // empty: the factory default
    std::string adminPin;         // empty: the configured default
    bool digestMode = false;
    std::string confirm = "none"; // none|sign|pin|all
    std::string autoPress = "none";  // ok|cancel|none
    int autoDelayMs = 0;
    long publicMemory = -1;       // -1: the service's default
    long privateMemory = -1;
};

class KeySim {
public:
    // Starts a service in a new runtime directory; throws std::runtime_error on failure.
    KeySim();
    // The same, with extra `serve` options (e.g. {"--idle-timeout-ms", "300"}).
    explicit KeySim(std::vector<std::string> serveArgs);
    ~KeySim();
    KeySim(const KeySim&) = delete;
    KeySim& operator=(const KeySim&) = delete;

    const std::string& runtimeDir() const;
    std::string stateDir() const;
    pid_t pid() const;

    // Runs `kavra-keysim --runtime-dir DIR args...`; returns stdout. Throws when the exit
    // status is not 0 unless exitCode is given, which then receives it.
    std::string cli(const std::vector<std::string>& args, int* exitCode = nullptr) const;

    // Creates a key file in the state directory (name: "key<N>.db" when empty).
    std::string createKey(const KeyOptions& options = {}, const std::string& name = "");
    uint32_t insert(const std::string& file);                 // returns the slot
    uint32_t createAndInsert(const KeyOptions& options = {}); // both of the above
    void remove(uint32_t slot);
    void press(uint32_t slot, bool ok);
    void setAuto(uint32_t slot, const std::string& policy, int delayMs = 0);
    std::string status(uint32_t slot) const;                  // JSON text
    // Requests the key in `slot` received since its insertion (status "commands").
    uint64_t commands(uint32_t slot) const;
    // `kavra-keysim fault SLOT args...`
    void fault(uint32_t slot, const std::vector<std::string>& args);

    void stop();      // clean stop (the `stop` verb); the runtime directory stays
    void kill9();     // SIGKILL, for crash-safety tests
    // Waits until the service ends by itself (e.g. after a signal the test sent); returns
    // its exit status (128 + signal when a signal ended it).
    int waitExit();
    void start();     // (re)starts the service in the same runtime and state directories
    // While stopped: the next start begins a new event stream at offset 0, as a device
    // service may when it starts again, instead of going on from the offset it saved.
    void forgetEventOffset();

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace kavra::test
