// Container operations over the PKCS#11 module, which is loaded once per process. Every
// operation is a search on the container attributes (P11Template) followed by the
// module's own calls; nothing here talks to the token library directly except
// GetDeviceInfo.
#include "p11inter.h"

#include <dlfcn.h>

#include <kavra/p11_token.h>
#include <kavra/settings.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstring>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace {

// Returned by every operation when no PKCS#11 function list has been obtained.
constexpr uint32_t kNotLoaded = CKR_GENERAL_ERROR;
// Returned when a search that needs one object finds none, or, in findOne, finds more than one.
constexpr uint32_t kNotExactlyOne = CKR_DATA_INVALID;
// Key-state attribute read into the state output; the object layer stores none.
constexpr CK_ATTRIBUTE_TYPE kKeyStateAttribute = 0x80000006UL;
// Description of a data object, subject of a certificate (CKA_SUBJECT's number).
constexpr CK_ATTRIBUTE_TYPE kInfoAttribute = 0x101UL;
// Capacity of the stack buffer that receives a public key's modulus or EC point in
// GetContainerState.
constexpr uint32_t kPublicValueBuffer = 512;
// Bounds of the whole-key listings.
constexpr CK_ULONG kMaxListed = 100;
// GetKavraCerts skips certificates longer than this and names longer than
// kMaxListedCertificateName.
constexpr CK_ULONG kMaxListedCertificate = 2048;
constexpr CK_ULONG kMaxListedCertificateName = 256;
// At most this many objects of one container are deleted at once.
constexpr CK_ULONG kMaxDeleted = 10;
// Public exponent passed as bytes to RSA key-pair generation.
const unsigned char kRsaExponent[] = {0x01, 0x00, 0x01};

// Frees every certificate on the stack, then the stack itself.
void FreeX509Stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using P12Ptr = std::unique_ptr<PKCS12, decltype(&PKCS12_free)>;
using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), decltype(&FreeX509Stack)>;

// Writes entries into a caller's output buffer, never past its capacity; the buffer's
// length becomes the number of bytes written.
class EntryWriter {
public:
    // A null data pointer gives capacity 0, so every entry fails fits(). The length is zeroed at
    // once, so an early return leaves an empty output.
    explicit EntryWriter(tag_H_DATA* out) : m_out(out), m_capacity(out->data != nullptr ? out->length : 0) {
        m_out->length = 0;
    }
    // The subtraction cannot wrap, because put() runs only after fits() and so length never passes
    // capacity.
    bool fits(size_t bytes) const { return bytes <= m_capacity - m_out->length; }
    // A head (length bytes, a key spec) and the value; the caller checked fits().
    void put(std::initializer_list<unsigned char> head, const std::vector<unsigned char>& value) {
        // Head bytes go first, then the value, so a reader can walk the entries one by one.
        for (unsigned char b : head) m_out->data[m_out->length++] = b;
        if (!value.empty()) std::memcpy(m_out->data + m_out->length, value.data(), value.size());
        m_out->length += static_cast<uint32_t>(value.size());
    }

private:
    tag_H_DATA* m_out;
    uint32_t m_capacity;
};

// High and Low split a size into two big-endian length bytes: 300 gives 0x01 and 0x2C.
unsigned char High(size_t n) { return static_cast<unsigned char>(n >> 8); }
unsigned char Low(size_t n) { return static_cast<unsigned char>(n & 0xFF); }

// The subject of a DER certificate, empty when the bytes do not decode as one.
std::vector<unsigned char> SubjectOf(const tag_H_DATA& certificate) {
    // A null pointer or bytes that do not parse return empty, which ImportCert treats as invalid
    // input.
    const unsigned char* p = certificate.data;
    X509Ptr cert(certificate.data != nullptr ? d2i_X509(nullptr, &p, certificate.length) : nullptr, X509_free);
    if (!cert) return {};
    unsigned char* der = nullptr;
    // i2d_X509_NAME allocates the DER buffer; it is copied into the vector and then freed.
    const int length = i2d_X509_NAME(X509_get_subject_name(cert.get()), &der);
    if (length <= 0) return {};
    std::vector<unsigned char> subject(der, der + length);
    OPENSSL_free(der);
    return subject;
}

// Re-encodes a parsed certificate to DER; the result is empty when encoding fails.
std::vector<unsigned char> DerOf(X509* cert) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    if (length <= 0) return {};
    std::vector<unsigned char> value(der, der + length);
    OPENSSL_free(der);
    return value;
}

// One big number of an RSA key, big-endian; secret ones wiped with the buffer.
template <typename Bytes>
bool RsaParam(const EVP_PKEY* key, const char* name, Bytes* out) {
    // Returns false when the key lacks the parameter. The buffer is sized to the number's minimal
    // byte length, so no leading zero bytes are stored.
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return false;
    // BN_clear_free wipes the temporary big number when it goes out of scope.
    BnPtr bn(raw, BN_clear_free);
    out->assign(static_cast<size_t>(BN_num_bytes(bn.get())), 0);
    BN_bn2bin(bn.get(), out->data());
    return true;
}

}  // namespace

