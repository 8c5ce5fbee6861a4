// KavraPinpadDaemon_ORBA_XJ: shows the pinpad dialogs for every process of the user's
// desktop and runs the PIN commands itself, so a typed PIN never leaves this process.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTextCodec>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kavra/program_info.h"
#include "serverManager.h"

namespace {

int g_signalPipe[2] = {-1, -1};

void OnTerminationSignal(int) {
    const int saved = errno;
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &c, 1);
    errno = saved;
}

// SIGTERM, SIGINT and SIGHUP (the session ends) end the event loop through a pipe, so
// the socket file goes with the daemon; SIGPIPE is ignored (a client that left before
// its answer is no reason to die).
bool InstallSignalHandlers() {
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction sa {};
    sa.sa_handler = OnTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    return ::sigaction(SIGTERM, &sa, nullptr) == 0 && ::sigaction(SIGINT, &sa, nullptr) == 0 &&
           ::sigaction(SIGHUP, &sa, nullptr) == 0 && ::sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    static constexpr const char* kUsage =
        "usage: KavraPinpadDaemon_ORBA_XJ\n\n"
        "The pinpad daemon: shows the PIN and confirmation dialogs for the user's desktop\n"
        "session (needs an X display). It takes no options but these:\n\n"
        "options:\n";
    if (const auto rc = kavra::AnswerInfoOptions(argc, argv, "KavraPinpadDaemon_ORBA_XJ", kUsage)) return *rc;
    // The PIN dialogs read the Caps Lock state through Xlib.
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    QApplication app(argc, argv);
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF8"));
    QApplication::setQuitOnLastWindowClosed(false);

    if (!InstallSignalHandlers()) {
        std::fprintf(stderr, "KavraPinpadDaemon_ORBA_XJ: cannot install its signal handlers\n");
        return -1;
    }
    serverManager manager;
    std::string why;
    if (!manager.init(&why)) {
        std::fprintf(stderr, "KavraPinpadDaemon_ORBA_XJ: not started: %s\n", why.c_str());
        return -1;
    }

    QSocketNotifier notifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &manager, [&] {
        char buf[16];
        while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {
        }
        manager.beginShutdown();
        // Open dialogs are closed; every event loop, nested ones included, returns.
        QApplication::closeAllWindows();
        QApplication::exit(0);
    });

    const int rc = QApplication::exec();
    manager.shutdown();
    return rc;
}
