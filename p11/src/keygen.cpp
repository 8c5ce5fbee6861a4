// Key generation: RSA and SM2 key pairs generated in a device key pair, with their public
// and private key objects stored on the key.
#include <kavra/p11_token.h>

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "module.h"
#include "session_list.h"

using namespace kavra::p11;

namespace kavra::p11 {
// Checks run before anything reaches the key: whether the slot offers the mechanism with the given
// flag, and whether this session may create a token object that is private.
CK_RV CheckMechanismFlag(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_FLAGS flag);
CK_RV CheckCreateRules(const Session& session, bool tokenObject, bool privateObject);
}  // namespace kavra::p11

namespace {

// Vendor attribute types under which an SM2 public key's x and y halves, 32 bytes each, are stored
// next to the full CKA_EC_POINT value.
constexpr CK_ATTRIBUTE_TYPE kSm2PointX = 0x00010002UL;
constexpr CK_ATTRIBUTE_TYPE kSm2PointY = 0x00010003UL;

// Returns the first entry of the type that has a value pointer. An entry with a null pValue counts
// as absent, and a null template with count 0 finds nothing.
const CK_ATTRIBUTE* FindAttr(const CK_ATTRIBUTE* templ, CK_ULONG count, CK_ATTRIBUTE_TYPE type) {
    for (CK_ULONG i = 0; i < count; ++i) {
        if (templ[i].type == type && templ[i].pValue) return &templ[i];
    }
    return nullptr;
}

// A null attribute gives an empty vector, which the callers below treat as "not given".
std::vector<uint8_t> AttrBytes(const CK_ATTRIBUTE* a) {
    if (!a) return {};
    const auto* p = static_cast<const uint8_t*>(a->pValue);
    return std::vector<uint8_t>(p, p + a->ulValueLen);
}

// Owns the values of a template under construction.
class TemplateBuilder {
public:
    // Copies the bytes, so the caller's buffer may go away after the call. Entries keep their
    // order of addition in the built template.
    void add(CK_ATTRIBUTE_TYPE type, const void* data, size_t length) {
        values_.emplace_back(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
        types_.push_back(type);
    }
    void add(CK_ATTRIBUTE_TYPE type, const std::vector<uint8_t>& value) { add(type, value.data(), value.size()); }
    // CK_BBOOL is one byte: CK_TRUE or CK_FALSE.
    void addBool(CK_ATTRIBUTE_TYPE type, bool value) {
        const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
        add(type, &b, 1);
    }
    // Stores the native sizeof(CK_ULONG) bytes, the form PKCS#11 templates use for ulong
    // attributes.
    void addUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) { add(type, &value, sizeof value); }
    void addByte(CK_ATTRIBUTE_TYPE type, CK_BYTE value) { add(type, &value, 1); }
    // Copies an attribute of the caller's template if present.
    void copy(const CK_ATTRIBUTE* templ, CK_ULONG count, CK_ATTRIBUTE_TYPE type) {
        if (const CK_ATTRIBUTE* a = FindAttr(templ, count, type)) add(type, a->pValue, a->ulValueLen);
    }
    // The returned attributes point into values_, so the builder must outlive them. An empty
    // value, such as a copied zero-length CKA_LABEL, gets a null pValue with length 0.
    std::vector<CK_ATTRIBUTE> build() {
        std::vector<CK_ATTRIBUTE> out;
        for (size_t i = 0; i < types_.size(); ++i) {
            out.push_back({types_[i], values_[i].empty() ? nullptr : values_[i].data(), values_[i].size()});
        }
        return out;
    }

private:
    // Parallel to values_: types_[i] names the value in values_[i].
    std::vector<CK_ATTRIBUTE_TYPE> types_;
    std::vector<std::vector<uint8_t>> values_;
};

// Raw MD5 of the data, 16 bytes on success. It is used only as the default container name.
std::vector<uint8_t> Md5(const std::vector<uint8_t>& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    return std::vector<uint8_t>(digest, digest + length);
}

}  // namespace

// Checks the session and the arguments, then refuses every request: no path generates a key.
KAVRA_P11_API CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR, CK_ULONG,
                                  CK_OBJECT_HANDLE_PTR phKey) {
    return ModuleGuarded("C_GenerateKey", [&]() -> CK_RV {
        P11_LOCK();
        P11_REQUIRE_INIT();
        if (!Sessions().find(hSession)) return CKR_SESSION_HANDLE_INVALID;
        if (!pMechanism || !phKey) return CKR_ARGUMENTS_BAD;
        // Secret-key objects cannot be kept on the key.
        return CKR_FUNCTION_NOT_SUPPORTED;
    });
}

