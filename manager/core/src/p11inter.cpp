// Container operations over the PKCS#11 module, which is loaded once per process.
#include "p11inter.h"

#include <dlfcn.h>

#include <kavra/p11_token.h>

#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kNotLoaded = CKR_GENERAL_ERROR;
constexpr uint32_t kNotExactlyOne = CKR_DATA_INVALID;
// Key-state attribute read into the state output; the object layer stores none.
constexpr CK_ATTRIBUTE_TYPE kKeyStateAttribute = 0x80000006UL;
constexpr uint32_t kPublicValueBuffer = 512;

CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, void* value, CK_ULONG length) { return CK_ATTRIBUTE{type, value, length}; }

}  // namespace

CInsideP11Load::~CInsideP11Load() {
    functionList = nullptr;
    if (libraryHandle != nullptr) {
        dlclose(libraryHandle);
        libraryHandle = nullptr;
    }
}

CInsideP11Load& CP11Inter::loaded() {
    static CInsideP11Load holder;
    return holder;
}

CP11Inter::CP11Inter(unsigned slot) {
    if (slot == 0) return;
    m_pFunctionList = loaded().functionList;
    if (m_pFunctionList != nullptr) openSessionInto(slot, &m_hExtraSession);
}

CP11Inter::~CP11Inter() {
    // Sessions are closed here so that a long-running manager does not pile them up in
    // the module.
    if (m_pFunctionList == nullptr) return;
    if (m_hSession != 0) m_pFunctionList->C_CloseSession(m_hSession);
    if (m_hExtraSession != 0 && m_hExtraSession != m_hSession) m_pFunctionList->C_CloseSession(m_hExtraSession);
}

void CP11Inter::openSessionInto(unsigned slot, CK_SESSION_HANDLE* handle) {
    CK_SESSION_HANDLE h = 0;
    if (m_pFunctionList->C_OpenSession(slot, kSessionFlags, nullptr, nullptr, &h) == CKR_OK) *handle = h;
}

uint32_t CP11Inter::Init(const char* modulePath) {
    CInsideP11Load& holder = loaded();
    if (holder.functionList == nullptr) {
        if (holder.libraryHandle == nullptr && modulePath != nullptr) {
            holder.libraryHandle = dlopen(modulePath, RTLD_LAZY);
        }
        if (holder.libraryHandle != nullptr) {
            auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(holder.libraryHandle, "C_GetFunctionList"));
            CK_FUNCTION_LIST* list = nullptr;
            if (getList != nullptr && getList(&list) == CKR_OK && list != nullptr) {
                list->C_Initialize(nullptr);
                holder.functionList = list;
            }
        }
    }
    m_pFunctionList = holder.functionList;
    return m_pFunctionList != nullptr ? CKR_OK : kNotLoaded;
}

uint32_t CP11Inter::OpenSession(unsigned slot) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    CK_SESSION_HANDLE h = 0;
    const CK_RV rv = m_pFunctionList->C_OpenSession(slot, kSessionFlags, nullptr, nullptr, &h);
    if (rv != CKR_OK) return static_cast<uint32_t>(rv);
    if (m_hSession != 0 && m_hSession != m_hExtraSession) m_pFunctionList->C_CloseSession(m_hSession);
    m_hSession = h;
    return CKR_OK;
}

uint32_t CP11Inter::find(CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* objects, CK_ULONG maxCount,
                         CK_ULONG* found) {
    *found = 0;
    CK_RV rv = m_pFunctionList->C_FindObjectsInit(m_hSession, templ, count);
    if (rv != CKR_OK) return static_cast<uint32_t>(rv);
    rv = m_pFunctionList->C_FindObjects(m_hSession, objects, maxCount, found);
    m_pFunctionList->C_FindObjectsFinal(m_hSession);
    if (rv != CKR_OK) *found = 0;
    return static_cast<uint32_t>(rv);
}

