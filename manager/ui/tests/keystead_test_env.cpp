/*
 * Provides helpers shared by the key manager's tests: locating the build output, making test
 * certificates with OpenSSL, putting key pairs and certificates on a simulated key through the
 * PKCS#11 module, and driving Qt widgets. KeysteadEnv creates a key simulator and a temporary
 * install directory of symlinks to this build's libraries. It points the install-directory
 * variable at that directory and restores the old value when destroyed. enrol, loginUser and
 * closeSession load the module from that install path, so they need a KeysteadEnv to be alive.
 * answerModal, typeText and clickButtonWithText act on widgets of the running QApplication.
 */
#include "keystead_test_env.h"

#include <dlfcn.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QProcessEnvironment>
#include <QTest>
#include <QTextCodec>
#include <QTimer>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <stdexcept>

#include <kavra/p11_module.h>
#include <kavra/p11_token.h>
#include <kavra/p11_vendor.h>
#include <kavra/settings.h>

namespace keystead::test {
namespace {

// Every helper calls this. A second C_Initialize in the same process returns
// CKR_CRYPTOKI_ALREADY_INITIALIZED, which counts as success, so repeated calls work; dlopen of a
// path that is already loaded returns the same library.
CK_FUNCTION_LIST* moduleFunctions() {
    const std::string path = kavra::InstallPath("libV8P11_ORBA_XJ.so");
    void* handle = dlopen(path.c_str(), RTLD_LAZY);
    if (!handle) throw std::runtime_error("cannot load " + path);
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST* list = nullptr;
    if (!getList || getList(&list) != CKR_OK) throw std::runtime_error("no C_GetFunctionList");
    const CK_RV rv = list->C_Initialize(nullptr);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) throw std::runtime_error("C_Initialize failed");
    return list;
}

// Turns a non-OK return value into an exception that carries the numeric code. Thrown inside a
// test body, GoogleTest reports it as a failure of that test.
void check(CK_RV rv, const char* what) {
    if (rv != CKR_OK) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(rv));
}

}  // namespace

// A non-empty KAVRA_BUILD_BIN takes precedence. Otherwise the result is the directory of the
// running executable, so …/bin/dialogs_test gives …/bin, or "." if readlink fails. readlink does
// not NUL-terminate, which is why the string is built from n bytes.
std::string buildBin() {
    const char* bin = std::getenv("KAVRA_BUILD_BIN");
    if (bin && *bin) return bin;
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::filesystem::path(std::string(self, n)).parent_path().string() : ".";
}

// Makes a v3 certificate (version field 2) with a fresh 1024-bit RSA key, which is also used to
// sign it with SHA-256. Subject and issuer each carry only a CN, and the DER encoding is returned.
std::vector<unsigned char> makeCertificate(const ContainerSpec& spec) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024});
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), spec.serial);
    ASN1_TIME_set(X509_getm_notBefore(x), spec.notBefore);
    ASN1_TIME_set(X509_getm_notAfter(x), spec.notAfter);
    X509_NAME* subject = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.subjectCn.c_str()), -1, -1, 0);
    X509_NAME* issuer = X509_get_issuer_name(x);
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.issuerCn.c_str()), -1, -1, 0);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    // The first call, with null, only measures the length. The second call writes into the vector
    // and advances p, which is why a copy of data() is passed. A negative length gives an empty
    // vector.
    const int length = i2d_X509(x, nullptr);
    std::vector<unsigned char> der(static_cast<size_t>(std::max(length, 0)));
    unsigned char* p = der.data();
    i2d_X509(x, &p);
    X509_free(x);
    EVP_PKEY_free(key);
    return der;
}

