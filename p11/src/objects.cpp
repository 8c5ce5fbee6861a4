// Object entry points: session checks in front of the token library's object cache.
#include <kavra/p11_token.h>

#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "key_state.h"
#include "module.h"
#include "pubkey.h"
#include "session_list.h"

using namespace kavra::p11;

namespace {

// True when the template holds the attribute with a non-zero first value byte.
bool TemplateFlag(const CK_ATTRIBUTE* templ, CK_ULONG count, CK_ATTRIBUTE_TYPE type) {
    for (CK_ULONG i = 0; i < count; ++i) {
        if (templ[i].type == type) {
            return templ[i].pValue && templ[i].ulValueLen >= 1 &&
                   *static_cast<const CK_BYTE*>(templ[i].pValue) != 0;
        }
    }
    return false;
}

bool BadTemplate(const CK_ATTRIBUTE* templ, CK_ULONG count) { return !templ && count != 0; }

bool IsCertificateName(CK_ATTRIBUTE_TYPE type) {
    return type == CKA_SUBJECT || type == CKA_ISSUER || type == CKA_SERIAL_NUMBER;
}

// The DER of a certificate's subject, issuer or serial number.
std::vector<uint8_t> CertificateField(const std::vector<uint8_t>& der, CK_ATTRIBUTE_TYPE type) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) return {};
    unsigned char* out = nullptr;
    int len = -1;
    if (type == CKA_SUBJECT) len = i2d_X509_NAME(X509_get_subject_name(cert), &out);
    if (type == CKA_ISSUER) len = i2d_X509_NAME(X509_get_issuer_name(cert), &out);
    if (type == CKA_SERIAL_NUMBER) len = i2d_ASN1_INTEGER(X509_get_serialNumber(cert), &out);
    std::vector<uint8_t> value;
    if (len > 0 && out) value.assign(out, out + len);
    OPENSSL_free(out);
    X509_free(cert);
    return value;
}

// Certificates are stored without their subject, issuer and serial number (the value
// holds them); applications such as NSS need them, so they are derived from the value
// when the object does not carry them. capacities: the caller's buffer sizes.
CK_RV FillCertificateNames(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ, CK_ULONG count,
                           const std::vector<CK_ULONG>& capacities, CK_RV rv) {
    if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL && rv != CKR_ATTRIBUTE_TYPE_INVALID) return rv;
    bool wanted = false;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (IsCertificateName(templ[i].type) &&
            (templ[i].ulValueLen == 0 || templ[i].ulValueLen == CK_UNAVAILABLE_INFORMATION)) {
            wanted = true;
        }
    }
    if (!wanted) return rv;
    CK_OBJECT_CLASS cls = 0;
    CK_ATTRIBUTE classAttr{CKA_CLASS, &cls, sizeof cls};
    if (P11_TOKEN_GetAttribute(object, &classAttr, 1) != 0 || cls != CKO_CERTIFICATE) return rv;
    std::vector<uint8_t> der;
    if (!ReadAttribute(object, CKA_VALUE, der) || der.empty()) return rv;
    bool tooSmall = rv == CKR_BUFFER_TOO_SMALL;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& a = templ[i];
        if (!IsCertificateName(a.type)) continue;
        if (a.ulValueLen != 0 && a.ulValueLen != CK_UNAVAILABLE_INFORMATION) continue;
        const std::vector<uint8_t> value = CertificateField(der, a.type);
        if (value.empty()) continue;
        if (!a.pValue) {
            a.ulValueLen = value.size();
        } else if (capacities[i] >= value.size()) {
            std::memcpy(a.pValue, value.data(), value.size());
            a.ulValueLen = value.size();
        } else {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            tooSmall = true;
        }
    }
    // The result over the whole template: an attribute still absent wins.
    bool missing = false;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (templ[i].ulValueLen == CK_UNAVAILABLE_INFORMATION && !(tooSmall && templ[i].pValue)) missing = true;
    }
    if (missing && rv == CKR_ATTRIBUTE_TYPE_INVALID) return rv;
    return tooSmall ? CKR_BUFFER_TOO_SMALL : CKR_OK;
}

}  // namespace

