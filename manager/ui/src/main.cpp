// Keystead, the key manager: one instance per user session, ended with the process that
// started it (the launcher openKeystead.sh).
#include <QApplication>
#include <QIcon>

#include <cstdlib>

#include "startup.h"

int main(int argc, char* argv[]) {
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    QApplication app(argc, argv);
    keysteadInitResources();
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/Keystead_ORBA.ico")));
    return keystead::run(app);
}