// Generates a key pair in container spec.container after logging in with kUserPin. The pair is
// RSA-1024 unless spec.sm2 is set, in which case the mechanism is SM2 and no size attributes are
// given. With spec.withCertificate, it also stores a public certificate object that carries the
// same container name and key spec as the private key.
void enrol(uint32_t slot, const ContainerSpec& spec) {
    CK_FUNCTION_LIST* f = moduleFunctions();
    CK_SESSION_HANDLE session = 0;
    check(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), "C_OpenSession");
    std::string pin = kUserPin;
    CK_RV rv = f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size());
    // A user already logged in through another session of this process counts as a successful
    // login.
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) check(rv, "C_Login");

    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 1024;
    CK_BYTE exponent[] = {1, 0, 1};
    std::string name = spec.container;
    std::vector<CK_ATTRIBUTE> pub = {{CKA_TOKEN, &yes, sizeof yes},
                                     {CKA_CONTAINER_NAME, name.data(), name.size()}};
    if (!spec.sm2) {
        pub.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
        pub.push_back({CKA_PUBLIC_EXPONENT, exponent, sizeof exponent});
    }
    std::vector<CK_ATTRIBUTE> priv = {{CKA_TOKEN, &yes, sizeof yes},
                                      {CKA_PRIVATE, &yes, sizeof yes},
                                      {CKA_SIGN, &yes, sizeof yes},
                                      {CKA_CONTAINER_NAME, name.data(), name.size()}};
    CK_MECHANISM mechanism{spec.sm2 ? CKM_SM2_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pubKey = 0, privKey = 0;
    check(f->C_GenerateKeyPair(session, &mechanism, pub.data(), pub.size(), priv.data(), priv.size(), &pubKey,
                               &privKey),
          "C_GenerateKeyPair");

    if (spec.withCertificate) {
        CK_BYTE keySpec[8] = {};
        CK_ATTRIBUTE specAttr{CKA_KEY_SPEC, keySpec, sizeof keySpec};
        // The key spec is read back from the private key, and the certificate receives exactly the
        // ulValueLen bytes returned, not the whole 8-byte buffer.
        check(f->C_GetAttributeValue(session, privKey, &specAttr, 1), "C_GetAttributeValue(CKA_KEY_SPEC)");
        std::vector<unsigned char> der = makeCertificate(spec);
        CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE certType = CKC_X_509;
        CK_BBOOL no = CK_FALSE;
        std::vector<CK_ATTRIBUTE> cert = {{CKA_CLASS, &certClass, sizeof certClass},
                                          {CKA_CERTIFICATE_TYPE, &certType, sizeof certType},
                                          {CKA_TOKEN, &yes, sizeof yes},
                                          {CKA_PRIVATE, &no, sizeof no},
                                          {CKA_VALUE, der.data(), der.size()},
                                          {CKA_KEY_SPEC, keySpec, specAttr.ulValueLen},
                                          {CKA_CONTAINER_NAME, name.data(), name.size()}};
        CK_OBJECT_HANDLE certObject = 0;
        check(f->C_CreateObject(session, cert.data(), cert.size(), &certObject), "C_CreateObject");
    }
    f->C_Logout(session);
    f->C_CloseSession(session);
}

// Returns the open, logged-in session handle; the caller ends it with closeSession.
unsigned long loginUser(uint32_t slot) {
    CK_FUNCTION_LIST* f = moduleFunctions();
    CK_SESSION_HANDLE session = 0;
    check(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), "C_OpenSession");
    std::string pin = kUserPin;
    const CK_RV rv = f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size());
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) check(rv, "C_Login");
    return session;
}

void closeSession(unsigned long session) {
    CK_FUNCTION_LIST* f = moduleFunctions();
    f->C_Logout(session);
    f->C_CloseSession(session);
}

KeysteadEnv::KeysteadEnv() {
    sim_ = std::make_unique<kavra::test::KeySim>();
    installDir_ = std::make_unique<kavra::test::TempDir>("keystead-install-");
    // The libraries of this build, as they would lie in the installation directory.
    const std::filesystem::path lib = std::filesystem::path(buildBin()) / ".." / "lib";
    // Only files whose names start with lib and contain .so, including versioned names, are
    // linked. canonical resolves the build's own symlinks, so each link points at the real file.
    for (const auto& entry : std::filesystem::directory_iterator(lib)) {
        const std::string file = entry.path().filename().string();
        if (file.rfind("lib", 0) == 0 && file.find(".so") != std::string::npos) {
            std::filesystem::create_symlink(std::filesystem::canonical(entry.path()),
                                            std::filesystem::path(installDir_->path()) / file);
        }
    }
    // The previous value is kept so that the destructor can put it back, or unset the variable if
    // there was none.
    if (const char* old = std::getenv(kavra::kInstallDirVar)) oldInstallDir_ = old;
    setenv(kavra::kInstallDirVar, installDir_->path().c_str(), 1);
    // Slot numbers start again at 1 in every service: forget what an earlier test's keys held.
    P11_TOKEN_CleanCache(0, 3);
}

