// A stand-in for the device service, for the token library's fuzz targets and their seed
// recorder: it listens on the control endpoint and on the key endpoint of slot 1 in a
// private runtime directory (KAVRA_RUNTIME_DIR of this process points there) and answers
// every request through a handler the target sets. The token library is exercised
// unchanged, over its real sockets.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavra::fuzz {

using Bytes = std::vector<uint8_t>;

enum class Endpoint { Control, Key };

// Answers one request of a connection; nullopt closes the connection instead.
using Handler = std::function<std::optional<Bytes>(Endpoint, uint64_t connection, const Bytes& request)>;

class FakeDevice {
public:
    // The one instance; the first call makes the directory and starts the server thread.
    static FakeDevice& Instance() {
        static FakeDevice* device = new FakeDevice();  // lives until the process ends
        return *device;
    }

    // Called between operations of the library (no connection is being served then).
    void setHandler(Handler handler) {
        std::lock_guard lock(mu_);
        handler_ = std::move(handler);
    }
    // Called when a connection ends.
    void setCloseHandler(std::function<void(uint64_t)> onClose) {
        std::lock_guard lock(mu_);
        onClose_ = std::move(onClose);
    }
    const std::string& runtimeDir() const { return dir_; }

private:
    FakeDevice() {
        char tmpl[] = "/tmp/kavra-fuzz-XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        dir_ = tmpl;
        ::setenv("KAVRA_RUNTIME_DIR", dir_.c_str(), 1);
        control_ = Listen(dir_ + "/.CRV_ORBA_XJ.sock");
        key_ = Listen(dir_ + "/.CRV_ORBA_XJ_1.sock");
        std::thread([this] { loop(); }).detach();
    }

    static int Listen(const std::string& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (fd < 0 || path.size() >= sizeof(addr.sun_path)) std::abort();
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0)
            std::abort();
        return fd;
    }

    // One thread serves every connection, each request as it comes: the library may open a
    // control connection (to post an event) while it still holds a key connection.
    void loop() {
        struct Open {
            int fd;
            Endpoint endpoint;
            uint64_t id;
        };
        std::vector<Open> open;
        std::vector<pollfd> p;
        for (;;) {
            p.assign({{control_, POLLIN, 0}, {key_, POLLIN, 0}});
            for (const Open& o : open) p.push_back({o.fd, POLLIN, 0});
            if (::poll(p.data(), p.size(), -1) <= 0) continue;
            std::vector<Open> still;
            for (size_t i = 0; i < open.size(); ++i) {
                const short ev = p[2 + i].revents;
                if (ev == 0 || serveOne(open[i].fd, open[i].endpoint, open[i].id)) {
                    still.push_back(open[i]);
                    continue;
                }
                ::close(open[i].fd);
                std::lock_guard lock(mu_);
                if (onClose_) onClose_(open[i].id);
            }
            open.swap(still);
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & POLLIN)) continue;
                const int c = ::accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) open.push_back({c, i == 0 ? Endpoint::Control : Endpoint::Key, ++connections_});
            }
        }
    }

    // One request per read, as the library sends each request in one write. False when the
    // connection ends.
    bool serveOne(int fd, Endpoint endpoint, uint64_t connection) {
        Bytes& buf = buf_;
        ssize_t n;
        do n = ::recv(fd, buf.data(), buf.size(), 0);
        while (n < 0 && errno == EINTR);   // a signal is no end of the connection
        if (n <= 0) return false;
        std::optional<Bytes> reply;
        {
            std::lock_guard lock(mu_);
            if (handler_) reply = handler_(endpoint, connection, Bytes(buf.begin(), buf.begin() + n));
        }
        // An empty reply would leave the library waiting: the connection ends instead.
        if (!reply || reply->empty()) return false;
        ssize_t sent;
        do sent = ::send(fd, reply->data(), reply->size(), MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        return sent >= 0;
    }

    std::string dir_;
    int control_ = -1, key_ = -1;
    uint64_t connections_ = 0;
    Bytes buf_ = Bytes(65544 + 1);   // the server thread's receive buffer, made once
    std::mutex mu_;
    Handler handler_;
    std::function<void(uint64_t)> onClose_;
};

// Replies taken one after another from a fuzz input: each is a 16-bit big-endian length
// and that many bytes; when they run out the connection closes.
class ScriptedReplies {
public:
    ScriptedReplies(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    std::optional<Bytes> next() {
        if (pos_ + 2 > size_) return std::nullopt;
        size_t n = size_t{data_[pos_]} << 8 | data_[pos_ + 1];
        pos_ += 2;
        n = std::min(n, size_ - pos_);
        Bytes r(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return r;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace kavra::fuzz