// Reads the modulus and public exponent, then the six private values. The && chain stops at the
// first missing parameter, so on false some members may be filled and others not.
bool RsaKeyComponentsOf(const EVP_PKEY* key, RsaKeyComponents* c) {
    if (key == nullptr || c == nullptr || !EVP_PKEY_is_a(key, "RSA")) return false;
    const std::pair<kavra::SecureBytes RsaKeyComponents::*, const char*> secrets[] = {
        {&RsaKeyComponents::privateExponent, OSSL_PKEY_PARAM_RSA_D},
        {&RsaKeyComponents::prime1, OSSL_PKEY_PARAM_RSA_FACTOR1},
        {&RsaKeyComponents::prime2, OSSL_PKEY_PARAM_RSA_FACTOR2},
        {&RsaKeyComponents::exponent1, OSSL_PKEY_PARAM_RSA_EXPONENT1},
        {&RsaKeyComponents::exponent2, OSSL_PKEY_PARAM_RSA_EXPONENT2},
        {&RsaKeyComponents::coefficient, OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
    };
    bool ok =
        RsaParam(key, OSSL_PKEY_PARAM_RSA_N, &c->modulus) && RsaParam(key, OSSL_PKEY_PARAM_RSA_E, &c->publicExponent);
    for (const auto& [member, param] : secrets) ok = ok && RsaParam(key, param, &(c->*member));
    return ok;
}

namespace {

// dlopen of the given name; a bare file name the loader does not find is looked for in
// the installation directory.
void* LoadModule(const char* path) {
    // RTLD_LAZY defers symbol resolution until each function is first called.
    void* handle = dlopen(path, RTLD_LAZY);
    // Only a bare file name is retried under the install path; a path containing '/' that fails to
    // load returns null.
    if (handle == nullptr && std::strchr(path, '/') == nullptr) {
        handle = dlopen(kavra::InstallPath(path).c_str(), RTLD_LAZY);
    }
    return handle;
}

}  // namespace

// A template under construction. Numbers and flags are kept here; byte strings stay the
// caller's and must outlive the template. Not copyable: the entries point into it.
class P11Template {
public:
    // Attributes are kept in the order added, and a search matches objects that have all of them.
    P11Template() = default;
    // The objects of a class in a container: the class, the key spec and the name.
    P11Template(CK_OBJECT_CLASS cls, const tag_H_DATA& name, unsigned keySpec) {
        // Adds the class, then the key spec as a one-byte attribute, then the container name.
        number(CKA_CLASS, cls).spec(keySpec).name(name);
    }
    P11Template(const P11Template&) = delete;
    P11Template& operator=(const P11Template&) = delete;

    P11Template& bytes(CK_ATTRIBUTE_TYPE type, const void* data, size_t length) {
        // CK_ATTRIBUTE's pValue is non-const; the cast lets const caller data be referenced
        // without copying it.
        m_attributes.push_back(CK_ATTRIBUTE{type, const_cast<void*>(data), static_cast<CK_ULONG>(length)});
        return *this;
    }
    template <typename Bytes>
    P11Template& bytes(CK_ATTRIBUTE_TYPE type, const Bytes& value) {
        return bytes(type, value.data(), value.size());
    }
    P11Template& data(CK_ATTRIBUTE_TYPE type, const tag_H_DATA& value) { return bytes(type, value.data, value.length); }
    // The value is stored in m_numbers, and the attribute points at that deque element.
    P11Template& number(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
        m_numbers.push_back(value);
        return bytes(type, &m_numbers.back(), sizeof(CK_ULONG));
    }
    // Same scheme as number(), for one-byte values such as flags and the key spec.
    P11Template& byte(CK_ATTRIBUTE_TYPE type, CK_BYTE value) {
        m_bytes.push_back(value);
        return bytes(type, &m_bytes.back(), 1);
    }
    P11Template& flag(CK_ATTRIBUTE_TYPE type, bool value) { return byte(type, value ? CK_TRUE : CK_FALSE); }
    // An object stored on the key, private or public.
    P11Template& stored(bool privateObject) { return flag(CKA_TOKEN, true).flag(CKA_PRIVATE, privateObject); }
    // A secret key of the session that ciphers both ways and may be read back.
    P11Template& sessionSecretKey() {
        number(CKA_CLASS, CKO_SECRET_KEY).flag(CKA_TOKEN, false).flag(CKA_ENCRYPT, true).flag(CKA_DECRYPT, true);
        return flag(CKA_EXTRACTABLE, true);
    }
    P11Template& spec(unsigned keySpec) { return byte(CKA_KEY_SPEC, static_cast<CK_BYTE>(keySpec)); }
    P11Template& name(const tag_H_DATA& name) { return data(CKA_CONTAINER_NAME, name); }

    // The pointer holds only until the next attribute is added, since m_attributes may reallocate.
    CK_ATTRIBUTE* attributes() const { return const_cast<CK_ATTRIBUTE*>(m_attributes.data()); }
    CK_ULONG count() const { return static_cast<CK_ULONG>(m_attributes.size()); }

private:
    // Deques keep the addresses of earlier values when more are added.
    std::deque<CK_ULONG> m_numbers;
    // Holds the values behind byte() and flag().
    std::deque<CK_BYTE> m_bytes;
    // Each entry's pValue points into m_numbers, m_bytes or caller memory.
    std::vector<CK_ATTRIBUTE> m_attributes;
};

// The holder is a function-local static, so this runs at process exit. The function list is
// cleared before the library is closed.
CInsideP11Load::~CInsideP11Load() {
    functionList = nullptr;
    if (libraryHandle != nullptr) {
        dlclose(libraryHandle);
        libraryHandle = nullptr;
    }
}

// One holder per process, shared by every CP11Inter, so the module is loaded and initialized once.
CInsideP11Load& CP11Inter::loaded() {
    static CInsideP11Load holder;
    return holder;
}

// Slot 0 opens nothing. The constructor adopts only a function list that an earlier Init loaded,
// and fills only m_hExtraSession; operations use m_hSession, which OpenSession sets.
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
    // The extra session is skipped when it equals the main one, so no handle is closed twice.
    if (m_hExtraSession != 0 && m_hExtraSession != m_hSession) m_pFunctionList->C_CloseSession(m_hExtraSession);
}

void CP11Inter::openSessionInto(unsigned slot, CK_SESSION_HANDLE* handle) {
    CK_SESSION_HANDLE h = 0;
    // On failure *handle keeps its previous value.
    if (m_pFunctionList->C_OpenSession(slot, kSessionFlags, nullptr, nullptr, &h) == CKR_OK) *handle = h;
}