uint32_t CP11Inter::readAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, void* buffer, CK_ULONG* length) {
    CK_ATTRIBUTE attr = Attr(type, buffer, *length);
    const CK_RV rv = m_pFunctionList->C_GetAttributeValue(m_hSession, object, &attr, 1);
    if (rv != CKR_OK) return static_cast<uint32_t>(rv);
    // Never take "unavailable" or a length beyond the buffer as a length.
    if (attr.ulValueLen == CK_UNAVAILABLE_INFORMATION) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (buffer != nullptr && attr.ulValueLen > *length) return CKR_BUFFER_TOO_SMALL;
    *length = attr.ulValueLen;
    return CKR_OK;
}

uint32_t CP11Inter::EnumNames(unsigned char* buffer, uint32_t* length) {
    if (length == nullptr) return CKR_ARGUMENTS_BAD;
    const uint32_t capacity = *length;
    *length = 0;
    if (m_pFunctionList == nullptr) return kNotLoaded;
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE templ[] = {Attr(CKA_CLASS, &cls, sizeof cls),
                            Attr(CKA_VALUE, const_cast<unsigned char*>(kNamesMarker), sizeof kNamesMarker)};
    CK_OBJECT_HANDLE objects[100];
    CK_ULONG found = 0;
    const uint32_t rv = find(templ, 2, objects, 100, &found);
    if (rv != CKR_OK) return rv;

    std::vector<std::vector<unsigned char>> names;
    for (CK_ULONG i = 0; i < found && names.size() < kMaxNames; ++i) {
        unsigned char name[kMaxNameLength];
        CK_ULONG nameLength = sizeof name;
        if (readAttribute(objects[i], CKA_CONTAINER_NAME, name, &nameLength) != CKR_OK) continue;
        std::vector<unsigned char> value(name, name + nameLength);
        bool seen = false;
        for (const auto& kept : names) seen = seen || kept == value;
        if (!seen) names.push_back(std::move(value));
    }

    uint32_t written = 0;
    for (const auto& name : names) {
        const uint32_t entry = 2 + static_cast<uint32_t>(name.size());
        // avoids writing past the caller's buffer
        if (buffer == nullptr || capacity - written < entry) {
            *length = written;
            return CKR_BUFFER_TOO_SMALL;
        }
        buffer[written] = static_cast<unsigned char>(name.size() >> 8);
        buffer[written + 1] = static_cast<unsigned char>(name.size() & 0xFF);
        if (!name.empty()) std::memcpy(buffer + written + 2, name.data(), name.size());
        written += entry;
    }
    *length = written;
    return CKR_OK;
}

