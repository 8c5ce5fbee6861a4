// Byte-order helpers and small socket utilities shared by the service and its clients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kavra::keysim::service {

inline uint32_t GetBe32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint16_t GetBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void PutBe32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
inline void PutBe16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Owns a file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Connects a blocking stream socket to a Unix-domain path; invalid Fd on failure (errno set).
Fd ConnectUnix(const std::string& path);

// Writes all bytes (MSG_NOSIGNAL); false on failure.
bool WriteAll(int fd, const uint8_t* data, size_t len);
// Reads exactly len bytes; false on end of stream or error. timeoutMs < 0 waits forever.
bool ReadExact(int fd, uint8_t* data, size_t len, int timeoutMs = -1);

// Path names of the service's endpoints in a runtime directory.
std::string ControlPath(const std::string& runtimeDir);
std::string AdminPath(const std::string& runtimeDir);
std::string KeyPath(const std::string& runtimeDir, uint32_t slot);

}  // namespace kavra::keysim::service