// Loads the module only the first time; later calls reuse the shared function list and ignore
// modulePath. The result of C_Initialize is not checked, and the list is kept whatever it returns.
uint32_t CP11Inter::Init(const char* modulePath) {
    CInsideP11Load& holder = loaded();
    if (holder.functionList == nullptr) {
        // If the library loads but has no usable C_GetFunctionList, it stays loaded, and later
        // calls retry only the symbol lookup.
        if (holder.libraryHandle == nullptr && modulePath != nullptr) holder.libraryHandle = LoadModule(modulePath);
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
    // The new session replaces m_hSession. The old one is closed unless it is also the extra
    // session, which the destructor closes.
    if (m_hSession != 0 && m_hSession != m_hExtraSession) m_pFunctionList->C_CloseSession(m_hSession);
    m_hSession = h;
    return CKR_OK;
}

// ---- searches and attributes ------------------------------------------------------------

uint32_t CP11Inter::find(const P11Template& templ, CK_OBJECT_HANDLE* objects, CK_ULONG maxCount, CK_ULONG* found) {
    *found = 0;
    // Returns at most maxCount handles from a single C_FindObjects call; further matches are not
    // reported.
    CK_RV rv = m_pFunctionList->C_FindObjectsInit(m_hSession, templ.attributes(), templ.count());
    if (rv != CKR_OK) return static_cast<uint32_t>(rv);
    rv = m_pFunctionList->C_FindObjects(m_hSession, objects, maxCount, found);
    // Final runs whenever Init succeeded, even if C_FindObjects failed, so the session can start
    // its next search.
    m_pFunctionList->C_FindObjectsFinal(m_hSession);
    if (rv != CKR_OK) *found = 0;
    return static_cast<uint32_t>(rv);
}

uint32_t CP11Inter::findOne(const P11Template& templ, CK_OBJECT_HANDLE* object) {
    // Asking for two handles tells one match from several. Two found gives kNotExactlyOne, and so
    // does zero.
    CK_OBJECT_HANDLE objects[2];
    CK_ULONG found = 0;
    const uint32_t rv = find(templ, objects, 2, &found);
    if (rv != CKR_OK) return rv;
    if (found != 1) return kNotExactlyOne;
    *object = objects[0];
    return CKR_OK;
}

uint32_t CP11Inter::destroyAll(const P11Template& templ, CK_ULONG maxCount) {
    // Destruction results are ignored, so CKR_OK means only that the search worked. Matches beyond
    // maxCount are left in place.
    std::vector<CK_OBJECT_HANDLE> objects(maxCount);
    CK_ULONG found = 0;
    const uint32_t rv = find(templ, objects.data(), maxCount, &found);
    if (rv != CKR_OK) return rv;
    for (CK_ULONG i = 0; i < found; ++i) m_pFunctionList->C_DestroyObject(m_hSession, objects[i]);
    return CKR_OK;
}

uint32_t CP11Inter::create(const P11Template& templ, CK_OBJECT_HANDLE* object) {
    CK_OBJECT_HANDLE h = 0;
    const CK_RV rv = m_pFunctionList->C_CreateObject(m_hSession, templ.attributes(), templ.count(), &h);
    // The handle is set to 0 on failure, so callers never keep a stale one.
    if (object != nullptr) *object = rv == CKR_OK ? h : 0;
    return static_cast<uint32_t>(rv);
}

uint32_t CP11Inter::readAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, void* buffer, CK_ULONG* length) {
    // *length is the buffer capacity on entry and the value length on success; a null buffer asks
    // only for the length.
    CK_ATTRIBUTE attr{type, buffer, *length};
    const CK_RV rv = m_pFunctionList->C_GetAttributeValue(m_hSession, object, &attr, 1);
    if (rv != CKR_OK) return static_cast<uint32_t>(rv);
    // Never take "unavailable" or a length beyond the buffer as a length.
    if (attr.ulValueLen == CK_UNAVAILABLE_INFORMATION) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (buffer != nullptr && attr.ulValueLen > *length) return CKR_BUFFER_TOO_SMALL;
    *length = attr.ulValueLen;
    return CKR_OK;
}

uint32_t CP11Inter::readInto(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, tag_H_DATA* out) {
    // out->length is read as capacity and overwritten with the value length, or with 0 on any
    // error.
    CK_ULONG length = out->length;
    const uint32_t rv = readAttribute(object, type, out->data, &length);
    out->length = rv == CKR_OK ? static_cast<uint32_t>(length) : 0;
    return rv;
}

uint32_t CP11Inter::readValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, CK_ULONG maxLength,
                              std::vector<unsigned char>* value) {
    value->clear();
    CK_ULONG length = 0;
    // The first pass gets the size and the second fills the vector. A value longer than maxLength
    // is refused before any allocation.
    uint32_t rv = readAttribute(object, type, nullptr, &length);
    if (rv != CKR_OK) return rv;
    if (length > maxLength) return CKR_BUFFER_TOO_SMALL;
    value->resize(length);
    // A zero-length value skips the second read and leaves the vector empty.
    if (length != 0) rv = readAttribute(object, type, value->data(), &length);
    value->resize(rv == CKR_OK ? length : 0);
    return rv;
}

// ---- containers -------------------------------------------------------------------------

uint32_t CP11Inter::EnumNames(unsigned char* buffer, uint32_t* length) {
    // Names are read from data objects whose value equals kNamesMarker. *length is zeroed before
    // the load check, so it is 0 after kNotLoaded and after a failed search.
    if (length == nullptr) return CKR_ARGUMENTS_BAD;
    tag_H_DATA out{buffer, *length};
    *length = 0;
    if (m_pFunctionList == nullptr) return kNotLoaded;
    P11Template templ;
    templ.number(CKA_CLASS, CKO_DATA).bytes(CKA_VALUE, kNamesMarker, sizeof kNamesMarker);
    CK_OBJECT_HANDLE objects[kMaxListed];
    CK_ULONG found = 0;
    const uint32_t rv = find(templ, objects, kMaxListed, &found);
    if (rv != CKR_OK) return rv;

    std::vector<std::vector<unsigned char>> names;
    // At most kMaxNames distinct names are kept. Names that fail to read or exceed kMaxNameLength
    // are skipped, and duplicates are dropped by comparing with every kept name.
    for (CK_ULONG i = 0; i < found && names.size() < kMaxNames; ++i) {
        std::vector<unsigned char> name;
        if (readValue(objects[i], CKA_CONTAINER_NAME, kMaxNameLength, &name) != CKR_OK) continue;
        bool seen = false;
        for (const auto& kept : names) seen = seen || kept == name;
        if (!seen) names.push_back(std::move(name));
    }

    EntryWriter writer(&out);
    uint32_t result = CKR_OK;
    for (const auto& name : names) {
        if (!writer.fits(2 + name.size())) {
            // Entries already written stay, and *length reports their size along with
            // CKR_BUFFER_TOO_SMALL.
            result = CKR_BUFFER_TOO_SMALL;
            break;
        }
        // Names "A" and "BC" give 00 01 'A' 00 02 'B' 'C', seven bytes.
        writer.put({High(name.size()), Low(name.size())}, name);
    }
    *length = out.length;
    return result;
}

