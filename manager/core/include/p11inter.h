// The key manager's thin layer over the PKCS#11 module: loads the module once per
// process, opens a session on a slot and offers container-oriented operations. A
// container is addressed by its name (vendor attribute CKA_CONTAINER_NAME) and key spec
// (CKA_KEY_SPEC, 1 = exchange key, 2 = signature key).
//
// Every operation returns a CK_RV-style code: 0 success, CKR_GENERAL_ERROR (5) when the
// module is not loaded, CKR_DATA_INVALID (0x20) when a search that must find exactly one
// object finds another number, otherwise the module's own code.
#pragma once

#include <kavra/p11_module.h>

#include <cstdint>
#include <string>
#include <vector>

struct _S_DEV_CONFIG;

// A byte buffer with its length. As input: the number of bytes. As output: the capacity
// on entry and the number of bytes written on return.
struct tag_H_DATA {
    unsigned char* data = nullptr;
    uint32_t length = 0;
};

// The module loaded in this process; unloaded at exit (C_Finalize is never called).
class CInsideP11Load {
public:
    ~CInsideP11Load();
    CK_FUNCTION_LIST* functionList = nullptr;
    void* libraryHandle = nullptr;
};

class CP11Inter {
public:
    // Session flags: read-write serial session with the module's administrative bit.
    static constexpr CK_FLAGS kSessionFlags = 0x80010006UL;
    // Marker value of the container-name data objects, terminating NUL included.
    static constexpr unsigned char kNamesMarker[12] = {'k', 'a', 'v', 'r', 'a', '-', 'n', 'a', 'm', 'e', 's', 0};
    // Bounds of the container listing.
    static constexpr uint32_t kMaxNames = 50;
    static constexpr uint32_t kMaxNameLength = 128;
    static constexpr uint32_t kMaxCertificates = 10;

    // Slot 0: no function list, no session. Other slot: the loaded module's list and a
    // session on the slot (none while nothing is loaded).
    explicit CP11Inter(unsigned slot = 0);
    // Closes the sessions this object opened.
    ~CP11Inter();
    CP11Inter(const CP11Inter&) = delete;
    CP11Inter& operator=(const CP11Inter&) = delete;

    // Loads the module (path or file name) unless this process already has one loaded.
    uint32_t Init(const char* modulePath);
    uint32_t OpenSession(unsigned slot);

    // Distinct container names: each a 2-byte big-endian length and the name bytes. At
    // most kMaxNames names; a name that would not fit the capacity ends the list with
    // CKR_BUFFER_TOO_SMALL (0x150) and the names that fitted.
    uint32_t EnumNames(unsigned char* buffer, uint32_t* length);
    // Whether the container has one public key of the key spec, and what it holds.
    // keyId (1 byte), conType (1 RSA, 2 SM2), keyState (may be null), publicKey and
    // certificate (data may be null: not read). A certificate longer than the capacity
    // offered is CKR_BUFFER_TOO_SMALL, never a length.
    uint32_t GetContainerState(const tag_H_DATA& name, unsigned keySpec, unsigned char* keyId,
                               uint32_t* conType, uint32_t* keyState, tag_H_DATA* publicKey,
                               tag_H_DATA* certificate);
    uint32_t GetPubKeyInfo(const tag_H_DATA& name, unsigned keySpec, tag_H_DATA* modulus = nullptr,
                           tag_H_DATA* exponent = nullptr);
    // byNameOnly: every object of the container, private keys first.
    uint32_t DeleteObject(const tag_H_DATA& name, unsigned keySpec, bool byNameOnly);
    uint32_t DeleteKeyPair(const tag_H_DATA& name, unsigned keySpec, bool alsoPrivate);
    uint32_t DeleteCert(const tag_H_DATA& name, unsigned keySpec);
    // The container's certificate objects (key spec 0: of any key spec), at most
    // kMaxCertificates, whether or not they decode: one entry per object with its
    // CKA_VALUE, left empty when maxLength is 0, the value is longer or cannot be read.
    uint32_t ContainerCertificates(const tag_H_DATA& name, unsigned keySpec, uint32_t maxLength,
                                   std::vector<std::vector<unsigned char>>* values);
    // P11_TOKEN_GetTokenInfo(slot, 0, config) of the object layer; 0 for a null config.
    uint32_t GetDeviceInfo(unsigned slot, _S_DEV_CONFIG* config);

    // The rest of the container model.
    uint32_t GetSlotList(uint32_t* slots, uint32_t* count);
    bool IsLogin();
    uint32_t Login(const unsigned char* pin, uint32_t length);
    uint32_t Logout();
    uint32_t SetPIN(const unsigned char* oldPin, uint32_t oldLength, const unsigned char* newPin,
                    uint32_t newLength);
    uint32_t GetTokenInfo(CK_TOKEN_INFO* info);
    // Certificates of the name and key spec (CKA_VALUE); too small a capacity is
    // CKR_BUFFER_TOO_SMALL.
    uint32_t ExportCert(const tag_H_DATA& name, unsigned keySpec, tag_H_DATA* certificate);

    CK_FUNCTION_LIST* functionList() const { return m_pFunctionList; }
    CK_SESSION_HANDLE session() const { return m_hSession; }

    // The process-wide holder (tests look at it).
    static CInsideP11Load& loaded();

private:
    // One search: init, one C_FindObjects of at most maxCount, final.
    uint32_t find(CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* objects, CK_ULONG maxCount,
                  CK_ULONG* found);
    // Reads one attribute into buffer (capacity *length); *length receives its length.
    uint32_t readAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, void* buffer, CK_ULONG* length);
    void openSessionInto(unsigned slot, CK_SESSION_HANDLE* handle);

    CK_FUNCTION_LIST* m_pFunctionList = nullptr;
    CK_SESSION_HANDLE m_hSession = 0;
    CK_SESSION_HANDLE m_hExtraSession = 0;  // the constructor's session
};
