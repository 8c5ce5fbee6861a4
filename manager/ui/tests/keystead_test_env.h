// Test support of the key manager's window tests: a private virtual key service, a
// private installation directory holding the build's libraries, keys with containers
// enrolled through the PKCS#11 module, and helpers that answer modal dialogs.
#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavra/test/keysim_fixture.h"

namespace keystead::test {

inline constexpr const char* kUserPin = "135790";

struct ContainerSpec {
    std::string container;         // container name
    bool sm2 = false;              // SM2 key pair instead of RSA-1024
    bool withCertificate = true;
    std::string subjectCn = "Holder";
    std::string issuerCn = "Kavra Test CA";
    long serial = 1;
    time_t notBefore = 1600000000;  // 2020-09-13
    time_t notAfter = 1900000000;   // 2030-03-17
};

// One key pair (and certificate) put on the key through the PKCS#11 module loaded in
// this process, logged in with kUserPin.
void enrol(uint32_t slot, const ContainerSpec& spec);

// Logs the user in through the module loaded in this process (as the pinpad daemon would
// have done after a PIN entry); the returned session keeps the login until it is closed.
unsigned long loginUser(uint32_t slot);
void closeSession(unsigned long session);

// DER of a certificate made with OpenSSL (self-signed with a throw-away RSA key).
std::vector<unsigned char> makeCertificate(const ContainerSpec& spec);

class KeysteadEnv {
public:
    KeysteadEnv();
    ~KeysteadEnv();

    kavra::test::KeySim& sim() { return *sim_; }
    const std::string& installDir() const { return installDir_->path(); }
    // Creates and inserts a key with kUserPin (unless options say otherwise). Serials of
    // 16 characters fill the identifier field; labels are given in UTF-8.
    uint32_t addKey(const std::string& serial, const std::string& label, kavra::test::KeyOptions options = {});
    // "SN:<serial> LABEL:<label>"
    static QString comboInfo(const std::string& serial, const std::string& label);
    // Environment for a Keystead process of this test.
    QProcessEnvironment processEnvironment() const;

private:
    std::unique_ptr<kavra::test::KeySim> sim_;
    std::unique_ptr<kavra::test::TempDir> installDir_;
    std::optional<std::string> oldInstallDir_;
};

// Runs `answer` on the modal widget with that object name once it is the active modal
// widget, from the event loop the dialog runs (polled every 20 ms, for up to 15 s).
void answerModal(const QString& objectName, std::function<void(QWidget*)> answer);
// Finds a child of the widget by object name and type, or fails the test.
template <typename T>
T* child(QWidget* parent, const char* name) {
    return parent->findChild<T*>(QString::fromLatin1(name));
}
// Types text into a widget with real key events, one per character (any script).
void typeText(QWidget* widget, const QString& text);
// Clicks the standard button of a message box or dialog button box with that text.
void clickButtonWithText(QWidget* dialog, const QString& text);

// Directory of the build's programs.
std::string buildBin();

}  // namespace keystead::test