uint32_t CP11Inter::GetContainerState(const tag_H_DATA& name, unsigned keySpec, unsigned char* keyId,
                                      uint32_t* conType, uint32_t* keyState, tag_H_DATA* publicKey,
                                      tag_H_DATA* certificate) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    CK_OBJECT_HANDLE key = 0;
    // The container's public key, identified by class, key spec and name, must be unique.
    uint32_t rv = findOne(P11Template(CKO_PUBLIC_KEY, name, keySpec), &key);
    if (rv != CKR_OK) return rv;

    CK_KEY_TYPE keyType = 0;
    CK_ULONG typeLength = sizeof keyType;
    // An unreadable key type is taken as RSA, so the container then reports type 1 and its
    // modulus.
    if (readAttribute(key, CKA_KEY_TYPE, &keyType, &typeLength) != CKR_OK) keyType = CKK_RSA;
    const bool ec = keyType == CKK_EC || keyType == CKK_SM2;
    if (conType) *conType = ec ? 2 : 1;
    const CK_ATTRIBUTE_TYPE valueType = ec ? CKA_EC_POINT : CKA_MODULUS;

    if (keyState != nullptr) {
        uint64_t state = 0;
        CK_ULONG stateLength = sizeof state;
        // A key-state attribute that cannot be read reports state 2; otherwise its low 32 bits are
        // returned.
        if (readAttribute(key, kKeyStateAttribute, &state, &stateLength) != CKR_OK) {
            *keyState = 2;
        } else {
            *keyState = static_cast<uint32_t>(state & 0xFFFFFFFFu);
        }
    }
    if (keyId != nullptr) {
        CK_ULONG idLength = 1;
        // Reads a single byte, set to 0 when unreadable.
        if (readAttribute(key, CKA_CONTAINER_INDEX, keyId, &idLength) != CKR_OK) *keyId = 0;
    }

    // The public value is read only when a buffer is given. A read failure returns the error after
    // conType, keyState and keyId have already been written.
    if (publicKey != nullptr && publicKey->data != nullptr) {
        unsigned char value[kPublicValueBuffer] = {};
        CK_ULONG valueLength = sizeof value;
        rv = readAttribute(key, valueType, value, &valueLength);
        if (rv != CKR_OK) return rv;
        // SM2 points are stored without the point-format byte.
        const unsigned char* start = value;
        // An odd-length EC value starting with 0x04 loses that byte: a 65-byte point becomes 64
        // bytes.
        if (ec && valueLength > 0 && value[0] == 0x04 && valueLength % 2 == 1) {
            ++start;
            --valueLength;
        }
        // publicKey->length is the capacity on entry and the copied length on return.
        if (valueLength > publicKey->length) return CKR_BUFFER_TOO_SMALL;
        std::memcpy(publicKey->data, start, valueLength);
        publicKey->length = static_cast<uint32_t>(valueLength);
    }

    if (certificate != nullptr && certificate->data != nullptr) {
        const uint32_t capacity = certificate->length;
        certificate->length = 0;
        CK_OBJECT_HANDLE certs[2];
        CK_ULONG certCount = 0;
        rv = find(P11Template(CKO_CERTIFICATE, name, keySpec), certs, 2, &certCount);
        if (rv != CKR_OK) return rv;
        // A container without a certificate is not an error; the length stays 0.
        if (certCount == 0) return CKR_OK;
        certificate->length = capacity;
        // Of up to two matching certificates, only the first is read, again into the full
        // capacity.
        return readInto(certs[0], CKA_VALUE, certificate);
    }
    return CKR_OK;
}

uint32_t CP11Inter::GetPubKeyInfo(const tag_H_DATA& name, unsigned keySpec, tag_H_DATA* modulus,
                                  tag_H_DATA* exponent) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    CK_OBJECT_HANDLE key = 0;
    const uint32_t rv = findOne(P11Template(CKO_PUBLIC_KEY, name, keySpec), &key);
    if (rv != CKR_OK) return rv;
    // Only the key search can fail the call; errors reading either part are not returned.
    for (auto [out, type] : {std::pair{modulus, CKA_MODULUS}, std::pair{exponent, CKA_PUBLIC_EXPONENT}}) {
        if (out != nullptr) readInto(key, type, out);  // a missing one reads as empty
    }
    return CKR_OK;
}

uint32_t CP11Inter::DeleteObject(const tag_H_DATA& name, unsigned keySpec, bool byNameOnly) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    P11Template byName;
    byName.name(name);
    CK_OBJECT_HANDLE objects[kMaxDeleted];
    CK_ULONG found = 0;
    // With byNameOnly, every object carrying the container name matches, whatever its class or key
    // spec. Otherwise only data objects of that key spec match. At most kMaxDeleted are handled.
    uint32_t rv = byNameOnly ? find(byName, objects, kMaxDeleted, &found)
                             : find(P11Template(CKO_DATA, name, keySpec), objects, kMaxDeleted, &found);
    if (rv != CKR_OK) return rv;
    // No match is reported as kNotExactlyOne.
    if (found == 0) return kNotExactlyOne;

    // Private keys first: their device key pairs go with them.
    bool destroyed[kMaxDeleted] = {};
    uint32_t classError = CKR_OK;
    for (CK_ULONG i = 0; i < found; ++i) {
        CK_OBJECT_CLASS objectClass = 0;
        CK_ULONG length = sizeof objectClass;
        classError = readAttribute(objects[i], CKA_CLASS, &objectClass, &length);
        // An object whose class cannot be read is left for the second pass, which destroys it
        // anyway.
        if (classError != CKR_OK) continue;
        if (objectClass == CKO_PRIVATE_KEY) {
            rv = static_cast<uint32_t>(m_pFunctionList->C_DestroyObject(m_hSession, objects[i]));
            // A failed private-key deletion returns at once, before any other object is touched.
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
    // classError holds only the result of the last class read. It is returned only when every
    // destruction in the second pass succeeded.
    return firstError != CKR_OK ? firstError : classError;
}

uint32_t CP11Inter::DeleteKeyPair(const tag_H_DATA& name, unsigned keySpec, bool alsoPrivate) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    // Public halves go first; a search error stops before the private halves.
    const uint32_t rv = destroyAll(P11Template(CKO_PUBLIC_KEY, name, keySpec), kMaxDeleted);
    if (rv != CKR_OK || !alsoPrivate) return rv;
    return destroyAll(P11Template(CKO_PRIVATE_KEY, name, keySpec), kMaxDeleted);
}

uint32_t CP11Inter::DeleteCert(const tag_H_DATA& name, unsigned keySpec) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    // Removes up to kMaxDeleted certificates with this name and key spec.
    return destroyAll(P11Template(CKO_CERTIFICATE, name, keySpec), kMaxDeleted);
}

