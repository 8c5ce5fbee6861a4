// kavra-enrol: enrols a certificate on a key through the PKCS#11 module, signs files with
// a key's private key, and lists what a key holds.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "demo_ca.h"
#include "kavra/program_info.h"
#include "p11_client.h"

namespace kavra::tools {
namespace {

// Printed by main after an unknown verb, and also handed to AnswerInfoOptions.
const char* kUsage = R"(usage: kavra-enrol [--module PATH] [--slot N] VERB [OPTIONS]

Enrols certificates on a Kavra UKey through its PKCS#11 module and signs with them.
The user PIN is read from $KAVRA_PIN, else asked on the terminal, else read as one line
from standard input.

verbs:
  enrol [--label TEXT] [--id HEX] [--cn NAME] [--bits 1024|2048] [--container NAME]
        [--ca-dir DIR] [--out FILE]
        generate an RSA key pair on the key, have the demo certificate authority issue
        a certificate for it and store the certificate on the key beside the key pair.
        The authority is created on first use in DIR (default
        $XDG_DATA_HOME/kavra-enrol/ca or ~/.local/share/kavra-enrol/ca).
  sign --id HEX --in FILE --out FILE [--mechanism NAME] [--pinpad]
        sign FILE with the key's private key of that id; NAME is one of
        SHA256-RSA-PKCS (default), SHA1-RSA-PKCS, SHA384-RSA-PKCS, SHA512-RSA-PKCS,
        RSA-PKCS, SM2-SM3; --pinpad logs in without a PIN: the pinpad's dialog asks
        for it (the pinpad daemon's when it runs)
  cert --id HEX --out FILE
        write the key's certificate of that id as PEM
  list  show the inserted keys and the objects of the chosen key

options:
  --module PATH   the PKCS#11 module (default: $KAVRA_P11_MODULE, else the installed one)
  --slot N        the key's slot when several keys are inserted
)";

// The result of Parse: module and slot have their own fields, and every other option is kept in
// values under its name without the dashes.
struct Options {
    std::string module;
    long slot = -1;
    std::string verb;
    std::map<std::string, std::string> values;

    // The fallback applies only when the option is absent: "--label ''" yields an empty string,
    // not the fallback.
    std::string get(const std::string& name, const std::string& fallback = "") const {
        auto it = values.find(name);
        return it == values.end() ? fallback : it->second;
    }
    // Unlike get, this also treats an empty value as missing, and its error names the verb.
    std::string need(const std::string& name) const {
        auto it = values.find(name);
        if (it == values.end() || it->second.empty()) throw std::runtime_error(verb + " needs --" + name);
        return it->second;
    }
};

// "--pinpad" is the only option without a value. Every other "--name" consumes the next argument
// even if that argument starts with "--". A repeated option keeps its last value. Exactly one bare
// word is accepted, as the verb. A non-numeric --slot makes stol throw, and main turns that into
// exit code 1.
Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--pinpad") {
            o.values["pinpad"] = "1";
            continue;
        }
        if (arg.rfind("--", 0) == 0) {
            if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
            const std::string value = argv[++i];
            if (arg == "--module") {
                o.module = value;
            } else if (arg == "--slot") {
                o.slot = std::stol(value);
            } else {
                o.values[arg.substr(2)] = value;
            }
        } else if (o.verb.empty()) {
            o.verb = arg;
        } else {
            throw std::runtime_error("unexpected argument " + arg);
        }
    }
    if (o.verb.empty()) throw std::runtime_error("no verb given (try --help)");
    return o;
}

// A PIN held in memory that is wiped when it goes.
class Pin {
public:
    Pin() = default;
    // Zeroes the bytes the string holds at that moment, before its storage is released.
    ~Pin() { OPENSSL_cleanse(value_.data(), value_.size()); }
    std::string& value() { return value_; }

private:
    std::string value_;
};

