#include "guiapp.h"

#include <QApplication>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "kavra/settings.h"
#include "multilanguagetool.h"

// Last: Xlib's macros (Bool, Status) clash with Qt's headers.
#include <X11/Xlib.h>

namespace kavra::dialogs {

namespace {

constexpr const char* kTranslationPattern = ":/language/main_widget_%1.qm";

// Guards the creation and destruction of an application of our own and the hand-over of
// work to a foreign one, so that nothing is posted to an application being destroyed.
std::mutex g_stateMutex;
// Held for the whole life of an application of our own: a second thread waits for it
// and then creates its own.
std::mutex g_ownRunMutex;
bool g_ownApp = false;  // under g_stateMutex

struct Handover {
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    bool cancelled = false;
    bool done = false;
    uint32_t result = kGeneralFailure;
};

uint32_t RunGuarded(const std::function<uint32_t()>& body) {
    try {
        return body();
    } catch (...) {
        return kGeneralFailure;
    }
}

bool IsWidgetsApp(QCoreApplication* app) { return qobject_cast<QApplication*>(app) != nullptr; }

// How long another thread's application gets to take up a hand-over.
std::chrono::milliseconds HandoverWait() {
    const std::string v = kavra::Setting("KAVRA_PINPAD_HANDOVER_MS", "5000");
    char* end = nullptr;
    const long ms = std::strtol(v.c_str(), &end, 10);
    return std::chrono::milliseconds(end && *end == '\0' && ms > 0 && ms < 600000 ? ms : 5000);
}

// Called with g_stateMutex held, so the application cannot go away meanwhile.
std::shared_ptr<Handover> PostToApplication_locked(QCoreApplication* app, const std::function<uint32_t()>& body) {
    auto h = std::make_shared<Handover>();
    QTimer::singleShot(0, app, [h, body] {
        {
            std::lock_guard lk(h->m);
            if (h->cancelled) return;
            h->started = true;
        }
        const uint32_t r = RunGuarded(body);
        std::lock_guard lk(h->m);
        h->result = r;
        h->done = true;
        h->cv.notify_all();
    });
    return h;
}

uint32_t WaitForHandover(const std::shared_ptr<Handover>& h) {
    std::unique_lock lk(h->m);
    if (!h->cv.wait_for(lk, HandoverWait(), [&] { return h->started; })) {
        h->cancelled = true;
        return kGeneralFailure;
    }
    h->cv.wait(lk, [&] { return h->done; });
    return h->result;
}

bool PlatformNeedsDisplay() {
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    return platform.isEmpty() || platform.startsWith("xcb");
}

uint32_t RunWithOwnApplication(const std::function<uint32_t()>& body, bool installTranslation) {
    std::lock_guard run(g_ownRunMutex);
    {
        std::unique_lock state(g_stateMutex);
        if (QCoreApplication* app = QCoreApplication::instance()) {
            // The host created one meanwhile.
            if (!IsWidgetsApp(app)) return kGeneralFailure;
            if (app->thread() == QThread::currentThread()) {
                state.unlock();
                return RunGuarded(body);
            }
            auto h = PostToApplication_locked(app, body);
            state.unlock();
            return WaitForHandover(h);
        }
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
    if (PlatformNeedsDisplay() && !DisplayUsable()) return kGeneralFailure;

    static int argc = 1;
    static char arg0[] = "pinpad";
    static char* argv[] = {arg0, nullptr};
    std::unique_ptr<QApplication> app;
    {
        std::lock_guard state(g_stateMutex);
        app = std::make_unique<QApplication>(argc, argv);
        g_ownApp = true;
    }
    if (installTranslation) MultiLanguageTool::installPinpadTranslatorFromWeb(app.get(), kTranslationPattern);
    const uint32_t r = RunGuarded(body);
    if (installTranslation) MultiLanguageTool::removePinpadTranslator(app.get());
    {
        std::lock_guard state(g_stateMutex);
        app.reset();
        g_ownApp = false;
    }
    return r;
}

}  // namespace

bool RunningInOwnApplication() {
    std::lock_guard state(g_stateMutex);
    return g_ownApp;
}

bool DisplayUsable() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    XCloseDisplay(d);
    return true;
}

uint32_t RunWithApplication(const std::function<uint32_t()>& body, bool installTranslation) {
    try {
        std::unique_lock state(g_stateMutex);
        QCoreApplication* app = QCoreApplication::instance();
        if (app) {
            if (!IsWidgetsApp(app)) return kGeneralFailure;
            if (app->thread() == QThread::currentThread()) {
                state.unlock();
                return RunGuarded(body);
            }
            if (!g_ownApp) {
                auto h = PostToApplication_locked(app, body);
                state.unlock();
                return WaitForHandover(h);
            }
        }
        state.unlock();
        return RunWithOwnApplication(body, installTranslation);
    } catch (...) {
        return kGeneralFailure;
    }
}

}  // namespace kavra::dialogs
