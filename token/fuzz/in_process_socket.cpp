// ClientSocket of the token library for targets that serve the device in process (see
// in_process_socket.h). Descriptors are numbers of this file's own, never real ones.
#include "in_process_socket.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "device/client_socket.h"

namespace kavra::fuzz {
namespace {

struct Connection {
    Endpoint endpoint = Endpoint::Key;
    bool connected = false;
    bool closed = false;   // the handler ended it: receives fail as on a closed socket
    Bytes reply;           // not yet received
    size_t taken = 0;
};

struct State {
    Handler handler;
    std::function<void(uint64_t)> onClose;
    std::map<uint32_t, Connection> connections;
    uint32_t next = 0;
};

State& Get() {
    static State* state = new State();   // lives until the process ends
    return *state;
}

bool EndsWith(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

void SetInProcessHandler(Handler handler, std::function<void(uint64_t)> onClose) {
    State& state = Get();
    state.handler = std::move(handler);
    state.onClose = std::move(onClose);
}

}  // namespace kavra::fuzz

namespace Kavra {

using kavra::fuzz::Connection;
using kavra::fuzz::Endpoint;
using kavra::fuzz::Get;

int ClientSocket::ClientInitSession() noexcept {
    auto& state = Get();
    // Numbers start above the standard descriptors and never repeat within a run.
    if (state.next < 100) state.next = 100;
    m_fd = ++state.next;
    state.connections[m_fd] = Connection{};
    return 0;
}

int ClientSocket::ClientSetupSession(const char* path) noexcept {
    auto& state = Get();
    auto it = state.connections.find(m_fd);
    const std::string p = path;
    if (it == state.connections.end() || !(kavra::fuzz::EndsWith(p, "/.CRV_ORBA_XJ.sock") ||
                                           kavra::fuzz::EndsWith(p, "/.CRV_ORBA_XJ_1.sock"))) {
        ClientCloseSession();
        return 1;
    }
    it->second.endpoint = kavra::fuzz::EndsWith(p, "_1.sock") ? Endpoint::Key : Endpoint::Control;
    it->second.connected = true;
    return 0;
}

int ClientSocket::ClientSendData(const uint8_t* data, uint32_t length, uint32_t /*timeoutMs*/) noexcept {
    auto& state = Get();
    auto it = state.connections.find(m_fd);
    if (it == state.connections.end() || !it->second.connected || it->second.closed) return -1;
    Connection& c = it->second;
    std::optional<kavra::fuzz::Bytes> reply;
    if (state.handler) reply = state.handler(c.endpoint, m_fd, kavra::fuzz::Bytes(data, data + length));
    if (!reply || reply->empty()) {
        c.closed = true;
        c.reply.clear();
    } else {
        c.reply.insert(c.reply.end(), reply->begin(), reply->end());
    }
    return 0;
}

int ClientSocket::ClientRecvData(uint8_t* buffer, uint32_t* length, uint32_t /*timeoutMs*/) noexcept {
    auto& state = Get();
    auto it = state.connections.find(m_fd);
    if (it == state.connections.end()) return -1;
    Connection& c = it->second;
    const size_t left = c.reply.size() - c.taken;
    // Nothing pending: the service either closed the connection or would never answer.
    if (left == 0) return c.closed ? -1 : -2;
    const size_t n = std::min<size_t>(left, *length);
    std::memcpy(buffer, c.reply.data() + c.taken, n);
    c.taken += n;
    if (c.taken == c.reply.size()) {
        c.reply.clear();
        c.taken = 0;
    }
    *length = static_cast<uint32_t>(n);
    return 0;
}

void ClientSocket::ClientCloseSession() noexcept {
    if (m_fd == 0) return;
    auto& state = Get();
    if (state.connections.erase(m_fd) != 0 && state.onClose) state.onClose(m_fd);
    m_fd = 0;
}

}  // namespace Kavra
