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
#include <kavra/secure_bytes.h>
#include <openssl/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct _S_DEV_CONFIG;
class P11Template;

// A byte buffer with its length. As input: the number of bytes. As output: the capacity
// on entry and the number of bytes written on return.
struct tag_H_DATA {
    unsigned char* data = nullptr;
    uint32_t length = 0;
};

// An RSA key for an import: the public values and, wiped with the object, the private
// exponent and the CRT values.
struct RsaKeyComponents {
    std::vector<unsigned char> modulus;
    std::vector<unsigned char> publicExponent;
    kavra::SecureBytes privateExponent;
    kavra::SecureBytes prime1;
    kavra::SecureBytes prime2;
    kavra::SecureBytes exponent1;
    kavra::SecureBytes exponent2;
    kavra::SecureBytes coefficient;
};

// The components of an OpenSSL RSA key; false for another kind of key.
bool RsaKeyComponentsOf(const EVP_PKEY* key, RsaKeyComponents* components);

// The module loaded in this process; unloaded at exit (C_Finalize is never called).
class CInsideP11Load {
public:
    ~CInsideP11Load();
    CK_FUNCTION_LIST* functionList = nullptr;
    void* libraryHandle = nullptr;
};

class CP11Inter {
public:
    // The module's file name, loaded by the bare name so that the dynamic loader's search
    // path (LD_LIBRARY_PATH, the package's ld.so configuration) finds it.
    static constexpr const char* kModuleFileName = "libV8P11_ORBA_XJ.so";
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

    // Loads the module unless this process already has one loaded. A bare file name is
    // looked up by the dynamic loader, then in the installation directory
    // (KAVRA_INSTALL_DIR); a path is loaded as it is.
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
    // CKR_USER_ALREADY_LOGGED_IN and CKR_USER_ANOTHER_ALREADY_LOGGED_IN count as success.
    uint32_t Login(const unsigned char* pin, uint32_t length);
    uint32_t Login(const kavra::SecureBytes& pin);
    uint32_t Logout();
    uint32_t SetPIN(const unsigned char* oldPin, uint32_t oldLength, const unsigned char* newPin,
                    uint32_t newLength);
    uint32_t SetPIN(const kavra::SecureBytes& oldPin, const kavra::SecureBytes& newPin);
    uint32_t GetTokenInfo(CK_TOKEN_INFO* info);
    // The one certificate of the name and key spec: CKA_VALUE and, when subject is given,
    // its subject (attribute 0x101, length 0 when the object has none); too small a
    // capacity is CKR_BUFFER_TOO_SMALL.
    uint32_t ExportCert(const tag_H_DATA& name, unsigned keySpec, tag_H_DATA* certificate,
                        tag_H_DATA* subject = nullptr);
    // Replaces the certificates of the name and key spec with one public token
    // certificate; its subject is taken from the DER bytes. Bytes that do not decode as a
    // certificate are CKR_DATA_INVALID, and nothing on the key changes.
    uint32_t ImportCert(const tag_H_DATA& name, unsigned keySpec, const tag_H_DATA& certificate);
    // A PKCS #12 file holding one certificate and its RSA key: the certificate, then the
    // key pair; when the key cannot be imported the certificate is deleted again.
    // CKR_DATA_INVALID for a file that does not decode, CKR_PIN_INCORRECT for a wrong
    // password, CKR_KEY_TYPE_INCONSISTENT for a key that is not RSA.
    uint32_t ImportP12Cert(const tag_H_DATA& name, unsigned keySpec, const tag_H_DATA& p12,
                           const kavra::SecureBytes& password);
    // Every certificate on the key (at most 100; those longer than 2048 bytes, and those
    // whose name does not fit its length byte, are left out). names: key spec byte, name
    // length byte, name; certificates: 2-byte big-endian length, DER bytes. Entries pair
    // up by position; one that does not fit either list ends both with
    // CKR_BUFFER_TOO_SMALL.
    uint32_t GetKavraCerts(tag_H_DATA* names, tag_H_DATA* certificates);

    // Data objects of a container (CKO_DATA with the name and key spec), each holding an
    // application's value (CKA_VALUE) and a description (attribute 0x101).
    // ReadObject: the one such object; info and value may be null (not read).
    uint32_t ReadObject(const tag_H_DATA& name, unsigned keySpec, tag_H_DATA* info, tag_H_DATA* value);
    // Deletes the container's data objects of the key spec, then stores a new one.
    uint32_t CreateObject(const tag_H_DATA& name, unsigned keySpec, const tag_H_DATA& info,
                          const tag_H_DATA& value);
    // Data objects of the key spec (at most 100): their names and their descriptions, each
    // entry a 2-byte big-endian length and at most kMaxObjectField bytes (empty when the
    // attribute is missing or longer). Entries pair up by position; one that does not fit
    // either list ends both with CKR_BUFFER_TOO_SMALL.
    uint32_t EnumObjects(unsigned keySpec, tag_H_DATA* names, tag_H_DATA* infos);
    static constexpr uint32_t kMaxObjectField = 1024;