namespace kavra::p11 {

// Whether a session in the given state may create an object of this kind.
CK_RV CheckCreateRules(const Session& session, bool tokenObject, bool privateObject) {
    switch (session.state) {
        case CKS_RO_PUBLIC_SESSION:
            if (tokenObject || privateObject) return CKR_SESSION_READ_ONLY;
            break;
        case CKS_RO_USER_FUNCTIONS:
            if (tokenObject) return CKR_SESSION_READ_ONLY;
            break;
        case CKS_RW_PUBLIC_SESSION:
        case CKS_RW_SO_FUNCTIONS:
            if (privateObject) return CKR_USER_NOT_LOGGED_IN;
            break;
        default: break;
    }
    return CKR_OK;
}

CK_RV CheckCreateRules(const Session& session, const CK_ATTRIBUTE* templ, CK_ULONG count) {
    return CheckCreateRules(session, TemplateFlag(templ, count, CKA_TOKEN), TemplateFlag(templ, count, CKA_PRIVATE));
}

}  // namespace kavra::p11

KAVRA_P11_API CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                   CK_OBJECT_HANDLE_PTR phObject) {
    return ModuleGuarded("C_CreateObject", [&]() -> CK_RV {
        P11_LOCK();
        Trace(5, "C_CreateObject Session=%08lX", hSession);
        P11_REQUIRE_INIT();
        if (!phObject) return CKR_ARGUMENTS_BAD;
        *phObject = 0;
        Session* session = Sessions().find(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        if (CK_RV rv = CheckInputTemplate(pTemplate, ulCount); rv != CKR_OK) return rv;
        TraceTemplate(pTemplate, ulCount);
        if (CK_RV rv = CheckCreateRules(*session, pTemplate, ulCount); rv != CKR_OK) return rv;
        return ConvertResult(P11_TOKEN_CreateObjcet(session->slot, hSession, pTemplate, ulCount, phObject));
    });
}

KAVRA_P11_API CK_RV C_CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                                 CK_OBJECT_HANDLE_PTR) {
    return ModuleGuarded("C_CopyObject", [&]() -> CK_RV {
        return CKR_FUNCTION_NOT_SUPPORTED;
    });
}

KAVRA_P11_API CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    return ModuleGuarded("C_DestroyObject", [&]() -> CK_RV {
        P11_LOCK();
        Trace(5, "hObject=0x%08lx,Session=%08lX", hObject, hSession);
        P11_REQUIRE_INIT();
        Session* session = Sessions().find(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        if (!(session->flags & kAdminSessionFlag)) {
            // Objects stored on the key are deleted only through an administrative session (the
            // key manager's). Other callers are told so instead of being told it worked; the
            // session objects an application created itself stay its own to destroy.
            CK_BBOOL token = CK_FALSE;
            CK_ATTRIBUTE attr{CKA_TOKEN, &token, sizeof token};
            const unsigned long r = P11_TOKEN_GetAttribute(hObject, &attr, 1);
            if (r == 0xE0110052UL) return CKR_OBJECT_HANDLE_INVALID;
            if (r != 0 || token) return CKR_ACTION_PROHIBITED;
        }
        return ConvertResult(P11_TOKEN_DeleteObject(hObject));
    });
}

KAVRA_P11_API CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
    return ModuleGuarded("C_GetObjectSize", [&]() -> CK_RV {
        P11_LOCK();
        P11_REQUIRE_INIT();
        if (!Sessions().find(hSession)) return CKR_SESSION_HANDLE_INVALID;
        if (!pulSize) return CKR_ARGUMENTS_BAD;
        return ConvertResult(P11_TOKEN_GetObjectSize(hObject, pulSize));
    });
}