KeysteadEnv::~KeysteadEnv() {
    // The simulator goes first, then the environment variable is restored, and the cache is
    // cleared again so that the next test starts empty.
    sim_.reset();
    if (oldInstallDir_) {
        setenv(kavra::kInstallDirVar, oldInstallDir_->c_str(), 1);
    } else {
        unsetenv(kavra::kInstallDirVar);
    }
    P11_TOKEN_CleanCache(0, 3);
}

// The label is encoded to GB18030 bytes before it reaches the simulator, so ASCII "Verify" stays 6
// bytes while a common CJK character such as 名 takes two. An empty userPin defaults to kUserPin.
uint32_t KeysteadEnv::addKey(const std::string& serial, const std::string& label,
                             kavra::test::KeyOptions options) {
    options.serial = serial;
    // Labels are stored on keys in GB18030.
    const QByteArray gb = QTextCodec::codecForName("GB18030")->fromUnicode(QString::fromStdString(label));
    options.label = gb.toStdString();
    if (options.userPin.empty()) options.userPin = kUserPin;
    return sim_->createAndInsert(options);
}

QString KeysteadEnv::comboInfo(const std::string& serial, const std::string& label) {
    // For example, serial E2E0000000000001 with label Verify gives "SN:E2E0000000000001
    // LABEL:Verify".
    return QStringLiteral("SN:") + QString::fromStdString(serial) + QStringLiteral(" LABEL:") +
           QString::fromStdString(label);
}

QProcessEnvironment KeysteadEnv::processEnvironment() const {
    // KAVRA_RUNTIME_DIR and KAVRA_INSTALL_DIR of this test are set in this process.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KAVRA_RUNTIME_DIR"), QString::fromStdString(sim_->runtimeDir()));
    env.insert(QStringLiteral("KAVRA_INSTALL_DIR"), QString::fromStdString(installDir_->path()));
    return env;
}

// Must be called before the code that opens the dialog, because exec blocks the caller. A 20 ms
// timer polls the active modal widget until one with this object name is visible, then stops,
// schedules its own deletion and calls answer inside the dialog's event loop. The counter sits in
// a shared_ptr because the lambda is not mutable. After 751 misses, about 15 s, it records a
// failure and closes whatever modal is open so that the test can go on.
void answerModal(const QString& objectName, std::function<void(QWidget*)> answer) {
    auto* timer = new QTimer(qApp);
    auto started = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, objectName, answer, started] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && modal->objectName() == objectName && modal->isVisible()) {
            timer->stop();
            timer->deleteLater();
            answer(modal);
            return;
        }
        if (++*started > 750) {
            ADD_FAILURE() << "no modal dialog " << objectName.toStdString() << " appeared";
            timer->stop();
            timer->deleteLater();
            if (modal) modal->close();
        }
    });
    timer->start(20);
}

// Sends one code point at a time, and toUcs4 keeps characters outside the BMP whole. Printable
// ASCII from 0x20 to 0x7E goes as an ordinary key click. Anything else, such as CJK, tab or
// newline, goes as a press and release of Qt::Key_unknown that carries the character as event
// text.
void typeText(QWidget* widget, const QString& text) {
    const QVector<uint> codePoints = text.toUcs4();
    for (uint c : codePoints) {
        const QString one = QString::fromUcs4(&c, 1);
        if (c < 0x80 && c >= 0x20) {
            QTest::keyClick(widget, static_cast<char>(c));
        } else {
            QTest::sendKeyEvent(QTest::Press, widget, Qt::Key_unknown, one, Qt::NoModifier);
            QTest::sendKeyEvent(QTest::Release, widget, Qt::Key_unknown, one, Qt::NoModifier);
        }
    }
}

// Clicks the first visible child button whose text matches exactly. If no button matches, it
// records a failure naming the text and the dialog.
void clickButtonWithText(QWidget* dialog, const QString& text) {
    for (QAbstractButton* button : dialog->findChildren<QAbstractButton*>()) {
        if (button->text() == text && button->isVisible()) {
            QTest::mouseClick(button, Qt::LeftButton);
            return;
        }
    }
    ADD_FAILURE() << "no button " << text.toStdString() << " in " << dialog->objectName().toStdString();
}

}  // namespace keystead::test