uint32_t CP11Inter::GetContainerState(const tag_H_DATA& name, unsigned keySpec, unsigned char* keyId,
                                      uint32_t* conType, uint32_t* keyState, tag_H_DATA* publicKey,
                                      tag_H_DATA* certificate) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_BYTE spec = static_cast<CK_BYTE>(keySpec);
    CK_ATTRIBUTE templ[] = {Attr(CKA_CLASS, &cls, sizeof cls), Attr(CKA_CONTAINER_NAME, name.data, name.length),
                            Attr(CKA_KEY_SPEC, &spec, 1)};
    CK_OBJECT_HANDLE objects[2];
    CK_ULONG found = 0;
    uint32_t rv = find(templ, 3, objects, 2, &found);
    if (rv != CKR_OK) return rv;
    if (found != 1) return kNotExactlyOne;
    const CK_OBJECT_HANDLE key = objects[0];

    CK_KEY_TYPE keyType = 0;
    CK_ULONG typeLength = sizeof keyType;
    if (readAttribute(key, CKA_KEY_TYPE, &keyType, &typeLength) != CKR_OK) keyType = CKK_RSA;
    const bool ec = keyType == CKK_EC || keyType == CKK_SM2;
    if (conType) *conType = ec ? 2 : 1;
    const CK_ATTRIBUTE_TYPE valueType = ec ? CKA_EC_POINT : CKA_MODULUS;

    if (keyState != nullptr) {
        uint64_t state = 0;
        CK_ULONG stateLength = sizeof state;
        if (readAttribute(key, kKeyStateAttribute, &state, &stateLength) != CKR_OK) {
            *keyState = 2;
        } else {
            *keyState = static_cast<uint32_t>(state & 0xFFFFFFFFu);
        }
    }
    if (keyId != nullptr) {
        CK_ULONG idLength = 1;
        if (readAttribute(key, CKA_CONTAINER_INDEX, keyId, &idLength) != CKR_OK) *keyId = 0;
    }

    if (publicKey != nullptr && publicKey->data != nullptr) {
        unsigned char value[kPublicValueBuffer] = {};
        CK_ULONG valueLength = sizeof value;
        rv = readAttribute(key, valueType, value, &valueLength);
        if (rv != CKR_OK) return rv;
        // SM2 points are stored without the point-format byte.
        const unsigned char* start = value;
        if (ec && valueLength > 0 && value[0] == 0x04 && valueLength % 2 == 1) {
            ++start;
            --valueLength;
        }
        if (valueLength > publicKey->length) return CKR_BUFFER_TOO_SMALL;
        std::memcpy(publicKey->data, start, valueLength);
        publicKey->length = static_cast<uint32_t>(valueLength);
    }

    if (certificate != nullptr && certificate->data != nullptr) {
        const uint32_t capacity = certificate->length;
        certificate->length = 0;
        CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
        CK_ATTRIBUTE certTempl[] = {Attr(CKA_CLASS, &certClass, sizeof certClass), Attr(CKA_KEY_SPEC, &spec, 1),
                                    Attr(CKA_CONTAINER_NAME, name.data, name.length)};
        CK_OBJECT_HANDLE certs[2];
        CK_ULONG certCount = 0;
        rv = find(certTempl, 3, certs, 2, &certCount);
        if (rv != CKR_OK) return rv;
        if (certCount == 0) return CKR_OK;
        CK_ULONG certLength = capacity;
        rv = readAttribute(certs[0], CKA_VALUE, certificate->data, &certLength);
        if (rv != CKR_OK) return rv;
        certificate->length = static_cast<uint32_t>(certLength);
    }
    return CKR_OK;
}

uint32_t CP11Inter::GetPubKeyInfo(const tag_H_DATA& name, unsigned keySpec, tag_H_DATA* modulus,
                                  tag_H_DATA* exponent) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_BYTE spec = static_cast<CK_BYTE>(keySpec);
    CK_ATTRIBUTE templ[] = {Attr(CKA_CLASS, &cls, sizeof cls), Attr(CKA_KEY_SPEC, &spec, 1),
                            Attr(CKA_CONTAINER_NAME, name.data, name.length)};
    CK_OBJECT_HANDLE objects[2];
    CK_ULONG found = 0;
    const uint32_t rv = find(templ, 3, objects, 2, &found);
    if (rv != CKR_OK) return rv;
    if (found != 1) return kNotExactlyOne;
    for (auto [out, type] : {std::pair{modulus, CKA_MODULUS}, std::pair{exponent, CKA_PUBLIC_EXPONENT}}) {
        if (out == nullptr) continue;
        CK_ULONG length = out->length;
        if (readAttribute(objects[0], type, out->data, &length) != CKR_OK) length = 0;
        out->length = static_cast<uint32_t>(length);
    }
    return CKR_OK;
}

