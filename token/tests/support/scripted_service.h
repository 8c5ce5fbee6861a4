// A scripted device-service endpoint for tests of the exchange rules: a real Unix socket
// in a private runtime directory, served by a thread that answers each request with
// whatever the test's handler returns (raw bytes, status word included). It records
// every request. Header-only, shared by the token test folders.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kavra/test/bytes.h"

namespace kavra::test {

// A private runtime directory: KAVRA_RUNTIME_DIR points at it while the object lives.
class ScopedRuntimeDir {
public:
    ScopedRuntimeDir() {
        char tmpl[] = "/tmp/kavra-tok-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
        const char* old = std::getenv("KAVRA_RUNTIME_DIR");
        if (old) old_ = old, hadOld_ = true;
        ::setenv("KAVRA_RUNTIME_DIR", path_.c_str(), 1);
    }
    ~ScopedRuntimeDir() {
        if (hadOld_) ::setenv("KAVRA_RUNTIME_DIR", old_.c_str(), 1); else ::unsetenv("KAVRA_RUNTIME_DIR");
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string old_;
    bool hadOld_ = false;
};

class ScriptedEndpoint {
public:
    using Handler = std::function<Bytes(const Bytes& request)>;

    // slot 0: the control endpoint; n: the key endpoint of slot n.
    ScriptedEndpoint(const std::string& runtimeDir, uint32_t slot, Handler handler) : handler_(std::move(handler)) {
        path_ = runtimeDir + (slot == 0 ? std::string("/.CRV_ORBA_XJ.sock")
                                        : "/.CRV_ORBA_XJ_" + std::to_string(slot) + ".sock");
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_, 8) != 0)
            throw std::runtime_error("bind " + path_);
        thread_ = std::thread([this] { Serve(); });
    }
    ~ScriptedEndpoint() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
        ::unlink(path_.c_str());
    }

    std::vector<Bytes> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    int connections() const { return connections_; }

private:
    // Requests that may arrive in pieces: update binary with data.
    static size_t Expected(const Bytes& r) {
        if (r.size() >= 7 && r[0] == 0x00 && r[1] == 0xD6)
            return r[4] == 0 ? 7u + ((size_t{r[5]} << 8) | r[6]) : 5u + r[4];
        if (r.size() >= 5 && r[0] == 0x00 && r[1] == 0xD6) return r[4] == 0 ? 7 : 5u + r[4];
        return r.size();
    }

    void Serve() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0) continue;
            ++connections_;
            ServeConnection(fd);
            ::close(fd);
        }
    }

    void ServeConnection(int fd) {
        Bytes request;
        uint8_t buf[70000];
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::read(fd, buf, sizeof(buf));
            if (n <= 0) return;
            request.insert(request.end(), buf, buf + n);
            if (request.size() < Expected(request)) continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request);
            }
            const Bytes reply = handler_(request);
            request.clear();
            if (reply.empty()) return;  // the handler asks to drop the connection
            if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
        }
    }

    Handler handler_;
    std::string path_;
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<Bytes> requests_;
    std::thread thread_;
};

}  // namespace kavra::test
