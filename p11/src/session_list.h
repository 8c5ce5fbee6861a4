// The module's sessions: one process-wide list of records, newest first, and the
// session-state rules of login and logout shared by every session of a slot.
#pragma once

#include <p11-kit/pkcs11.h>
#include <openssl/evp.h>

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "kavra/secure_bytes.h"

namespace kavra::p11 {

// Vendor session flag: a shared administrative session.
inline constexpr CK_FLAGS kAdminSessionFlag = 0x00010000;

// Input gathered part by part in the wiped container for secrets.
class WipedBuffer {
public:
    WipedBuffer() = default;
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;

    // Appends, growing the capacity as the signing path asks: the first part rounds up
    // to a multiple of 16384 bytes, later growth doubles. False when memory runs out.
    bool append(const uint8_t* data, size_t length);
    void clear() { kavra::SecureBytes().swap(bytes_); }
    const uint8_t* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    size_t capacity() const { return bytes_.capacity(); }

private:
    kavra::SecureBytes bytes_;
};

struct EvpPkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct EvpMdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;

// Operation state of one session.
struct OperationState {
    // Active-operation bits.
    static constexpr unsigned kSign = 1, kVerify = 2, kVerifyRecover = 4;
    unsigned active = 0;

    // Signing on the key.
    CK_MECHANISM_TYPE signMechanism = 0;
    CK_OBJECT_HANDLE signKey = 0;
    unsigned signContainer = 0;
    bool signPrepared = false;  // the mechanism had a parameter whose first word is non-zero
    WipedBuffer signData;
    // An input longer than the key hashes itself is hashed here as it arrives; the digest
    // is kept once computed, so that a length query does not end the operation.
    EvpMdCtxPtr signDigest;
    std::vector<uint8_t> signDigestValue;

    // Host digest.
    bool digestActive = false;
    bool digestDone = false;
    void* digestContext = nullptr;  // owned by the token library's digest helpers
    uint8_t digestResult[64] = {};
    CK_ULONG digestLength = 0;

    // Host verification with the key's public value.
    CK_MECHANISM_TYPE verifyMechanism = 0;
    EvpPkeyPtr verifyKey;
    WipedBuffer verifyData;

    // Encryption (host, public value) and decryption (on the key).
    bool encryptActive = false;
    CK_MECHANISM_TYPE encryptMechanism = 0;
    EvpPkeyPtr encryptKey;
    bool decryptActive = false;
    CK_MECHANISM_TYPE decryptMechanism = 0;
    unsigned decryptContainer = 0;
    bool decryptSm2 = false;

    void endSign();
    void endDigest();
    void endVerify();
    ~OperationState() { endDigest(); }
};

// The object search of one session: the handles found when it started and how many of
// them were handed out. Each session searches on its own.
struct SearchState {
    bool active = false;
    std::vector<CK_OBJECT_HANDLE> handles;
    size_t next = 0;
    void end() {
        active = false;
        handles.clear();
        next = 0;
    }
};

struct Session {
    CK_SESSION_HANDLE handle = 0;
    CK_SLOT_ID slot = 0;
    CK_STATE state = CKS_RO_PUBLIC_SESSION;
    CK_FLAGS flags = 0;
    CK_ULONG deviceError = 0;
    OperationState op;
    SearchState search;
    void* application = nullptr;

    bool readWrite() const { return (flags & CKF_RW_SESSION) != 0; }
    bool loggedIn() const {
        return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS ||
               state == CKS_RW_SO_FUNCTIONS;
    }
};

// The session list. Every member expects the module lock to be held.
class CCK_Session_List {
public:
    static constexpr CK_SESSION_HANDLE kFirstHandle = 101;

    CK_RV open(CK_SLOT_ID slot, CK_FLAGS flags, void* application, CK_SESSION_HANDLE* handle);
    CK_RV close(CK_SESSION_HANDLE handle);
    CK_RV closeAll(CK_SLOT_ID slot);
    void empty();
    Session* find(CK_SESSION_HANDLE handle);
    CK_ULONG count(CK_SLOT_ID slot) const;
    CK_ULONG rwCount(CK_SLOT_ID slot) const;
    CK_RV login(CK_SESSION_HANDLE handle, CK_USER_TYPE userType);
    CK_RV logout(CK_SESSION_HANDLE handle);
    // The login state the slot's sessions share (that of its newest session; public
    // read-only when it has none).
    CK_STATE slotState(CK_SLOT_ID slot) const;
    // Puts the slot's user or public sessions into the user (true) or public state; an
    // administrator's sessions stay as they are.
    void setSlotUser(CK_SLOT_ID slot, bool user);

private:
    std::list<std::unique_ptr<Session>> sessions_;  // newest first
    CK_SESSION_HANDLE next_ = kFirstHandle;
};

// The process-wide list.
CCK_Session_List& Sessions();

}  // namespace kavra::p11
