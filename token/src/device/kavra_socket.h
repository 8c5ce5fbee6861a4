// CKavraSocketIns: one session with the device service for one token operation.
// Connection and exchange core, the key's command builders and the configuration and
// event requests. A session belongs to the thread that created it.
#pragma once

#include <cstdint>
#include <string>

#include "arx/arxbuffer.h"
#include "device/change_notice.h"
#include "device/client_socket.h"
#include "kavra/secure_bytes.h"
#include "kavra/token_types.h"

namespace Kavra {

class CKavraSocketIns {
public:
    static constexpr uint32_t kReplyCapacity = 16384;
    // A read chunk and its status word must fit the reply buffer.
    static constexpr uint32_t kReadChunk = kReplyCapacity - 2;
    static constexpr uint32_t kWriteChunk = 16384;
    static constexpr uint32_t kPathSize = 1024;
    static constexpr uint16_t kFileDeviceInfo = 0xA310;
    static constexpr uint16_t kFileDeviceParams = 0xA311;
    static constexpr uint16_t kFileObjectHeader = 0xA312;
    static constexpr uint16_t kFilePrivateArea = 0xA313;
    static constexpr uint16_t kFilePublicArea = 0xA314;

    CKavraSocketIns();
    // Sends on a connection another session owns; never connects or closes it.
    explicit CKavraSocketIns(uint32_t fd);
    ~CKavraSocketIns();
    CKavraSocketIns(const CKavraSocketIns&) = delete;
    CKavraSocketIns& operator=(const CKavraSocketIns&) = delete;

    // ---- connection and exchange ----
    // Milliseconds a request may take to be sent and answered: the setting
    // KAVRA_DEVICE_TIMEOUT_MS, by default longer than the service keeps a key for an idle
    // connection of another process.
    static uint32_t ReplyTimeoutMs();
    // Endpoint of a slot in the runtime directory (slot 0: the control endpoint).
    static std::string EndpointPath(uint32_t slot);
    void Init(uint32_t slot);
    void ConnectSocket();  // throws CCrvException (code 1) when the service cannot be reached
    // One exchange into reply (capacity *replyLen on entry; data length on return).
    // Returns the status word, or -1 for a service error reply (GetErrNo() = its code).
    long Execute(const uint8_t* request, uint32_t length, uint8_t* reply, uint32_t* replyLen);
    // The same into the session's own buffer.
    long Execute(const uint8_t* request, uint32_t length);
    // The same for a request or reply that carries a secret (a PIN, key material): the
    // bytes are not written to the trace.
    long ExecuteSecret(const uint8_t* request, uint32_t length);
    long Execute(const kavra::SecureBytes& request) {
        return Execute(request.data(), static_cast<uint32_t>(request.size()));
    }
    long ExecuteSecret(const kavra::SecureBytes& request) {
        return ExecuteSecret(request.data(), static_cast<uint32_t>(request.size()));
    }
    bool GetData(void* destination, uint32_t offset, uint32_t count) const noexcept;
    bool GetData(void* destination, uint32_t count) const noexcept { return GetData(destination, 0, count); }
    // Copies the whole reply when it fits capacity; false (nothing copied) otherwise.
    bool GetAllData(void* destination, uint32_t capacity, uint32_t* length) const noexcept;
    const uint8_t* GetData() const noexcept { return m_pReply; }
    uint32_t GetLength() const noexcept { return m_u32ReplyLen; }
    long GetErrNo() const noexcept { return m_lastError; }
    void SetErrNo(long error) noexcept { m_lastError = error; }
    uint32_t GetSlotID() const noexcept { return m_u32Slot; }
    // After the session closed: whether it posted a login event (103), and its offset.
    bool PostedLoginEvent(uint32_t* offset) const noexcept {
        *offset = m_u32LoginEvent;
        return m_bLoginPosted;
    }
    uint32_t GetSocketID() const noexcept { return m_socket.GetClientID(); }
    const char* GetPath() const noexcept { return m_szPath; }
    void CloseSocket() noexcept;