// Tries three sources in order: a non-empty $KAVRA_PIN, then the terminal with echo switched off,
// then one line from a non-terminal stdin.
void ReadPin(Pin& pin) {
    if (const char* env = std::getenv("KAVRA_PIN"); env && *env) {
        pin.value() = env;
        return;
    }
    if (isatty(STDIN_FILENO)) {
        std::cerr << "User PIN: " << std::flush;
        termios old{};
        tcgetattr(STDIN_FILENO, &old);
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // Echo is switched off only for the one getline, and the saved settings are restored right
        // after it.
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
        std::getline(std::cin, pin.value());
        tcsetattr(STDIN_FILENO, TCSANOW, &old);
        // Ends the prompt line, because the Enter the user pressed was not echoed.
        std::cerr << "\n";
    } else {
        std::getline(std::cin, pin.value());
    }
    if (pin.value().empty()) throw std::runtime_error("no PIN given");
}

// Reads two digits per byte, so "0a1F" gives {0x0a, 0x1f} and an empty string gives no bytes. A
// pair that does not begin with a hex digit makes stoul throw.
std::vector<uint8_t> FromHex(const std::string& hex) {
    if (hex.size() % 2) throw std::runtime_error("odd number of hex digits in " + hex);
    std::vector<uint8_t> out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Lowercase and without separators, which is the inverse of FromHex for display.
std::string ToHex(const std::vector<uint8_t>& data) {
    std::string s;
    char b[3];
    for (uint8_t c : data) {
        std::snprintf(b, sizeof b, "%02x", c);
        s += b;
    }
    return s;
}

// Container names are text or a 16-byte digest; show either readably.
std::string Printable(const std::vector<uint8_t>& data) {
    // A single byte outside printable ASCII switches the whole value to hex.
    for (uint8_t c : data) {
        if (c < 0x20 || c > 0x7e) return ToHex(data);
    }
    return std::string(data.begin(), data.end());
}

// One check covers both failures: when the open fails, write does nothing and the stream stays
// failed.
void WriteFile(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// The PKCS#11 modulus and exponent are big-endian byte strings. They become BIGNUMs, then
// OSSL_PARAMs, then a public-only EVP_PKEY. A failure at any step leaves key null and ends in the
// exception.
PkeyPtr RsaPublicKey(const std::vector<uint8_t>& modulus, const std::vector<uint8_t>& exponent) {
    BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx && EVP_PKEY_fromdata_init(ctx) > 0) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    if (!key) throw std::runtime_error("the key's public value is not an RSA key");
    return PkeyPtr(key);
}

// Owns the bytes of one attribute, so a template's values stay alive while View points into them.
struct Attr {
    CK_ATTRIBUTE_TYPE type;
    std::vector<uint8_t> value;
};
// The CK_ATTRIBUTEs point into attrs, so attrs must outlive them and must not grow once viewed. An
// empty value becomes a null pointer with length 0.
std::vector<CK_ATTRIBUTE> View(std::vector<Attr>& attrs) {
    std::vector<CK_ATTRIBUTE> out;
    for (auto& a : attrs) out.push_back({a.type, a.value.empty() ? nullptr : a.value.data(), a.value.size()});
    return out;
}
// Copies v in host byte order and at its own size, which is the layout PKCS#11 uses for
// CK_ULONG-sized attributes such as CKA_MODULUS_BITS.
template <typename T>
Attr Value(CK_ATTRIBUTE_TYPE type, T v) {
    Attr a{type, std::vector<uint8_t>(sizeof v)};
    std::memcpy(a.value.data(), &v, sizeof v);
    return a;
}
Attr Bytes(CK_ATTRIBUTE_TYPE type, const std::string& s) { return {type, std::vector<uint8_t>(s.begin(), s.end())}; }
// A CK_BBOOL is one byte, 1 for true and 0 for false.
Attr Bool(CK_ATTRIBUTE_TYPE type, bool v) { return {type, {static_cast<uint8_t>(v ? 1 : 0)}}; }

std::string KeyLine(P11Client& p11, CK_SLOT_ID slot) {
    return "slot " + std::to_string(slot) + ", label \"" + p11.tokenLabel(slot) + "\", serial " +
           p11.tokenSerial(slot);
}

// Matches on class and CKA_ID and returns the first handle found. When nothing matches it throws
// with the id in hex.
CK_OBJECT_HANDLE FindOne(P11Client& p11, CK_SESSION_HANDLE h, CK_OBJECT_CLASS cls, const std::vector<uint8_t>& id,
                         const char* what) {
    std::vector<CK_ATTRIBUTE> templ = {{CKA_CLASS, &cls, sizeof cls},
                                       {CKA_ID, const_cast<uint8_t*>(id.data()), id.size()}};
    const auto found = p11.find(h, templ);
    if (found.empty()) throw std::runtime_error(std::string("the key holds no ") + what + " with id " + ToHex(id));
    return found[0];
}

// Runs in this order: pick a slot, log in, refuse an id already used by a private key, generate
// the pair on the key, have the demo authority issue a certificate for its public half, then store
// that certificate on the key under the same id and label. A failure after generation leaves the
// pair on the key without a certificate.
int Enrol(const Options& o) {
    P11Client p11(o.module);
    const CK_SLOT_ID slot = p11.pickSlot(o.slot);
    std::cout << "Key:          " << KeyLine(p11, slot) << "\n";
    const std::string label = o.get("label", "kavra-enrol");
    const std::vector<uint8_t> id = FromHex(o.get("id", "01"));
    // The bit count is only checked by stoul here. Whether 1024 or 2048 is accepted is up to the
    // module.
    const CK_ULONG bits = std::stoul(o.get("bits", "2048"));
    const std::string cn = o.get("cn", label);

    Pin pin;
    ReadPin(pin);
    const CK_SESSION_HANDLE h = p11.openSession(slot, true);
    p11.login(h, pin.value());
    std::cout << "Logged in with the user PIN.\n";

    CK_OBJECT_CLASS privClass = CKO_PRIVATE_KEY;
    std::vector<CK_ATTRIBUTE> sameId = {{CKA_CLASS, &privClass, sizeof privClass},
                                        {CKA_ID, const_cast<uint8_t*>(id.data()), id.size()}};
    if (!p11.find(h, sameId).empty()) {
        throw std::runtime_error("the key already holds a private key with id " + ToHex(id) + " (choose another --id)");
    }

    // {1, 0, 1} is 65537 in big-endian form.
    std::vector<Attr> pub = {Bool(CKA_TOKEN, true),           Value(CKA_MODULUS_BITS, bits),
                             Attr{CKA_PUBLIC_EXPONENT, {1, 0, 1}}, Bytes(CKA_LABEL, label),
                             Attr{CKA_ID, id},                Bool(CKA_VERIFY, true),
                             Bool(CKA_ENCRYPT, true)};
    if (!o.get("container").empty()) pub.push_back(Bytes(CKA_CONTAINER_NAME, o.get("container")));
    std::vector<Attr> priv = {Bool(CKA_TOKEN, true),  Bool(CKA_PRIVATE, true), Bool(CKA_SENSITIVE, true),
                              Bool(CKA_SIGN, true),   Bool(CKA_DECRYPT, true), Bytes(CKA_LABEL, label),
                              Attr{CKA_ID, id}};
    auto pubT = View(pub);
    auto privT = View(priv);
    CK_MECHANISM mech{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pubKey = 0, privKey = 0;
    p11.check(p11.f()->C_GenerateKeyPair(h, &mech, pubT.data(), pubT.size(), privT.data(), privT.size(), &pubKey,
                                         &privKey),
              "C_GenerateKeyPair");
    const auto modulus = p11.attribute(h, pubKey, CKA_MODULUS);
    auto exponent = p11.attribute(h, pubKey, CKA_PUBLIC_EXPONENT);
    // A module that returns no exponent is assumed to have used the 65537 it was asked for.
    if (exponent.empty()) exponent = {1, 0, 1};
    const auto container = p11.attribute(h, privKey, CKA_CONTAINER_NAME);
    const auto keySpec = p11.attribute(h, privKey, CKA_KEY_SPEC);
    const auto index = p11.attribute(h, privKey, CKA_CONTAINER_INDEX);
    // The modulus length decides the size shown: 256 bytes prints as RSA-2048.
    std::cout << "Key pair:     RSA-" << modulus.size() * 8 << " generated on the key (CKM_RSA_PKCS_KEY_PAIR_GEN), id "
              << ToHex(id) << ", label \"" << label << "\"";
    if (!index.empty()) std::cout << ", device key pair " << int(index[0]);
    if (!container.empty()) std::cout << ", container " << Printable(container);
    std::cout << "\n";

    DemoCa ca(o.get("ca-dir", DefaultCaDir()));
    if (ca.created()) std::cout << "Authority:    created the demo certificate authority in " << ca.dir() << "\n";
    PkeyPtr publicKey = RsaPublicKey(modulus, exponent);
    X509Ptr cert = ca.issue(publicKey.get(), cn);
    std::cout << "Certificate:  " << SubjectText(cert.get()) << "\n"
              << "              issued by " << IssuerText(cert.get()) << ", serial " << SerialText(cert.get())
              << "\n"
              << "              SHA-256 fingerprint " << Sha256Fingerprint(cert.get()) << "\n";

    const auto der = ToDer(cert.get());
    // Measures with a null pointer first, then encodes. A negative length becomes an empty value.
    auto derOf = [](const auto* obj, auto enc) {
        const int len = enc(obj, nullptr);
        std::vector<uint8_t> out(static_cast<size_t>(std::max(len, 0)));
        unsigned char* p = out.data();
        enc(obj, &p);
        return out;
    };
    // Subject, issuer and serial are stored as DER next to the whole certificate. CKA_PRIVATE
    // false lets Cert find the certificate without logging in.
    std::vector<Attr> certT = {Value(CKA_CLASS, CK_OBJECT_CLASS(CKO_CERTIFICATE)),
                               Value(CKA_CERTIFICATE_TYPE, CK_CERTIFICATE_TYPE(CKC_X_509)),
                               Bool(CKA_TOKEN, true),
                               Bool(CKA_PRIVATE, false),
                               Bytes(CKA_LABEL, label),
                               Attr{CKA_ID, id},
                               Attr{CKA_SUBJECT, derOf(X509_get_subject_name(cert.get()), i2d_X509_NAME)},
                               Attr{CKA_ISSUER, derOf(X509_get_issuer_name(cert.get()), i2d_X509_NAME)},
                               Attr{CKA_SERIAL_NUMBER, derOf(X509_get_serialNumber(cert.get()), i2d_ASN1_INTEGER)},
                               Attr{CKA_VALUE, der}};
    // The certificate joins the key pair's container.
    if (!container.empty() && !keySpec.empty() && keySpec[0] != 0) {
        // Copies the key pair's container attributes, so the certificate is attached to the same
        // container.
        certT.push_back(Attr{CKA_KEY_SPEC, keySpec});
        certT.push_back(Attr{CKA_CONTAINER_NAME, container});
    }
    auto certView = View(certT);
    CK_OBJECT_HANDLE certObject = 0;
    p11.check(p11.f()->C_CreateObject(h, certView.data(), certView.size(), &certObject), "C_CreateObject");
    std::cout << "Stored:       certificate on the key beside its key pair (id " << ToHex(id) << ")\n";
    if (!o.get("out").empty()) {
        const std::string pem = ToPem(cert.get());
        WriteFile(o.get("out"), pem.data(), pem.size());
        std::cout << "Written:      " << o.get("out") << "\n";
    }
    std::cout << "CA certificate: " << ca.certificatePath() << "\n";
    p11.f()->C_CloseSession(h);
    return 0;
}

CK_MECHANISM_TYPE MechanismByName(const std::string& name) {
    static const std::map<std::string, CK_MECHANISM_TYPE> names = {
        {"SHA256-RSA-PKCS", CKM_SHA256_RSA_PKCS}, {"SHA1-RSA-PKCS", CKM_SHA1_RSA_PKCS},
        {"SHA384-RSA-PKCS", CKM_SHA384_RSA_PKCS}, {"SHA512-RSA-PKCS", CKM_SHA512_RSA_PKCS},
        {"RSA-PKCS", CKM_RSA_PKCS},               {"SM2-SM3", CKM_SM2_SM3}};
    auto it = names.find(name);
    if (it == names.end()) throw std::runtime_error("unknown mechanism " + name);
    return it->second;
}

// The id, the mechanism and the input file are all checked before the module is loaded, so bad
// arguments fail without asking for a PIN.
int Sign(const Options& o) {
    const std::vector<uint8_t> id = FromHex(o.need("id"));
    const std::string mechName = o.get("mechanism", "SHA256-RSA-PKCS");
    const CK_MECHANISM_TYPE mechanism = MechanismByName(mechName);
    const std::string inPath = o.need("in");
    std::ifstream in(inPath, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + inPath);
    const std::string outPath = o.need("out");

    P11Client p11(o.module);
    const CK_SLOT_ID slot = p11.pickSlot(o.slot);
    std::cout << "Key:          " << KeyLine(p11, slot) << "\n";
    Pin pin;
    const bool pinpad = !o.get("pinpad").empty();
    // With --pinpad the PIN stays empty, and login receives an empty string.
    if (!pinpad) ReadPin(pin);
    const CK_SESSION_HANDLE h = p11.openSession(slot, false);
    p11.login(h, pin.value());
    const CK_OBJECT_HANDLE key = FindOne(p11, h, CKO_PRIVATE_KEY, id, "private key");
    const auto label = p11.attribute(h, key, CKA_LABEL);
    CK_MECHANISM mech{mechanism, nullptr, 0};
    p11.check(p11.f()->C_SignInit(h, &mech, key), "C_SignInit");
    // The file goes to the module in parts: a file of any size signs in constant memory.
    std::vector<uint8_t> part(1 << 20);
    uint64_t total = 0;
    // Each read takes up to 1 MiB. A 2.5 MiB file is passed as updates of 1, 1 and 0.5 MiB, and
    // the next read gets 0 bytes, which ends the loop.
    for (;;) {
        in.read(reinterpret_cast<char*>(part.data()), static_cast<std::streamsize>(part.size()));
        const auto got = static_cast<CK_ULONG>(in.gcount());
        if (got == 0) break;
        p11.check(p11.f()->C_SignUpdate(h, part.data(), got), "C_SignUpdate");
        total += got;
    }
    // End of file also sets failbit, so only badbit is taken as a read error.
    if (in.bad()) throw std::runtime_error("cannot read " + inPath);
    CK_ULONG length = 0;
    // The first call passes no buffer and only asks for the signature's length. The second call
    // produces the signature, and the resize keeps the length the module actually reports.
    p11.check(p11.f()->C_SignFinal(h, nullptr, &length), "C_SignFinal");
    std::vector<uint8_t> signature(length);
    p11.check(p11.f()->C_SignFinal(h, signature.data(), &length), "C_SignFinal");
    signature.resize(length);
    WriteFile(outPath, signature.data(), signature.size());
    std::cout << "Signed:       " << total << " bytes of " << inPath << " with private key id " << ToHex(id)
              << " (\"" << std::string(label.begin(), label.end()) << "\"), mechanism " << mechName << "\n"
              << "Signature:    " << signature.size() << " bytes written to " << outPath << "\n";
    p11.f()->C_CloseSession(h);
    return 0;
}

// Opens a session without logging in and reads the CKA_VALUE of the first certificate with that
// id. That value is parsed as DER and written as PEM.
int Cert(const Options& o) {
    const std::vector<uint8_t> id = FromHex(o.need("id"));
    P11Client p11(o.module);
    const CK_SLOT_ID slot = p11.pickSlot(o.slot);
    const CK_SESSION_HANDLE h = p11.openSession(slot, false);
    const CK_OBJECT_HANDLE cert = FindOne(p11, h, CKO_CERTIFICATE, id, "certificate");
    const auto der = p11.attribute(h, cert, CKA_VALUE);
    const unsigned char* p = der.data();
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!x) throw std::runtime_error("the certificate on the key cannot be read");
    const std::string pem = ToPem(x.get());
    WriteFile(o.need("out"), pem.data(), pem.size());
    std::cout << "Certificate:  " << SubjectText(x.get()) << " (id " << ToHex(id) << ") written to " << o.need("out")
              << "\n";
    return 0;
}

// Lists every slot that holds a key, then the objects of the slot chosen. It logs in only when
// $KAVRA_PIN is set and never prompts, so without it only objects visible before login are listed.
int List(const Options& o) {
    P11Client p11(o.module);
    const auto slots = p11.slotsWithToken();
    if (slots.empty()) {
        std::cout << "No key is inserted.\n";
        return 0;
    }
    for (CK_SLOT_ID slot : slots) std::cout << "Key:  " << KeyLine(p11, slot) << "\n";
    const CK_SLOT_ID slot = p11.pickSlot(o.slot);
    const CK_SESSION_HANDLE h = p11.openSession(slot, false);
    if (const char* env = std::getenv("KAVRA_PIN"); env && *env) p11.login(h, env);
    // An empty template matches every object the session can see.
    for (CK_OBJECT_HANDLE object : p11.find(h, {})) {
        const auto cls = p11.attribute(h, object, CKA_CLASS);
        // ~0UL matches none of the classes tested below, so a missing or oddly sized class prints
        // as "object".
        CK_OBJECT_CLASS c = ~0UL;
        if (cls.size() == sizeof c) std::memcpy(&c, cls.data(), sizeof c);
        const char* kind = c == CKO_CERTIFICATE ? "certificate" : c == CKO_PUBLIC_KEY ? "public key"
                           : c == CKO_PRIVATE_KEY ? "private key" : c == CKO_DATA ? "data" : "object";
        const auto label = p11.attribute(h, object, CKA_LABEL);
        const auto id = p11.attribute(h, object, CKA_ID);
        const auto container = p11.attribute(h, object, CKA_CONTAINER_NAME);
        std::cout << "  " << kind << ": label \"" << std::string(label.begin(), label.end()) << "\", id " << ToHex(id);
        if (!container.empty()) std::cout << ", container " << Printable(container);
        std::cout << "\n";
    }
    return 0;
}

}  // namespace
}  // namespace kavra::tools

int main(int argc, char** argv) {
    using namespace kavra::tools;
    // Runs before Parse; when it returns a code, the program exits with that code.
    if (const auto rc = kavra::AnswerInfoOptions(argc, argv, "kavra-enrol", kUsage)) return *rc;
    try {
        Options o = Parse(argc, argv);
        // When --module is not given, DefaultModulePath supplies the module path.
        if (o.module.empty()) o.module = DefaultModulePath();
        if (o.verb == "enrol") return Enrol(o);
        if (o.verb == "sign") return Sign(o);
        if (o.verb == "cert") return Cert(o);
        if (o.verb == "list") return List(o);
        std::cerr << "kavra-enrol: unknown verb " << o.verb << "\n" << kUsage;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "kavra-enrol: " << e.what() << "\n";
        return 1;
    }
}