uint32_t CP11Inter::ContainerCertificates(const tag_H_DATA& name, unsigned keySpec, uint32_t maxLength,
                                          std::vector<std::vector<unsigned char>>* values) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    if (values == nullptr) return CKR_ARGUMENTS_BAD;
    values->clear();
    P11Template templ;
    templ.number(CKA_CLASS, CKO_CERTIFICATE).name(name);
    // keySpec 0 leaves the spec out, so certificates of every spec in the container match.
    if (keySpec != 0) templ.spec(keySpec);
    CK_OBJECT_HANDLE objects[kMaxCertificates];
    CK_ULONG found = 0;
    const uint32_t rv = find(templ, objects, kMaxCertificates, &found);
    if (rv != CKR_OK) return rv;
    for (CK_ULONG i = 0; i < found; ++i) {
        std::vector<unsigned char> value;
        // maxLength 0 skips reading, so values gets one empty entry per certificate. A failed or
        // oversized read also leaves an empty entry, keeping one entry per object.
        if (maxLength != 0) readValue(objects[i], CKA_VALUE, maxLength, &value);
        values->push_back(std::move(value));
    }
    return CKR_OK;
}

uint32_t CP11Inter::GetDeviceInfo(unsigned slot, _S_DEV_CONFIG* config) {
    // Calls the token library directly and needs no loaded module; a null config returns 0.
    if (config == nullptr) return 0;
    return static_cast<uint32_t>(P11_TOKEN_GetTokenInfo(slot, nullptr, config));
}

// ---- slots, login, token ----------------------------------------------------------------

uint32_t CP11Inter::GetSlotList(uint32_t* slots, uint32_t* count) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    if (slots == nullptr || count == nullptr) return CKR_ARGUMENTS_BAD;
    // Asks for up to 64 slots with a token present; per PKCS#11, more than that gives
    // CKR_BUFFER_TOO_SMALL, which is passed on. *count is the caller's capacity on entry and the
    // number copied on return, so extra slots are dropped.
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
    // A failed session query, such as on a session that was never opened, counts as not logged in.
    if (m_pFunctionList->C_GetSessionInfo(m_hSession, &info) != CKR_OK) return false;
    return info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
}

uint32_t CP11Inter::Login(const unsigned char* pin, uint32_t length) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    const CK_RV rv = m_pFunctionList->C_Login(m_hSession, CKU_USER, const_cast<unsigned char*>(pin), length);
    // A user already logged in, on this or another session, counts as success, so Login can be
    // repeated.
    const bool loggedIn = rv == CKR_USER_ALREADY_LOGGED_IN || rv == CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    return loggedIn ? CKR_OK : static_cast<uint32_t>(rv);
}

uint32_t CP11Inter::Login(const kavra::SecureBytes& pin) {
    return Login(pin.data(), static_cast<uint32_t>(pin.size()));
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

uint32_t CP11Inter::SetPIN(const kavra::SecureBytes& oldPin, const kavra::SecureBytes& newPin) {
    return SetPIN(oldPin.data(), static_cast<uint32_t>(oldPin.size()), newPin.data(),
                  static_cast<uint32_t>(newPin.size()));
}

uint32_t CP11Inter::GetTokenInfo(CK_TOKEN_INFO* info) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    CK_SESSION_INFO session{};
    // The slot is taken from the session, so this describes the token behind m_hSession.
    const CK_RV rv = m_pFunctionList->C_GetSessionInfo(m_hSession, &session);
    if (rv != CKR_OK) return static_cast<uint32_t>(rv);
    return static_cast<uint32_t>(m_pFunctionList->C_GetTokenInfo(session.slotID, info));
}

// ---- certificates -----------------------------------------------------------------------

uint32_t CP11Inter::ExportCert(const tag_H_DATA& name, unsigned keySpec, tag_H_DATA* certificate,
                               tag_H_DATA* subject) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    // A certificate buffer is required; subject is optional.
    if (certificate == nullptr || certificate->data == nullptr) return CKR_ARGUMENTS_BAD;
    CK_OBJECT_HANDLE cert = 0;
    uint32_t rv = findOne(P11Template(CKO_CERTIFICATE, name, keySpec), &cert);
    if (rv == CKR_OK) rv = readInto(cert, CKA_VALUE, certificate);
    // Only a too-small subject buffer fails the call. Other subject read errors leave subject at
    // length 0 and still return success.
    if (rv == CKR_OK && subject != nullptr && readInto(cert, kInfoAttribute, subject) == CKR_BUFFER_TOO_SMALL) {
        rv = CKR_BUFFER_TOO_SMALL;
    }
    return rv;
}

uint32_t CP11Inter::ImportCert(const tag_H_DATA& name, unsigned keySpec, const tag_H_DATA& certificate) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    const std::vector<unsigned char> subject = SubjectOf(certificate);
    // The bytes are decoded first, so input that is not a certificate leaves the stored one
    // untouched.
    if (subject.empty()) return CKR_DATA_INVALID;
    // Existing certificates of this name and spec are removed before the new one is created; if
    // creation then fails, the container has none.
    const uint32_t rv = DeleteCert(name, keySpec);
    if (rv != CKR_OK) return rv;
    P11Template templ(CKO_CERTIFICATE, name, keySpec);
    // Stored on the token as a public object, with the DER subject in kInfoAttribute.
    templ.number(CKA_CERTIFICATE_TYPE, CKC_X_509).stored(false);
    templ.data(CKA_VALUE, certificate).bytes(kInfoAttribute, subject);
    return create(templ, nullptr);
}

