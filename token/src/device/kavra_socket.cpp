// Connection and exchange core of CKavraSocketIns, and the session scope guard.
#include "device/kavra_socket.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/token_trace.h"
#include "device/crv_exception.h"
#include "kavra/settings.h"

namespace Kavra {

// ".CRV_ORBA_XJ.sock" for the control endpoint (slot 0), ".CRV_ORBA_XJ_<n>.sock" for the
// key in slot n.
std::string CKavraSocketIns::EndpointPath(uint32_t slot) {
    char name[64];
    if (slot == 0)
        std::snprintf(name, sizeof(name), "%s_%s", "CRV", "ORBA_XJ");
    else
        std::snprintf(name, sizeof(name), "%s_%s_%d", "CRV", "ORBA_XJ", static_cast<int>(slot));
    return kavra::RuntimePath(std::string(".") + name + ".sock");
}

// Nothing reads the reply buffer beyond the reply's length, so it is not zeroed first.
CKavraSocketIns::CKavraSocketIns() {
    m_pReply = m_replyBuffer.GetBufferSetLength(static_cast<int>(kReplyCapacity));
}

CKavraSocketIns::CKavraSocketIns(uint32_t fd) : m_socket(fd), m_bOwnsSocket(false) {
    m_pReply = m_replyBuffer.GetBufferSetLength(static_cast<int>(kReplyCapacity));
}

CKavraSocketIns::~CKavraSocketIns() {
    // Replies may hold secrets (PIN cache records, key material): never leave them behind.
    OPENSSL_cleanse(m_pReply, m_u32ReplyUsed);
}

uint32_t CKavraSocketIns::ReplyTimeoutMs() {
    constexpr const char* kVar = "KAVRA_DEVICE_TIMEOUT_MS";
    constexpr uint32_t kDefault = 150000;
    auto parse = [](const std::string& text, uint32_t fallback) {
        if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
            return fallback;
        const uint32_t v = static_cast<uint32_t>(std::stoul(text));
        return v == 0 ? fallback : v;
    };
    if (const char* v = std::getenv(kVar); v && *v) return parse(v, kDefault);
    // The settings file is read once; the environment may change between calls (tests).
    static const uint32_t configured = parse(kavra::Setting(kVar, ""), kDefault);
    return configured;
}

void CKavraSocketIns::Init(uint32_t slot) {
    const std::string path = EndpointPath(slot);
    // A path that does not fit stays empty, and the connection fails.
    if (path.size() < sizeof(m_szPath))
        std::memcpy(m_szPath, path.c_str(), path.size() + 1);
    else
        m_szPath[0] = '\0';
    m_u32Slot = slot;
    m_lastError = 0;
}

void CKavraSocketIns::ConnectSocket() {
    const int rc = m_socket.ClientInitSession();
    if (rc != 0) {
        KAVRA_TRACE(3, "CKavraSocketIns ConnectSocket Fail:%x\n", rc);
        KAVRA_THROW(rc, "ClientInitSession");
    }
    if (m_socket.ClientSetupSession(m_szPath) != 0) {
        KAVRA_TRACE(3, "CKavraSocketIns ClientSetupSession Fail:%x\n", 1);
        KAVRA_THROW(1, "ClientSetupSession");
    }
}

long CKavraSocketIns::Exchange(const uint8_t* request, uint32_t length, uint8_t* reply, uint32_t* replyLen) {
    KAVRA_FUNC_TRACE(trace, 3, "CKavraSocketIns Execute");
    char title[64];
    if (TokenTraceEnabled(3)) {
        std::snprintf(title, sizeof(title), "Send Data to Slot id :%d", static_cast<int>(m_u32Slot));
        if (m_bSecret)
            KAVRA_TRACE(3, "%s: %u bytes not traced\n", title, static_cast<unsigned>(length));
        else
            trace.WriteHex(title, request, static_cast<int>(length));
    }
    if (m_u32Slot != 0) m_changes.Sending(request, length);
    const uint32_t limit = m_bNoReplyLimit ? ClientSocket::kNoTimeout : ReplyTimeoutMs();
    const int sent = m_socket.ClientSendData(request, length, limit);
    if (sent != 0) {
        KAVRA_TRACE(3, "ClientSendData failed!! errno:%d,%s\n", errno, std::strerror(errno));
        if (TokenTraceEnabled(3)) {
            std::snprintf(title, sizeof(title), "Execute Error:%x :", static_cast<unsigned>(sent));
            if (!m_bSecret) trace.WriteHex(title, request, static_cast<int>(length));
        }
        trace.SetErrorNo(sent);
        KAVRA_THROW(sent, "ClientSendData");
    }
    int received = m_socket.ClientRecvData(reply, replyLen, limit);
    // What a wipe of the session's own buffer must cover (all of it when the read failed).
    if (reply == m_pReply) m_u32ReplyUsed = std::max(m_u32ReplyUsed, received == 0 ? *replyLen : kReplyCapacity);
    // A reply without a status word is treated as a failed receive.
    if (received == 0 && *replyLen < 2) received = -1;
    if (received != 0) {
        KAVRA_TRACE(3, "ClientRecvData failed!! errno:%d,%s\n", errno, std::strerror(errno));
        KAVRA_TRACE(3, "Error :%x", static_cast<unsigned>(received));
        trace.SetErrorNo(received);
        KAVRA_THROW(received, "ClientRecvData");
    }
    if (TokenTraceEnabled(3)) {
        std::snprintf(title, sizeof(title), "Recv Data From Slot id :%d", static_cast<int>(m_u32Slot));
        if (m_bSecret)
            KAVRA_TRACE(3, "%s: %u bytes not traced\n", title, static_cast<unsigned>(*replyLen));
        else
            trace.WriteHex(title, reply, static_cast<int>(*replyLen));
    }
    if (*replyLen == 6 && reply[4] == 0xFF && reply[5] == 0xFF) {
        m_lastError = static_cast<long>(ReadBE32(reply));
        return -1;
    }
    const long sw = (long{reply[*replyLen - 2]} << 8) | reply[*replyLen - 1];
    if (m_u32Slot != 0) m_changes.Observe(request, length, sw);
    *replyLen -= 2;
    m_lastError = static_cast<long>(KAVRA_ERR_SW_BASE) + sw;
    return sw;
}

long CKavraSocketIns::Execute(const uint8_t* request, uint32_t length, uint8_t* reply, uint32_t* replyLen) {
    return Exchange(request, length, reply, replyLen);
}

long CKavraSocketIns::ExecuteSecret(const uint8_t* request, uint32_t length) {
    struct Restore {
        bool& flag;
        ~Restore() { flag = false; }
    } restore{m_bSecret};
    m_bSecret = true;
    return Execute(request, length);
}

long CKavraSocketIns::Execute(const uint8_t* request, uint32_t length) {
    m_u32ReplyLen = kReplyCapacity;
    try {
        return Exchange(request, length, m_pReply, &m_u32ReplyLen);
    } catch (...) {
        m_u32ReplyLen = 0;
        throw;
    }
}

bool CKavraSocketIns::GetData(void* destination, uint32_t offset, uint32_t count) const noexcept {
    if (uint64_t{offset} + count > m_u32ReplyLen) return false;
    if (count != 0) std::memcpy(destination, m_pReply + offset, count);
    return true;
}

bool CKavraSocketIns::GetAllData(void* destination, uint32_t capacity, uint32_t* length) const noexcept {
    if (m_u32ReplyLen > capacity) return false;
    if (m_u32ReplyLen != 0) std::memcpy(destination, m_pReply, m_u32ReplyLen);
    *length = m_u32ReplyLen;
    return true;
}

void CKavraSocketIns::CloseSocket() noexcept {
    OPENSSL_cleanse(m_pReply, m_u32ReplyUsed);
    m_u32ReplyUsed = 0;
    // A session that adopted another session's descriptor never closes it.
    if (m_bOwnsSocket) {
        // Other processes learn what this session changed while it still holds the key:
        // whoever uses the key after this session finds the events in the stream.
        m_bLoginPosted = m_changes.PostLogin(m_u32Slot, &m_u32LoginEvent);
        m_changes.Post(m_u32Slot);
        m_socket.ClientCloseSession();
    }
}

CSlotAutoConnectAndLock::CSlotAutoConnectAndLock(CKavraSocketIns& session, uint32_t slot) : m_session(session) {
    m_session.Init(slot);
    m_session.ConnectSocket();
    KAVRA_TRACE(3, "CSlotAutoConnectAndLock ConnectSocket Success\n");
}

CSlotAutoConnectAndLock::~CSlotAutoConnectAndLock() {
    m_session.CloseSocket();
    KAVRA_TRACE(3, "CSlotAutoConnectAndLock CloseSocket Success\n");
}

}  // namespace Kavra
