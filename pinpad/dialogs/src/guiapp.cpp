#include "guiapp.h"

#include <QApplication>
#include <QThread>
#include <QTimer>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "kavra/settings.h"
#include "multilanguagetool.h"

#include <xcb/xcb.h>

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
    std::exception_ptr error;  // what the body threw, rethrown on the waiting thread
};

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
        uint32_t r = kGeneralFailure;
        std::exception_ptr error;
        // Nothing may unwind through the other thread's event loop: the exception is
        // carried over to the caller's thread.
        try {
            r = body();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lk(h->m);
        h->result = r;
        h->error = error;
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
    if (h->error) std::rethrow_exception(h->error);
    return h->result;
}

// An X server whose last client disconnects resets itself, and it drops every connection
// made while it does (Xvfb and a display manager's server without other clients). Our
// own application is such a client: its connection closes when the call ends, so the next
// call may find the server resetting, and a connection opened only to check the display
// and closed again starts a reset that drops the application's own connection (Qt then
// aborts the process). ServerHold keeps one plain xcb connection open from the check
// until the application made for the call is gone, and rides out a reset in progress.
// xcb, not Xlib: a broken Xlib connection ends the process through the I/O error handler.
class ServerHold {
public:
    // nullptr when no X server answers on DISPLAY.
    static std::unique_ptr<ServerHold> Open();
    ~ServerHold() { xcb_disconnect(c_); }
    ServerHold(const ServerHold&) = delete;
    ServerHold& operator=(const ServerHold&) = delete;

private:
    explicit ServerHold(xcb_connection_t* c) : c_(c) {}
    xcb_connection_t* c_;
};

// True when the connection reached a server that answers requests: a connection made
// just before a reset gets its setup and is then closed; a round trip tells them apart.
bool Answers(xcb_connection_t* c) {
    if (xcb_connection_has_error(c)) return false;
    xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    const bool ok = reply != nullptr && !xcb_connection_has_error(c);
    std::free(reply);
    return ok;
}

// True when a server listens on the local socket DISPLAY names. Only then is a failed
// connection worth retrying (a reset); otherwise there is no server and the answer is
// immediate. Remote displays are not retried.
bool LocalServerListening() {
    char* host = nullptr;
    int display = 0;
    if (!xcb_parse_display(nullptr, &host, &display, nullptr)) return false;
    const bool local = host == nullptr || host[0] == '\0' || std::strcmp(host, "unix") == 0;
    std::free(host);
    if (!local) return false;
    char path[64];
    std::snprintf(path, sizeof path, "/tmp/.X11-unix/X%d", display);
    for (const bool abstract : {true, false}) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const size_t len = std::strlen(path);
        std::memcpy(addr.sun_path + (abstract ? 1 : 0), path, len);
        // Abstract: a leading NUL and no terminator; a path: its terminator.
        const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + 1);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), size) == 0;
        ::close(fd);
        if (ok) return true;
    }
    return false;
}

std::unique_ptr<ServerHold> ServerHold::Open() {
    using Clock = std::chrono::steady_clock;
    // A reset takes some tens of milliseconds; the bound only matters for a server that
    // accepts connections and never finishes its setup.
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    for (;;) {
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        if (Answers(c)) return std::unique_ptr<ServerHold>(new ServerHold(c));
        xcb_disconnect(c);
        if (Clock::now() >= deadline || !LocalServerListening()) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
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
                return body();
            }
            auto h = PostToApplication_locked(app, body);
            state.unlock();
            return WaitForHandover(h);
        }
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
    // Held until the application is gone, so that the server never loses its last
    // client while the application connects or runs.
    std::unique_ptr<ServerHold> hold;
    if (PlatformNeedsDisplay()) {
        hold = ServerHold::Open();
        if (!hold) return kGeneralFailure;
    }

    // The application of this call, with the translation; both go when the call ends,
    // also when the body throws.
    class OwnApplication {
    public:
        explicit OwnApplication(bool translate) : translate_(translate) {
            static int argc = 1;
            static char arg0[] = "pinpad";
            static char* argv[] = {arg0, nullptr};
            {
                std::lock_guard state(g_stateMutex);
                app_ = std::make_unique<QApplication>(argc, argv);
                g_ownApp = true;
            }
            if (translate_) MultiLanguageTool::installPinpadTranslatorFromWeb(app_.get(), kTranslationPattern);
        }
        ~OwnApplication() {
            if (translate_) MultiLanguageTool::removePinpadTranslator(app_.get());
            std::lock_guard state(g_stateMutex);
            app_.reset();
            g_ownApp = false;
        }
        OwnApplication(const OwnApplication&) = delete;
        OwnApplication& operator=(const OwnApplication&) = delete;

    private:
        bool translate_;
        std::unique_ptr<QApplication> app_;
    } app(installTranslation);
    return body();
}

}  // namespace

bool RunningInOwnApplication() {
    std::lock_guard state(g_stateMutex);
    return g_ownApp;
}

bool DisplayUsable() { return ServerHold::Open() != nullptr; }

uint32_t RunWithApplication(const std::function<uint32_t()>& body, bool installTranslation) {
    std::unique_lock state(g_stateMutex);
    QCoreApplication* app = QCoreApplication::instance();
    if (app) {
        if (!IsWidgetsApp(app)) return kGeneralFailure;
        if (app->thread() == QThread::currentThread()) {
            state.unlock();
            return body();
        }
        if (!g_ownApp) {
            auto h = PostToApplication_locked(app, body);
            state.unlock();
            return WaitForHandover(h);
        }
    }
    state.unlock();
    return RunWithOwnApplication(body, installTranslation);
}

}  // namespace kavra::dialogs