uint32_t CP11Inter::ImportP12Cert(const tag_H_DATA& name, unsigned keySpec, const tag_H_DATA& p12,
                                  const kavra::SecureBytes& password) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    const unsigned char* p = p12.data;
    P12Ptr file(p12.data != nullptr ? d2i_PKCS12(nullptr, &p, p12.length) : nullptr, PKCS12_free);
    if (!file) return CKR_DATA_INVALID;
    // OpenSSL takes the password as a C string: a wiped copy with its terminator.
    kavra::SecureBytes pass(password.begin(), password.end());
    pass.push_back(0);
    const char* passText = reinterpret_cast<const char*>(pass.data());
    // A file without a password may have been made with an empty or with no password.
    const bool macOk = PKCS12_verify_mac(file.get(), passText, -1) == 1 ||
                       (password.empty() && PKCS12_verify_mac(file.get(), nullptr, 0) == 1);
    // A wrong password gives CKR_PIN_INCORRECT only for files that carry a MAC; files without one
    // go straight to parsing.
    if (PKCS12_mac_present(file.get()) && !macOk) return CKR_PIN_INCORRECT;
    EVP_PKEY* rawKey = nullptr;
    X509* rawCert = nullptr;
    STACK_OF(X509)* rawChain = nullptr;
    // Parsing uses the same terminated password. The chain is parsed but never stored.
    if (PKCS12_parse(file.get(), passText, &rawKey, &rawCert, &rawChain) != 1) return CKR_DATA_INVALID;
    PkeyPtr key(rawKey, EVP_PKEY_free);
    X509Ptr cert(rawCert, X509_free);
    X509StackPtr chain(rawChain, FreeX509Stack);
    if (!key || !cert) return CKR_DATA_INVALID;
    RsaKeyComponents components;
    // Only RSA keys are accepted; any other key gives CKR_KEY_TYPE_INCONSISTENT.
    if (!RsaKeyComponentsOf(key.get(), &components)) return CKR_KEY_TYPE_INCONSISTENT;

    std::vector<unsigned char> der = DerOf(cert.get());
    // The certificate is re-encoded from the parsed one and imported before the key.
    uint32_t rv = ImportCert(name, keySpec, tag_H_DATA{der.data(), static_cast<uint32_t>(der.size())});
    if (rv != CKR_OK) return rv;
    rv = ImportPriKey(name, keySpec, components);
    // A failed key import removes the new certificate, so the container ends without one;
    // ImportCert had already removed the earlier certificate.
    if (rv != CKR_OK) DeleteCert(name, keySpec);
    return rv;
}

uint32_t CP11Inter::GetKavraCerts(tag_H_DATA* names, tag_H_DATA* certificates) {
    if (names == nullptr || certificates == nullptr) return CKR_ARGUMENTS_BAD;
    // Both writers zero their output lengths before the load check, so every return leaves the
    // lists empty or holding the entries written so far.
    EntryWriter nameList(names);
    EntryWriter certList(certificates);
    if (m_pFunctionList == nullptr) return kNotLoaded;
    P11Template templ;
    // Matches every certificate on the token, up to kMaxListed.
    templ.number(CKA_CLASS, CKO_CERTIFICATE);
    CK_OBJECT_HANDLE objects[kMaxListed];
    CK_ULONG found = 0;
    const uint32_t rv = find(templ, objects, kMaxListed, &found);
    if (rv != CKR_OK) return rv;
    for (CK_ULONG i = 0; i < found; ++i) {
        std::vector<unsigned char> value, spec, name;
        // Skipped: certificates whose value, key spec or name cannot be read, values over
        // kMaxListedCertificate bytes, key specs that are not one byte, and names over 255 bytes.
        if (readValue(objects[i], CKA_VALUE, kMaxListedCertificate, &value) != CKR_OK ||
            readValue(objects[i], CKA_KEY_SPEC, 1, &spec) != CKR_OK || spec.size() != 1 ||
            readValue(objects[i], CKA_CONTAINER_NAME, kMaxListedCertificateName, &name) != CKR_OK ||
            name.size() > 0xFF) {
            continue;
        }
        // A certificate is written only when both of its entries fit, which keeps the two lists
        // aligned.
        if (!nameList.fits(2 + name.size()) || !certList.fits(2 + value.size())) return CKR_BUFFER_TOO_SMALL;
        // Name entries hold one key-spec byte and one length byte, hence the 255-byte name limit;
        // certificate entries use two length bytes.
        nameList.put({spec[0], Low(name.size())}, name);
        certList.put({High(value.size()), Low(value.size())}, value);
    }
    return CKR_OK;
}

// ---- data objects -----------------------------------------------------------------------

uint32_t CP11Inter::ReadObject(const tag_H_DATA& name, unsigned keySpec, tag_H_DATA* info, tag_H_DATA* value) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    CK_OBJECT_HANDLE object = 0;
    // Exactly one data object of this name and key spec must match. info is read before value, and
    // the first failure stops the call.
    uint32_t rv = findOne(P11Template(CKO_DATA, name, keySpec), &object);
    if (rv == CKR_OK && info != nullptr) rv = readInto(object, kInfoAttribute, info);
    if (rv == CKR_OK && value != nullptr) rv = readInto(object, CKA_VALUE, value);
    return rv;
}

uint32_t CP11Inter::CreateObject(const tag_H_DATA& name, unsigned keySpec, const tag_H_DATA& info,
                                 const tag_H_DATA& value) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    // The new object is stored before the old one goes, so a refused or failed write keeps it.
    CK_OBJECT_HANDLE old[kMaxDeleted];
    CK_ULONG oldCount = 0;
    // Only the first kMaxDeleted old objects are found, and only they are removed later.
    uint32_t rv = find(P11Template(CKO_DATA, name, keySpec), old, kMaxDeleted, &oldCount);
    if (rv != CKR_OK) return rv;
    P11Template templ(CKO_DATA, name, keySpec);
    // CKA_PRIVATE is not set, so it takes the module's default.
    templ.flag(CKA_TOKEN, true).data(CKA_VALUE, value).data(kInfoAttribute, info);
    rv = create(templ, nullptr);
    if (rv != CKR_OK) return rv;
    // Deletion failures are ignored, since the new object already exists.
    for (CK_ULONG i = 0; i < oldCount; ++i) m_pFunctionList->C_DestroyObject(m_hSession, old[i]);
    return CKR_OK;
}

uint32_t CP11Inter::EnumObjects(unsigned keySpec, tag_H_DATA* names, tag_H_DATA* infos) {
    // As in GetKavraCerts, both outputs are emptied before the load check.
    if (names == nullptr || infos == nullptr) return CKR_ARGUMENTS_BAD;
    EntryWriter nameList(names);
    EntryWriter infoList(infos);
    if (m_pFunctionList == nullptr) return kNotLoaded;
    P11Template templ;
    // Data objects of this key spec across all containers, up to kMaxListed.
    templ.number(CKA_CLASS, CKO_DATA).spec(keySpec);
    CK_OBJECT_HANDLE objects[kMaxListed];
    CK_ULONG found = 0;
    const uint32_t rv = find(templ, objects, kMaxListed, &found);
    if (rv != CKR_OK) return rv;
    for (CK_ULONG i = 0; i < found; ++i) {
        std::vector<unsigned char> name, info;
        // readValue clears first, so a failed read leaves an empty field. Every object therefore
        // gives one entry in each list, and an empty name is written as 00 00.
        readValue(objects[i], CKA_CONTAINER_NAME, kMaxObjectField, &name);
        readValue(objects[i], kInfoAttribute, kMaxObjectField, &info);
        // Returns CKR_BUFFER_TOO_SMALL with the entries written so far kept.
        if (!nameList.fits(2 + name.size()) || !infoList.fits(2 + info.size())) return CKR_BUFFER_TOO_SMALL;
        nameList.put({High(name.size()), Low(name.size())}, name);
        infoList.put({High(info.size()), Low(info.size())}, info);
    }
    return CKR_OK;
}

