// Shared pieces of the pinpad client tests: a private runtime directory, the stand-in
// dialogs library, and a scripted device service on one end of a socket pair.
#pragma once

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_dialogs_state.h"
#include "kavra/test/keysim_fixture.h"

namespace kavra::test {

using Bytes = std::vector<uint8_t>;

// Runtime directory of the test's own; the installation directory is where the stand-in
// dialogs library was built, or an empty directory when dialogs is false.
class PinpadEnv {
public:
    explicit PinpadEnv(bool dialogs = true) : runtime_("kavra-pinpad-"), install_("kavra-install-") {
        ::setenv("KAVRA_RUNTIME_DIR", runtime_.path().c_str(), 1);
        ::setenv("KAVRA_INSTALL_DIR", dialogs ? KAVRA_FAKE_DIALOGS_DIR : install_.path().c_str(), 1);
        if (dialogs) {
            // Held open for the test so the recorded state outlives the loader's handle.
            handle_ = ::dlopen(KAVRA_FAKE_DIALOGS_DIR "libV8Pinpad_ORBA_XJ.so", RTLD_NOW);
            auto fn = reinterpret_cast<FakeDialogsState* (*)()>(::dlsym(handle_, "FakeDialogs_State"));
            state_ = fn ? fn() : nullptr;
            if (state_) *state_ = FakeDialogsState{};
        }
    }
    ~PinpadEnv() {
        if (handle_) ::dlclose(handle_);
        ::unsetenv("KAVRA_RUNTIME_DIR");
        ::unsetenv("KAVRA_INSTALL_DIR");
    }
    PinpadEnv(const PinpadEnv&) = delete;
    PinpadEnv& operator=(const PinpadEnv&) = delete;
    FakeDialogsState* dialogs() const { return state_; }
    const std::string& runtimeDir() const { return runtime_.path(); }

private:
    kavra::test::TempDir runtime_;
    kavra::test::TempDir install_;
    void* handle_ = nullptr;
    FakeDialogsState* state_ = nullptr;
};

// The device service's end of a connection: answers each command with the next
// scripted reply (an empty reply closes the connection) and records the commands.
class ScriptedDevice {
public:
    explicit ScriptedDevice(std::vector<Bytes> replies) : replies_(std::move(replies)) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            client_ = sv[0];
            server_ = sv[1];
        }
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedDevice() {
        ::shutdown(server_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(server_);
        if (client_ >= 0) ::close(client_);
    }
    ScriptedDevice(const ScriptedDevice&) = delete;
    ScriptedDevice& operator=(const ScriptedDevice&) = delete;

    // The caller's device socket.
    int clientFd() const { return client_; }
    std::vector<Bytes> commands() {
        std::lock_guard lock(mutex_);
        return commands_;
    }

private:
    void run() {
        for (const Bytes& reply : replies_) {
            unsigned char buf[64];
            ssize_t n = ::read(server_, buf, sizeof buf);
            if (n <= 0) return;
            {
                std::lock_guard lock(mutex_);
                commands_.emplace_back(buf, buf + n);
            }
            if (reply.empty()) {
                ::shutdown(server_, SHUT_RDWR);
                return;
            }
            if (::write(server_, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return;
        }
    }

    std::vector<Bytes> replies_;
    int client_ = -1;
    int server_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Bytes> commands_;
};

inline tagPinpadDaemonParam Request(uint32_t function, uint32_t padType) {
    tagPinpadDaemonParam r;
    r.padParam.nUseType = padType;
    r.padParam.nSlotID = 3;
    r.padParam.nUserType = 2;
    r.padParam.nPinLenLimit1 = 6;
    r.padParam.nPinLenLimit2 = 6;
    r.nPadType = padType;
    r.nFunctionType = function;
    return r;
}

inline unsigned char* Raw(tagPinpadDaemonParam& r) { return reinterpret_cast<unsigned char*>(&r); }

}  // namespace kavra::test