    // RSA key pairs of a container. Each first deletes the container's key objects of the
    // key spec (ImportPubKey: the public key only). ImportPriKey stores the private key
    // (into a device key pair) and its public key.
    uint32_t GenerateKeyPair(const tag_H_DATA& name, unsigned keySpec, uint32_t modulusBits);
    uint32_t ImportPriKey(const tag_H_DATA& name, unsigned keySpec, const RsaKeyComponents& key);
    uint32_t ImportPubKey(const tag_H_DATA& name, unsigned keySpec, const tag_H_DATA& modulus,
                          const tag_H_DATA& exponent);

    // One-part operations with a container's key; RSA keys use CKM_RSA_PKCS, SM2 keys
    // CKM_SM2. Outputs: capacity in, length out (the length needed with
    // CKR_BUFFER_TOO_SMALL). Encrypt: the one public key of the name and key spec;
    // Decrypt: the one private key of the name and key spec.
    uint32_t Encrypt(const tag_H_DATA& name, unsigned keySpec, const tag_H_DATA& in, tag_H_DATA* out);
    uint32_t Decrypt(const tag_H_DATA& name, unsigned keySpec, const tag_H_DATA& in, tag_H_DATA* out);
    // Sign: the first private key of the key spec; Verify: the only public key of the key.
    uint32_t Sign(unsigned keySpec, CK_MECHANISM_TYPE mechanism, const tag_H_DATA& data, tag_H_DATA* signature);
    uint32_t Verify(CK_MECHANISM_TYPE mechanism, const tag_H_DATA& data, const tag_H_DATA& signature);

    // Session secret keys (session objects) and the ciphers of the device with them.
    uint32_t GenerateKey(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE* key);
    uint32_t ImportSessionKey(CK_KEY_TYPE keyType, const kavra::SecureBytes& value, CK_OBJECT_HANDLE* key);
    uint32_t ExportSessionKey(CK_OBJECT_HANDLE key, kavra::SecureBytes* value);
    // Init, one Update over the whole input, Final; iv is the mechanism parameter (may be
    // empty).
    uint32_t DevCipherEncrypt(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const tag_H_DATA& iv,
                              const tag_H_DATA& in, tag_H_DATA* out);
    uint32_t DevCipherDecrypt(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const tag_H_DATA& iv,
                              const tag_H_DATA& in, tag_H_DATA* out);

    CK_FUNCTION_LIST* functionList() const { return m_pFunctionList; }
    CK_SESSION_HANDLE session() const { return m_hSession; }

    // The process-wide holder (tests look at it).
    static CInsideP11Load& loaded();

private:
    // One search: init, one C_FindObjects of at most maxCount, final.
    uint32_t find(const P11Template& templ, CK_OBJECT_HANDLE* objects, CK_ULONG maxCount, CK_ULONG* found);
    // The one object of a search; kNotExactlyOne (0x20) for none or more.
    uint32_t findOne(const P11Template& templ, CK_OBJECT_HANDLE* object);
    // Destroys what a search of at most maxCount finds; search errors are returned,
    // destruction errors are not.
    uint32_t destroyAll(const P11Template& templ, CK_ULONG maxCount);
    uint32_t create(const P11Template& templ, CK_OBJECT_HANDLE* object);
    // Reads one attribute into buffer (capacity *length); *length receives its length.
    uint32_t readAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, void* buffer, CK_ULONG* length);
    // The same into an output buffer: capacity in, length out.
    uint32_t readInto(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, tag_H_DATA* out);
    // An attribute of at most maxLength bytes.
    uint32_t readValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, CK_ULONG maxLength,
                       std::vector<unsigned char>* value);
    // One-part operation with a key: init, then the one call.
    uint32_t oneShot(CK_C_EncryptInit init, CK_C_Encrypt run, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism,
                     const tag_H_DATA& in, tag_H_DATA* out);
    // Init, one Update over the whole input, Final.
    uint32_t multiPart(CK_C_EncryptInit init, CK_C_EncryptUpdate update, CK_C_EncryptFinal final,
                       CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const tag_H_DATA& iv,
                       const tag_H_DATA& in, tag_H_DATA* out);
    // oneShot with the one key of a class, name and key spec; CKM_SM2 for an SM2 key,
    // else CKM_RSA_PKCS.
    uint32_t withContainerKey(CK_OBJECT_CLASS keyClass, const tag_H_DATA& name, unsigned keySpec,
                              CK_C_EncryptInit init, CK_C_Encrypt run, const tag_H_DATA& in, tag_H_DATA* out);
    void openSessionInto(unsigned slot, CK_SESSION_HANDLE* handle);

    CK_FUNCTION_LIST* m_pFunctionList = nullptr;
    CK_SESSION_HANDLE m_hSession = 0;
    CK_SESSION_HANDLE m_hExtraSession = 0;  // the constructor's session
};