// ---- key pairs --------------------------------------------------------------------------

uint32_t CP11Inter::GenerateKeyPair(const tag_H_DATA& name, unsigned keySpec, uint32_t modulusBits) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    // The container's existing pair is deleted before generation, so a failed generation leaves
    // the container without a pair.
    const uint32_t rv = DeleteKeyPair(name, keySpec, true);
    if (rv != CKR_OK) return rv;
    P11Template pub;
    // The public template sets only CKA_TOKEN among the storage flags, so CKA_PRIVATE takes the
    // module's default; the private half is a private token object.
    pub.flag(CKA_TOKEN, true)
        .number(CKA_MODULUS_BITS, modulusBits)
        .bytes(CKA_PUBLIC_EXPONENT, kRsaExponent, sizeof kRsaExponent)
        .spec(keySpec)
        .name(name);
    P11Template priv;
    priv.stored(true).spec(keySpec).name(name);
    // RSA key-pair generation takes no parameter; modulusBits in the public template sets the key
    // size.
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pubKey = 0, privKey = 0;
    // The new handles are not kept; the pair is found later by name and key spec.
    return static_cast<uint32_t>(m_pFunctionList->C_GenerateKeyPair(m_hSession, &mechanism, pub.attributes(),
                                                                    pub.count(), priv.attributes(), priv.count(),
                                                                    &pubKey, &privKey));
}

uint32_t CP11Inter::ImportPriKey(const tag_H_DATA& name, unsigned keySpec, const RsaKeyComponents& key) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    // Both halves of the existing pair are removed before the private key is created from the
    // components.
    uint32_t rv = DeleteKeyPair(name, keySpec, true);
    if (rv != CKR_OK) return rv;
    P11Template priv(CKO_PRIVATE_KEY, name, keySpec);
    priv.number(CKA_KEY_TYPE, CKK_RSA)
        .stored(true)
        .bytes(CKA_MODULUS, key.modulus)
        .bytes(CKA_PUBLIC_EXPONENT, key.publicExponent)
        .bytes(CKA_PRIVATE_EXPONENT, key.privateExponent)
        .bytes(CKA_PRIME_1, key.prime1)
        .bytes(CKA_PRIME_2, key.prime2)
        .bytes(CKA_EXPONENT_1, key.exponent1)
        .bytes(CKA_EXPONENT_2, key.exponent2)
        .bytes(CKA_COEFFICIENT, key.coefficient);
    CK_OBJECT_HANDLE privKey = 0;
    rv = create(priv, &privKey);
    if (rv != CKR_OK) return rv;
    // The public half is built from the same modulus and exponent. ImportPubKey deletes public
    // keys again, though none remain by now.
    rv = ImportPubKey(name, keySpec, tag_H_DATA{const_cast<unsigned char*>(key.modulus.data()),
                                                static_cast<uint32_t>(key.modulus.size())},
                      tag_H_DATA{const_cast<unsigned char*>(key.publicExponent.data()),
                                 static_cast<uint32_t>(key.publicExponent.size())});
    // Without its public half the container would not show the pair: take it back.
    if (rv != CKR_OK) m_pFunctionList->C_DestroyObject(m_hSession, privKey);
    return rv;
}

uint32_t CP11Inter::ImportPubKey(const tag_H_DATA& name, unsigned keySpec, const tag_H_DATA& modulus,
                                 const tag_H_DATA& exponent) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    // Only public keys are removed, so the container's private key survives.
    const uint32_t rv = DeleteKeyPair(name, keySpec, false);
    if (rv != CKR_OK) return rv;
    P11Template pub(CKO_PUBLIC_KEY, name, keySpec);
    // Stored as a public token object of key type RSA.
    pub.number(CKA_KEY_TYPE, CKK_RSA).stored(false).data(CKA_MODULUS, modulus).data(CKA_PUBLIC_EXPONENT, exponent);
    return create(pub, nullptr);
}

// ---- operations with a container's key --------------------------------------------------

uint32_t CP11Inter::oneShot(CK_C_EncryptInit init, CK_C_Encrypt run, CK_OBJECT_HANDLE key,
                            CK_MECHANISM_TYPE mechanism, const tag_H_DATA& in, tag_H_DATA* out) {
    // out->length is the capacity on entry. After success it holds the output size, after
    // CKR_BUFFER_TOO_SMALL the size the module needs, and after other errors 0.
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    CK_MECHANISM m{mechanism, nullptr, 0};
    CK_RV rv = init(m_hSession, &m, key);
    CK_ULONG length = out->length;
    // The run step is skipped when init fails.
    if (rv == CKR_OK) rv = run(m_hSession, in.data, in.length, out->data, &length);
    out->length = rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL ? static_cast<uint32_t>(length) : 0;
    return static_cast<uint32_t>(rv);
}

uint32_t CP11Inter::withContainerKey(CK_OBJECT_CLASS keyClass, const tag_H_DATA& name, unsigned keySpec,
                                     CK_C_EncryptInit init, CK_C_Encrypt run, const tag_H_DATA& in,
                                     tag_H_DATA* out) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    CK_OBJECT_HANDLE key = 0;
    // The key must be the only one of its class, name and key spec.
    uint32_t rv = findOne(P11Template(keyClass, name, keySpec), &key);
    if (rv != CKR_OK) return rv;
    CK_KEY_TYPE keyType = CKK_RSA;
    CK_ULONG length = sizeof keyType;
    // Unlike GetContainerState, an unreadable key type fails the call here.
    rv = readAttribute(key, CKA_KEY_TYPE, &keyType, &length);
    if (rv != CKR_OK) return rv;
    // SM2 and EC keys use CKM_SM2 and all others use CKM_RSA_PKCS; the caller cannot choose.
    const CK_MECHANISM_TYPE mechanism = keyType == CKK_SM2 || keyType == CKK_EC ? CKM_SM2 : CKM_RSA_PKCS;
    return oneShot(init, run, key, mechanism, in, out);
}