uint32_t CP11Inter::DeleteObject(const tag_H_DATA& name, unsigned keySpec, bool byNameOnly) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BYTE spec = static_cast<CK_BYTE>(keySpec);
    CK_ATTRIBUTE byName[] = {Attr(CKA_CONTAINER_NAME, name.data, name.length)};
    CK_ATTRIBUTE full[] = {Attr(CKA_CLASS, &cls, sizeof cls), Attr(CKA_KEY_SPEC, &spec, 1),
                           Attr(CKA_CONTAINER_NAME, name.data, name.length)};
    CK_OBJECT_HANDLE objects[10];
    CK_ULONG found = 0;
    uint32_t rv = byNameOnly ? find(byName, 1, objects, 10, &found) : find(full, 3, objects, 10, &found);
    if (rv != CKR_OK) return rv;
    if (found == 0) return kNotExactlyOne;

    // Private keys first: their device key pairs go with them.
    bool destroyed[10] = {};
    uint32_t classError = CKR_OK;
    for (CK_ULONG i = 0; i < found; ++i) {
        CK_OBJECT_CLASS objectClass = 0;
        CK_ULONG length = sizeof objectClass;
        classError = readAttribute(objects[i], CKA_CLASS, &objectClass, &length);
        if (classError != CKR_OK) continue;
        if (objectClass == CKO_PRIVATE_KEY) {
            rv = static_cast<uint32_t>(m_pFunctionList->C_DestroyObject(m_hSession, objects[i]));
            if (rv != CKR_OK) return rv;
            destroyed[i] = true;
        }
    }
    uint32_t firstError = CKR_OK;
    for (CK_ULONG i = 0; i < found; ++i) {
        if (destroyed[i]) continue;
        rv = static_cast<uint32_t>(m_pFunctionList->C_DestroyObject(m_hSession, objects[i]));
        if (rv != CKR_OK && firstError == CKR_OK) firstError = rv;
    }
    return firstError != CKR_OK ? firstError : classError;
}

uint32_t CP11Inter::DeleteKeyPair(const tag_H_DATA& name, unsigned keySpec, bool alsoPrivate) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    CK_BYTE spec = static_cast<CK_BYTE>(keySpec);
    for (CK_OBJECT_CLASS cls : {CK_OBJECT_CLASS(CKO_PUBLIC_KEY), CK_OBJECT_CLASS(CKO_PRIVATE_KEY)}) {
        if (cls == CKO_PRIVATE_KEY && !alsoPrivate) break;
        CK_ATTRIBUTE templ[] = {Attr(CKA_CLASS, &cls, sizeof cls), Attr(CKA_KEY_SPEC, &spec, 1),
                                Attr(CKA_CONTAINER_NAME, name.data, name.length)};
        CK_OBJECT_HANDLE objects[10];
        CK_ULONG found = 0;
        const uint32_t rv = find(templ, 3, objects, 10, &found);
        if (rv != CKR_OK) return rv;
        for (CK_ULONG i = 0; i < found; ++i) m_pFunctionList->C_DestroyObject(m_hSession, objects[i]);
    }
    return CKR_OK;
}

uint32_t CP11Inter::DeleteCert(const tag_H_DATA& name, unsigned keySpec) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_BYTE spec = static_cast<CK_BYTE>(keySpec);
    CK_ATTRIBUTE templ[] = {Attr(CKA_CLASS, &cls, sizeof cls), Attr(CKA_KEY_SPEC, &spec, 1),
                            Attr(CKA_CONTAINER_NAME, name.data, name.length)};
    CK_OBJECT_HANDLE objects[10];
    CK_ULONG found = 0;
    const uint32_t rv = find(templ, 3, objects, 10, &found);
    if (rv != CKR_OK) return rv;
    for (CK_ULONG i = 0; i < found; ++i) m_pFunctionList->C_DestroyObject(m_hSession, objects[i]);
    return CKR_OK;
}

uint32_t CP11Inter::ContainerCertificates(const tag_H_DATA& name, unsigned keySpec, uint32_t maxLength,
                                          std::vector<std::vector<unsigned char>>* values) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    if (values == nullptr) return CKR_ARGUMENTS_BAD;
    values->clear();
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_BYTE spec = static_cast<CK_BYTE>(keySpec);
    CK_ATTRIBUTE templ[] = {Attr(CKA_CLASS, &cls, sizeof cls), Attr(CKA_CONTAINER_NAME, name.data, name.length),
                            Attr(CKA_KEY_SPEC, &spec, 1)};
    CK_OBJECT_HANDLE objects[kMaxCertificates];
    CK_ULONG found = 0;
    const uint32_t rv = find(templ, keySpec == 0 ? 2 : 3, objects, kMaxCertificates, &found);
    if (rv != CKR_OK) return rv;
    for (CK_ULONG i = 0; i < found; ++i) {
        std::vector<unsigned char> value;
        CK_ULONG length = 0;
        if (maxLength != 0 && readAttribute(objects[i], CKA_VALUE, nullptr, &length) == CKR_OK && length <= maxLength) {
            value.resize(length);
            if (length == 0 || readAttribute(objects[i], CKA_VALUE, value.data(), &length) != CKR_OK) length = 0;
            value.resize(length);
        }
        values->push_back(std::move(value));
    }
    return CKR_OK;
}

