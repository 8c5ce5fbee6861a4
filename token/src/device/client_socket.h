// ClientSocket: the Unix-domain stream client of the device service. One descriptor,
// 0 when not open.
#pragma once

#include <cstdint>

namespace Kavra {

class ClientSocket {
public:
    static constexpr uint32_t kNoTimeout = 0xFFFFFFFFu;

    ClientSocket() noexcept = default;
    // Adopts a descriptor that another session owns.
    explicit ClientSocket(uint32_t fd) noexcept : m_fd(fd) {}

    // Creates the socket and sets SO_REUSEADDR; 0 or 1.
    int ClientInitSession() noexcept;
    // Non-blocking connect to path, which must succeed at once; 0 or 1 (closed on failure).
    int ClientSetupSession(const char* path) noexcept;
    // Writes all bytes within timeoutMs (kNoTimeout: no limit); 0, -1 or -2 (also on time-out).
    int ClientSendData(const uint8_t* data, uint32_t length, uint32_t timeoutMs = kNoTimeout) noexcept;
    // One read of at most *length bytes within timeoutMs; *length becomes the count read;
    // 0, -1 or -2 (also on time-out).
    int ClientRecvData(uint8_t* buffer, uint32_t* length, uint32_t timeoutMs) noexcept;
    void ClientCloseSession() noexcept;
    uint32_t GetClientID() const noexcept { return m_fd; }

private:
    uint32_t m_fd = 0;
};

}  // namespace Kavra