uint32_t CP11Inter::Encrypt(const tag_H_DATA& name, unsigned keySpec, const tag_H_DATA& in, tag_H_DATA* out) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    // Uses the container's public key; Decrypt uses the private key of the same container.
    return withContainerKey(CKO_PUBLIC_KEY, name, keySpec, m_pFunctionList->C_EncryptInit, m_pFunctionList->C_Encrypt,
                            in, out);
}

uint32_t CP11Inter::Decrypt(const tag_H_DATA& name, unsigned keySpec, const tag_H_DATA& in, tag_H_DATA* out) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    return withContainerKey(CKO_PRIVATE_KEY, name, keySpec, m_pFunctionList->C_DecryptInit, m_pFunctionList->C_Decrypt,
                            in, out);
}

uint32_t CP11Inter::Sign(unsigned keySpec, CK_MECHANISM_TYPE mechanism, const tag_H_DATA& data,
                         tag_H_DATA* signature) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    P11Template templ;
    // Matches any private key with this spec, whatever its container. The first handle the module
    // returns is used, and further matches are not detected.
    templ.number(CKA_CLASS, CKO_PRIVATE_KEY).spec(keySpec);
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG found = 0;
    const uint32_t rv = find(templ, &key, 1, &found);
    if (rv != CKR_OK) return rv;
    if (found == 0) return kNotExactlyOne;
    return oneShot(m_pFunctionList->C_SignInit, m_pFunctionList->C_Sign, key, mechanism, data, signature);
}

uint32_t CP11Inter::Verify(CK_MECHANISM_TYPE mechanism, const tag_H_DATA& data, const tag_H_DATA& signature) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    P11Template templ;
    // Needs exactly one public key on the whole token, whatever its container or spec.
    templ.number(CKA_CLASS, CKO_PUBLIC_KEY);
    CK_OBJECT_HANDLE key = 0;
    CK_RV rv = findOne(templ, &key);
    if (rv != CKR_OK) return static_cast<uint32_t>(rv);
    CK_MECHANISM m{mechanism, nullptr, 0};
    rv = m_pFunctionList->C_VerifyInit(m_hSession, &m, key);
    if (rv == CKR_OK) {
        // The module's code separates a good signature (CKR_OK) from a bad one, such as
        // CKR_SIGNATURE_INVALID.
        rv = m_pFunctionList->C_Verify(m_hSession, data.data, data.length, signature.data, signature.length);
    }
    return static_cast<uint32_t>(rv);
}

// ---- session secret keys ----------------------------------------------------------------

uint32_t CP11Inter::GenerateKey(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE* key) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    if (key == nullptr) return CKR_ARGUMENTS_BAD;
    P11Template templ;
    // The template has no key type, so the mechanism determines it. The key lives only in the
    // session and is extractable, so ExportSessionKey can read it.
    templ.sessionSecretKey();
    CK_MECHANISM m{mechanism, nullptr, 0};
    *key = 0;
    return static_cast<uint32_t>(
        m_pFunctionList->C_GenerateKey(m_hSession, &m, templ.attributes(), templ.count(), key));
}

uint32_t CP11Inter::ImportSessionKey(CK_KEY_TYPE keyType, const kavra::SecureBytes& value, CK_OBJECT_HANDLE* key) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    if (key == nullptr) return CKR_ARGUMENTS_BAD;
    P11Template templ;
    // The same session-key template, plus the caller's key type and value.
    templ.sessionSecretKey().number(CKA_KEY_TYPE, keyType).bytes(CKA_VALUE, value);
    return create(templ, key);
}

uint32_t CP11Inter::ExportSessionKey(CK_OBJECT_HANDLE key, kavra::SecureBytes* value) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    if (value == nullptr) return CKR_ARGUMENTS_BAD;
    value->clear();
    CK_ULONG length = 0;
    // The same two-pass read as readValue, but with no length limit, into a SecureBytes buffer.
    uint32_t rv = readAttribute(key, CKA_VALUE, nullptr, &length);
    if (rv != CKR_OK) return rv;
    value->resize(length);
    if (length != 0) rv = readAttribute(key, CKA_VALUE, value->data(), &length);
    value->resize(rv == CKR_OK ? length : 0);
    return rv;
}

uint32_t CP11Inter::multiPart(CK_C_EncryptInit init, CK_C_EncryptUpdate update, CK_C_EncryptFinal final,
                              CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const tag_H_DATA& iv,
                              const tag_H_DATA& in, tag_H_DATA* out) {
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    // A null data pointer means capacity 0.
    const uint32_t capacity = out->data != nullptr ? out->length : 0;
    out->length = 0;
    // An empty IV becomes a null mechanism parameter.
    CK_MECHANISM m{mechanism, iv.length != 0 ? iv.data : nullptr, iv.length};
    CK_RV rv = init(m_hSession, &m, key);
    if (rv != CKR_OK) return static_cast<uint32_t>(rv);
    CK_ULONG part = capacity;
    rv = update(m_hSession, in.data, in.length, out->data, &part);
    if (rv != CKR_OK) return static_cast<uint32_t>(rv);
    // Each length the module reports is checked against the capacity before it is used.
    if (part > capacity) return CKR_BUFFER_TOO_SMALL;
    // Final writes into the space left after the update output. With capacity 32 and 16 bytes from
    // update, final gets 16 bytes at offset 16.
    CK_ULONG last = capacity - part;
    rv = final(m_hSession, out->data != nullptr ? out->data + part : nullptr, &last);
    if (rv != CKR_OK) return static_cast<uint32_t>(rv);
    if (last > capacity - part) return CKR_BUFFER_TOO_SMALL;
    // out->length is set only on full success and stays 0 after every error.
    out->length = static_cast<uint32_t>(part + last);
    return CKR_OK;
}

uint32_t CP11Inter::DevCipherEncrypt(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const tag_H_DATA& iv,
                                     const tag_H_DATA& in, tag_H_DATA* out) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    // Passes the encryption entry points; DevCipherDecrypt passes the decryption ones and is
    // handled the same way.
    return multiPart(m_pFunctionList->C_EncryptInit, m_pFunctionList->C_EncryptUpdate,
                     m_pFunctionList->C_EncryptFinal, key, mechanism, iv, in, out);
}

uint32_t CP11Inter::DevCipherDecrypt(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const tag_H_DATA& iv,
                                     const tag_H_DATA& in, tag_H_DATA* out) {
    if (m_pFunctionList == nullptr) return kNotLoaded;
    return multiPart(m_pFunctionList->C_DecryptInit, m_pFunctionList->C_DecryptUpdate,
                     m_pFunctionList->C_DecryptFinal, key, mechanism, iv, in, out);
}
