// A small Qt Widgets program for the leak suppression test: shows a window on the X
// display, lets the event loop run (D-Bus, accessibility and the platform plugin start as
// in every GUI program of ours) and quits. With --leak it also loses a block of its own
// from a timer slot, which LeakSanitizer must still report.
#include <QApplication>
#include <QLabel>
#include <QTimer>

#include <cstring>

namespace {
char* volatile g_kept = nullptr;

__attribute__((noinline)) void LoseOwnBlock() {
    char* block = new char[4321];
    std::memset(block, 1, 4321);
    g_kept = block;
    g_kept = nullptr;  // the only pointer is gone: a leak of this program
}
}  // namespace

int main(int argc, char** argv) {
    const bool leak = argc > 1 && std::strcmp(argv[1], "--leak") == 0;
    QApplication app(argc, argv);
    QLabel label(QStringLiteral("验证UKey密码"));
    label.show();
    QTimer::singleShot(300, &app, [leak, &app] {
        if (leak) LoseOwnBlock();
        app.quit();
    });
    return app.exec();
}