    // ---- the key's commands ----
    long SelectICFile(uint8_t p2, uint16_t file);
    void Kavra_SelectPath(uint16_t file);
    // File 0: the currently selected file. Throw on failure; return 0.
    long Kavra_ReadBin(uint16_t file, uint32_t offset, uint32_t length, uint8_t* out);
    long Kavra_UpdateBin(uint16_t file, uint32_t offset, uint32_t length, const uint8_t* data);
    void Kavra_GetRandBytes(uint8_t* out, uint32_t length);
    // Public parts of key pair `key` (P1 1: modulus, 2: exponent); *outLen: capacity in,
    // length out. Returns the status word; a reply larger than the capacity gives -1 with
    // last error KAVRA_ERR_INVAILDDATA.
    long ExportKeyInfo(uint8_t p1, uint8_t key, uint8_t size, uint8_t* out, uint32_t* outLen);
    long ExportPubKeyInfo(uint8_t keyFile, uint8_t* modulus, uint32_t* modulusLen, uint8_t* exponent,
                          uint32_t* exponentLen);
    // RSA PKCS #1 v1.5 encryption of data (and, with challenge, the key's 8-byte
    // challenge) under the public key of keyFile. Returns 0x9000, a failing status word,
    // or KAVRA_ERR_GENERAL when the encryption fails. *outLen: capacity in, length out.
    long RSA_PubkeyEnc(uint8_t keyFile, const uint8_t* data, uint32_t length, bool withChallenge, uint8_t* out,
                       uint32_t* outLen);

    // ---- configuration and events ----
    long Kavra_LoadConfig(_S_DEV_CONFIG* config, uint32_t ignored);
    // Control endpoint requests.
    void Kavra_ContextInit(uint32_t* eventOffset);
    // Copies at most *count slot numbers; KAVRA_ERR_P11_BUFFER_TOO_SMALL when more keys exist.
    KAVRA_RV Kavra_GetReaderList(uint32_t* slots, uint32_t* count);
    // True when the service took the event.
    bool Kavra_AppendEvent(const _KAVRA_EVENT_INFO* event);
    KAVRA_RV Kavra_WaitForEvent(uint32_t waitFlag, uint32_t waitValue, _KAVRA_EVENT_INFO* event,
                                uint32_t* eventOffset);
    // Key endpoint request 11 11 05; name must hold KAVRA_DEV_NAME_MAX bytes.
    KAVRA_RV Kavra_GetDevName(char* name, uint32_t* length);

private:
    long Exchange(const uint8_t* request, uint32_t length, uint8_t* reply, uint32_t* replyLen);

    ClientSocket m_socket;
    uint8_t* m_pReply = nullptr;
    uint32_t m_u32ReplyLen = 0;
    uint32_t m_u32Slot = 0;
    long m_lastError = 0;
    char m_szPath[kPathSize] = {};
    bool m_bOwnsSocket = true;  // false for an adopted descriptor
    ARX::CByteBuffer m_replyBuffer;
    uint32_t m_u32ReplyUsed = 0;   // bytes of the reply buffer written since the last wipe
    bool m_bSecret = false;
    CChangeNotice m_changes;   // what this session changed on its key, posted at its close
    bool m_bLoginPosted = false;
    uint32_t m_u32LoginEvent = 0;
    // Only the blocking event wait may wait for its reply without limit.
    bool m_bNoReplyLimit = false;
};

// Scope guard of every token operation: connects the session to the slot's endpoint
// and closes it at scope end, also when an exception passes.
class CSlotAutoConnectAndLock {
public:
    CSlotAutoConnectAndLock(CKavraSocketIns& session, uint32_t slot);
    ~CSlotAutoConnectAndLock();
    CSlotAutoConnectAndLock(const CSlotAutoConnectAndLock&) = delete;
    CSlotAutoConnectAndLock& operator=(const CSlotAutoConnectAndLock&) = delete;

private:
    CKavraSocketIns& m_session;
};

// Big-endian helpers for command and reply fields.
inline uint32_t ReadBE32(const uint8_t* p) noexcept {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline void WriteBE32(uint8_t* p, uint32_t v) noexcept {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace Kavra