uint32_t CP11Inter::ExportCert(const tag_H_DATA& name, unsigned keySpec, tag_H_DATA* certificate) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    if (certificate == nullptr || certificate->data == nullptr) return CKR_ARGUMENTS_BAD;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_BYTE spec = static_cast<CK_BYTE>(keySpec);
    CK_ATTRIBUTE templ[] = {Attr(CKA_CLASS, &cls, sizeof cls), Attr(CKA_KEY_SPEC, &spec, 1),
                            Attr(CKA_CONTAINER_NAME, name.data, name.length)};
    CK_OBJECT_HANDLE objects[2];
    CK_ULONG found = 0;
    uint32_t rv = find(templ, 3, objects, 2, &found);
    if (rv != CKR_OK) return rv;
    if (found != 1) return kNotExactlyOne;
    CK_ULONG length = certificate->length;
    rv = readAttribute(objects[0], CKA_VALUE, certificate->data, &length);
    if (rv != CKR_OK) return rv;
    certificate->length = static_cast<uint32_t>(length);
    return CKR_OK;
}

uint32_t CP11Inter::GetDeviceInfo(unsigned slot, _S_DEV_CONFIG* config) {
    if (config == nullptr) return 0;
    return static_cast<uint32_t>(P11_TOKEN_GetTokenInfo(slot, nullptr, config));
}

uint32_t CP11Inter::GetSlotList(uint32_t* slots, uint32_t* count) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    if (slots == nullptr || count == nullptr) return CKR_ARGUMENTS_BAD;
    CK_SLOT_ID list[64];
    CK_ULONG n = 64;
    const CK_RV rv = m_pFunctionList->C_GetSlotList(CK_TRUE, list, &n);
    if (rv != CKR_OK) return static_cast<uint32_t>(rv);
    const uint32_t copied = n < *count ? static_cast<uint32_t>(n) : *count;
    for (uint32_t i = 0; i < copied; ++i) slots[i] = static_cast<uint32_t>(list[i]);
    *count = copied;
    return CKR_OK;
}

bool CP11Inter::IsLogin() {
    if (m_pFunctionList == nullptr) return false;
    CK_SESSION_INFO info{};
    if (m_pFunctionList->C_GetSessionInfo(m_hSession, &info) != CKR_OK) return false;
    return info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
}

uint32_t CP11Inter::Login(const unsigned char* pin, uint32_t length) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    const CK_RV rv = m_pFunctionList->C_Login(m_hSession, CKU_USER, const_cast<unsigned char*>(pin), length);
    return rv == CKR_USER_ALREADY_LOGGED_IN ? CKR_OK : static_cast<uint32_t>(rv);
}

uint32_t CP11Inter::Logout() {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    return static_cast<uint32_t>(m_pFunctionList->C_Logout(m_hSession));
}

uint32_t CP11Inter::SetPIN(const unsigned char* oldPin, uint32_t oldLength, const unsigned char* newPin,
                           uint32_t newLength) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    return static_cast<uint32_t>(m_pFunctionList->C_SetPIN(m_hSession, const_cast<unsigned char*>(oldPin), oldLength,
                                                           const_cast<unsigned char*>(newPin), newLength));
}

uint32_t CP11Inter::GetTokenInfo(CK_TOKEN_INFO* info) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    CK_SESSION_INFO session{};
    const CK_RV rv = m_pFunctionList->C_GetSessionInfo(m_hSession, &session);
    if (rv != CKR_OK) return static_cast<uint32_t>(rv);
    return static_cast<uint32_t>(m_pFunctionList->C_GetTokenInfo(session.slotID, info));
}
