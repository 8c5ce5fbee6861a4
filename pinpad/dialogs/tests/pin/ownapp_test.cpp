// The real library loaded by dlopen into a process without a QApplication (the PKCS#11
// module inside pkcs11-tool), on a private X server that has no other client: every
// request creates and destroys an application of its own, and the server resets each
// time its last client leaves. Each request must still show the verification dialog,
// take the PIN typed into it and answer 0.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kavra/pinpad_loader.h"
#include "private_xserver.h"

namespace {

constexpr char kPin[] = "135791";

int g_apps = 0;       // applications created in this process
int g_typed = 0;      // dialogs the stand-in user answered
int g_goodPins = 0;   // callbacks that received the typed PIN

// The stand-in user: joins every application the library creates and types the PIN into
// the verification dialog with real key events.
void JoinApplication() {
    ++g_apps;
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, timer, [timer] {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || w->objectName() != QLatin1String("Dialog") || !w->isVisible()) return;
        timer->stop();
        ++g_typed;
        QTest::keyClicks(w, QString::fromLatin1(kPin));
        QTest::keyClick(w, Qt::Key_Return);
    });
    timer->start(20);
}
Q_COREAPP_STARTUP_FUNCTION(JoinApplication)

uint32_t Verify(uint32_t, uint32_t userType, uint8_t* pin, uint32_t pinLen) {
    if (userType == 2 && pinLen == std::strlen(kPin) && std::memcmp(pin, kPin, pinLen) == 0) {
        ++g_goodPins;
        return 0;
    }
    return 0xE011F00Bu;
}

std::string BuildBin() {
    const char* bin = std::getenv("KAVRA_BUILD_BIN");
    return bin ? bin : "";
}

TEST(OwnApplication, EveryRequestOnAServerWithoutOtherClientsShowsTheDialog) {
    ASSERT_FALSE(BuildBin().empty());
    PrivateXServer server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    setenv("DISPLAY", server.display().c_str(), 1);
    setenv("KAVRA_INSTALL_DIR", (BuildBin() + "/").c_str(), 1);
    unsetenv("QT_QPA_PLATFORM");

    CKavraPinpad pinpad("libV8Pinpad_ORBA_XJ.so");
    ASSERT_TRUE(pinpad.IsLoaded());
    using RunFn = uint32_t (*)();
    void* lib = dlopen((BuildBin() + "/libV8Pinpad_ORBA_XJ.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, lib);
    auto run = reinterpret_cast<RunFn>(dlsym(lib, "Run"));
    ASSERT_NE(nullptr, run);

    constexpr int kRounds = 16;
    for (int round = 0; round < kRounds; ++round) {
        // Every other round the display check runs first: its connection closing leaves
        // the server without clients just before the request connects.
        if (round % 2 == 1) {
            EXPECT_EQ(0u, run()) << "round " << round;
        }
        tagPADPARAM* p = pinpad.GetParam();
        p->nUseType = PAD_USE_TYPE_VERIFYPIN;
        p->nRetryCount = 6;
        p->nUserType = 2;
        p->bShowResult = 0;
        EXPECT_EQ(0u, pinpad.Indicator(nullptr, reinterpret_cast<void*>(&Verify), 2, nullptr)) << "round " << round;
        EXPECT_EQ(round + 1, g_apps);
        EXPECT_EQ(round + 1, g_typed);
        EXPECT_EQ(round + 1, g_goodPins);
        EXPECT_EQ(nullptr, QCoreApplication::instance());
        EXPECT_EQ(0u, p->nPinLen);  // wiped
    }

    // With the server gone the answer is 0xE011FFFF and no application is made.
    server.Stop();
    const int apps = g_apps;
    tagPADPARAM* p = pinpad.GetParam();
    p->nUseType = PAD_USE_TYPE_VERIFYPIN;
    p->nRetryCount = 6;
    EXPECT_EQ(0xE011FFFFu, pinpad.Indicator(nullptr, reinterpret_cast<void*>(&Verify), 2, nullptr));
    EXPECT_EQ(0xE011FFFFu, run());
    EXPECT_EQ(apps, g_apps);
    dlclose(lib);
}

}  // namespace