KAVRA_P11_API CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                        CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    return ModuleGuarded("C_GetAttributeValue", [&]() -> CK_RV {
        P11_LOCK();
        P11_REQUIRE_INIT();
        Session* session = Sessions().find(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        if (BadTemplate(pTemplate, ulCount)) return CKR_ARGUMENTS_BAD;
        // A private object is read only while the key's login lasts: a logout by another
        // process hides it here as this process's own logout does.
        CK_BBOOL isPrivate = CK_FALSE;
        CK_ATTRIBUTE privateAttr{CKA_PRIVATE, &isPrivate, sizeof isPrivate};
        if (session->loggedIn() && P11_TOKEN_GetAttribute(hObject, &privateAttr, 1) == 0 && isPrivate)
            AgreeLogin(session->slot);
        std::vector<CK_ULONG> capacities(ulCount);
        for (CK_ULONG i = 0; i < ulCount; ++i) capacities[i] = pTemplate[i].ulValueLen;
        const CK_RV rv = ConvertResult(P11_TOKEN_GetAttribute(hObject, pTemplate, ulCount));
        return FillCertificateNames(hObject, pTemplate, ulCount, capacities, rv);
    });
}

KAVRA_P11_API CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                        CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    return ModuleGuarded("C_SetAttributeValue", [&]() -> CK_RV {
        P11_LOCK();
        Trace(5, "hObject=%08lX", hObject);
        P11_REQUIRE_INIT();
        if (!Sessions().find(hSession)) return CKR_SESSION_HANDLE_INVALID;
        if (CK_RV rv = CheckInputTemplate(pTemplate, ulCount); rv != CKR_OK) return rv;
        TraceTemplate(pTemplate, ulCount);
        return ConvertResult(P11_TOKEN_SetAttribute(hObject, pTemplate, ulCount));
    });
}

KAVRA_P11_API CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    return ModuleGuarded("C_FindObjectsInit", [&]() -> CK_RV {
        P11_LOCK();
        Trace(5, "Session=%08lX ulCount %lx", hSession, ulCount);
        P11_REQUIRE_INIT();
        // The objects a session sees follow the key's login state.
        Session* session = nullptr;
        if (CK_RV rv = AgreeSession(hSession, &session); rv != CKR_OK) return rv;
        if (CK_RV rv = CheckInputTemplate(pTemplate, ulCount); rv != CKR_OK) return rv;
        TraceTemplate(pTemplate, ulCount);
        session->search.end();
        // The object layer runs one search per process: it is run to its end here and the
        // handles are kept with this session, so that searches of other sessions (other
        // threads, or interleaved in one thread) never share a cursor.
        const CK_RV rv = ConvertResult(P11_TOKEN_FindObjectsInit(session->slot, pTemplate, ulCount));
        if (rv != CKR_OK) return rv;
        std::vector<CK_OBJECT_HANDLE> handles;
        CK_RV result = CKR_OK;
        for (;;) {
            CK_OBJECT_HANDLE chunk[64];
            CK_ULONG n = 0;
            result = ConvertResult(P11_TOKEN_FindObjects(chunk, 64, &n));
            if (result != CKR_OK || n == 0) break;
            handles.insert(handles.end(), chunk, chunk + std::min<CK_ULONG>(n, 64));
        }
        P11_TOKEN_FindObjectsFinal();
        if (result != CKR_OK) return result;
        session->search.handles = std::move(handles);
        session->search.active = true;
        return CKR_OK;
    });
}

KAVRA_P11_API CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                                  CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
    return ModuleGuarded("C_FindObjects", [&]() -> CK_RV {
        P11_LOCK();
        Trace(5, "Session=%08lX , MaxCount=%08lX", hSession, ulMaxObjectCount);
        Session* session = Sessions().find(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        if (!pulObjectCount || (!phObject && ulMaxObjectCount)) return CKR_ARGUMENTS_BAD;
        *pulObjectCount = 0;
        // Without a search there is nothing to find, as the object layer answers.
        SearchState& search = session->search;
        if (!search.active) return CKR_OK;
        CK_ULONG n = 0;
        while (n < ulMaxObjectCount && search.next < search.handles.size()) {
            phObject[n] = search.handles[search.next++];
            Trace(5, "find, Object%lu=%08lX", n + 1, phObject[n]);
            ++n;
        }
        *pulObjectCount = n;
        return CKR_OK;
    });
}

KAVRA_P11_API CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    return ModuleGuarded("C_FindObjectsFinal", [&]() -> CK_RV {
        P11_LOCK();
        Session* session = Sessions().find(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        session->search.end();
        return CKR_OK;
    });
}