// Generates an RSA (1024 or 2048 bits, exponent 65537) or SM2 key pair in a key container, then
// stores a private key object holding the container index and a public key object carrying the
// public value. Each object takes label and ID from its own template, else from the other. Both
// share the key spec and the container name.
KAVRA_P11_API CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                      CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                                      CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                                      CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
    return ModuleGuarded("C_GenerateKeyPair", [&]() -> CK_RV {
        P11_LOCK();
        Trace(5, "C_GenerateKeyPair Session=%08lX", hSession);
        P11_REQUIRE_INIT();
        Session* session = Sessions().find(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        // A null template is accepted only with a zero count; the handles are cleared before any
        // later check can fail.
        if (!pMechanism || !phPublicKey || !phPrivateKey || (!pPublicKeyTemplate && ulPublicKeyAttributeCount) ||
            (!pPrivateKeyTemplate && ulPrivateKeyAttributeCount)) {
            return CKR_ARGUMENTS_BAD;
        }
        *phPublicKey = 0;
        *phPrivateKey = 0;
        // The handles are already 0 here, so each failure from this point leaves both outputs 0.
        if (CK_RV rv = CheckInputTemplate(pPublicKeyTemplate, ulPublicKeyAttributeCount); rv != CKR_OK) return rv;
        if (CK_RV rv = CheckInputTemplate(pPrivateKeyTemplate, ulPrivateKeyAttributeCount); rv != CKR_OK) return rv;
        const CK_MECHANISM_TYPE mechanism = pMechanism->mechanism;
        // Only these two mechanisms are generated; any other gives CKR_MECHANISM_INVALID before
        // the key is asked.
        if (mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN && mechanism != CKM_SM2_KEY_PAIR_GEN) return CKR_MECHANISM_INVALID;
        if (CK_RV rv = CheckMechanismFlag(session->slot, mechanism, CKF_GENERATE_KEY_PAIR); rv != CKR_OK) return rv;
        // Both objects are stored on the key; the private one is private.
        if (CK_RV rv = CheckCreateRules(*session, true, true); rv != CKR_OK) return rv;

        const CK_ATTRIBUTE* pub = pPublicKeyTemplate;
        const CK_ULONG pubCount = ulPublicKeyAttributeCount;
        const CK_ATTRIBUTE* priv = pPrivateKeyTemplate;
        const CK_ULONG privCount = ulPrivateKeyAttributeCount;

        const bool sm2 = mechanism == CKM_SM2_KEY_PAIR_GEN;
        // 256 is the bit size passed for SM2. For RSA it is replaced by CKA_MODULUS_BITS. The
        // exponent is 65537 as big-endian bytes.
        CK_ULONG bits = 256;
        std::vector<uint8_t> exponent = {0x01, 0x00, 0x01};
        if (!sm2) {
            const CK_ATTRIBUTE* bitsAttr = FindAttr(pub, pubCount, CKA_MODULUS_BITS);
            if (!bitsAttr) return CKR_TEMPLATE_INCOMPLETE;
            // The value must be exactly a CK_ULONG. For example, a 4-byte value where CK_ULONG has
            // 8 bytes is rejected rather than read in part.
            if (bitsAttr->ulValueLen != sizeof(CK_ULONG)) return CKR_ATTRIBUTE_VALUE_INVALID;
            std::memcpy(&bits, bitsAttr->pValue, sizeof bits);
            // For example, 3072 gives CKR_KEY_SIZE_RANGE.
            if (bits != 1024 && bits != 2048) return CKR_KEY_SIZE_RANGE;
            if (const CK_ATTRIBUTE* e = FindAttr(pub, pubCount, CKA_PUBLIC_EXPONENT)) {
                // The key generates with the exponent 65537 only.
                std::vector<uint8_t> given = AttrBytes(e);
                // Leading zero bytes are skipped before comparing, so 00 01 00 01 matches. An
                // empty value, or 01 00 00 01, gives CKR_ATTRIBUTE_VALUE_INVALID.
                size_t start = 0;
                while (start < given.size() && given[start] == 0) ++start;
                if (std::vector<uint8_t>(given.begin() + static_cast<long>(start), given.end()) != exponent) {
                    return CKR_ATTRIBUTE_VALUE_INVALID;
                }
            }
        }

        // Container number the key assigns. A 0 after success is treated as a device error.
        CK_BYTE container = 0;
        uint8_t publicValue[512] = {};
        // In: the capacity of publicValue. Out: the number of bytes the key wrote.
        CK_ULONG publicLen = sizeof publicValue;
        // SM2 passes no exponent; RSA passes the three exponent bytes.
        unsigned long r = P11_TOKEN_GeneratePairKey(session->slot, bits, sm2 ? nullptr : exponent.data(),
                                                    sm2 ? 0 : exponent.size(), &container, publicValue, &publicLen);
        if (r != 0) return ConvertResult(r);
        // A zero container, an empty public value or a length beyond the buffer all give
        // CKR_DEVICE_ERROR.
        if (container == 0 || publicLen == 0 || publicLen > sizeof publicValue) return CKR_DEVICE_ERROR;
        const std::vector<uint8_t> value(publicValue, publicValue + publicLen);

        // Container: the caller's name, else the MD5 of the public value.
        std::vector<uint8_t> containerName;
        // The public template's name wins. A name given only in the private template is used for
        // both objects.
        if (const CK_ATTRIBUTE* n = FindAttr(pub, pubCount, CKA_CONTAINER_NAME)) {
            containerName = AttrBytes(n);
        } else if (const CK_ATTRIBUTE* pn = FindAttr(priv, privCount, CKA_CONTAINER_NAME)) {
            containerName = AttrBytes(pn);
        } else {
            // The default name is the 16 raw MD5 bytes of the public value, not a hex string.
            containerName = Md5(value);
        }
        // The key spec defaults to 1. A one-byte nonzero CKA_KEY_SPEC, public template first,
        // wins. Otherwise a CKA_ID ending in "#2" selects 2, as in "sig#2"; "sig#1" or a missing
        // ID keeps 1.
        CK_BYTE keySpec = 1;
        const CK_ATTRIBUTE* spec = FindAttr(pub, pubCount, CKA_KEY_SPEC);
        if (!spec) spec = FindAttr(priv, privCount, CKA_KEY_SPEC);
        if (spec && spec->ulValueLen == 1 && *static_cast<const CK_BYTE*>(spec->pValue) != 0) {
            keySpec = *static_cast<const CK_BYTE*>(spec->pValue);
        } else {
            const CK_ATTRIBUTE* id = FindAttr(pub, pubCount, CKA_ID);
            if (!id) id = FindAttr(priv, privCount, CKA_ID);
            const std::vector<uint8_t> idBytes = AttrBytes(id);
            if (idBytes.size() >= 2 && idBytes[idBytes.size() - 2] == '#' && idBytes.back() == '2') keySpec = 2;
        }

        const CK_KEY_TYPE keyType = sm2 ? CKK_SM2 : CKK_RSA;
        // Adds the attributes both objects share. Label and ID come from the object's own
        // template, else from the other template. A label given only for the public key therefore
        // names the private key too.
        auto common = [&](TemplateBuilder& t, const CK_ATTRIBUTE* own, CK_ULONG ownCount, const CK_ATTRIBUTE* other,
                          CK_ULONG otherCount) {
            t.addUlong(CKA_KEY_TYPE, keyType);
            t.addBool(CKA_TOKEN, true);
            for (CK_ATTRIBUTE_TYPE type : {CKA_LABEL, CKA_ID}) {
                if (FindAttr(own, ownCount, type)) {
                    t.copy(own, ownCount, type);
                } else {
                    t.copy(other, otherCount, type);
                }
            }
            if (sm2) {
                t.add(CKA_EC_POINT, value);
                // The x || y split is stored only for a 64-byte point; other lengths are kept only
                // as CKA_EC_POINT.
                if (value.size() == 64) {
                    t.add(kSm2PointX, value.data(), 32);
                    t.add(kSm2PointY, value.data() + 32, 32);
                }
            } else {
                t.add(CKA_MODULUS, value);
                t.add(CKA_PUBLIC_EXPONENT, exponent);
            }
            t.addByte(CKA_KEY_SPEC, keySpec);
            t.add(CKA_CONTAINER_NAME, containerName);
        };

        // The public object: not private, marked for verify and encrypt, and carrying
        // CKA_MODULUS_BITS for RSA or the CKA_SM2_KEY byte for SM2.
        TemplateBuilder pubT;
        pubT.addUlong(CKA_CLASS, CKO_PUBLIC_KEY);
        common(pubT, pub, pubCount, priv, privCount);
        pubT.addBool(CKA_PRIVATE, false);
        pubT.addBool(CKA_VERIFY, true);
        pubT.addBool(CKA_ENCRYPT, true);
        if (sm2) {
            pubT.addByte(CKA_SM2_KEY, 1);
        } else {
            pubT.addUlong(CKA_MODULUS_BITS, bits);
        }
        std::vector<CK_ATTRIBUTE> pubAttrs = pubT.build();

        // The private object: private, sensitive and not extractable, marked for sign and decrypt.
        TemplateBuilder privT;
        privT.addUlong(CKA_CLASS, CKO_PRIVATE_KEY);
        common(privT, priv, privCount, pub, pubCount);
        privT.addBool(CKA_PRIVATE, true);
        privT.addBool(CKA_SIGN, true);
        privT.addBool(CKA_DECRYPT, true);
        privT.addBool(CKA_SENSITIVE, true);
        privT.addBool(CKA_EXTRACTABLE, false);
        // The device key pair belongs to the private key object: only one stored object may
        // claim a key pair, and deleting that object deletes the pair.
        privT.addByte(CKA_CONTAINER_INDEX, container);
        std::vector<CK_ATTRIBUTE> privAttrs = privT.build();

        // The private object is stored first because it claims the container. If its creation
        // fails, nothing needs undoing.
        CK_OBJECT_HANDLE privHandle = 0;
        r = P11_TOKEN_CreateObjcet(session->slot, hSession, privAttrs.data(), privAttrs.size(), &privHandle);
        if (r != 0) return ConvertResult(r);
        CK_OBJECT_HANDLE pubHandle = 0;
        r = P11_TOKEN_CreateObjcet(session->slot, hSession, pubAttrs.data(), pubAttrs.size(), &pubHandle);
        if (r != 0) {
            // Without its public half the pair is of no use: remove it again.
            P11_TOKEN_DeleteObject(privHandle);
            return ConvertResult(r);
        }
        *phPublicKey = pubHandle;
        *phPrivateKey = privHandle;
        return CKR_OK;
    });
}
