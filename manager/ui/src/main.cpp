// Keystead, the key manager: one instance per user session, ended with the process that
// started it (the launcher openKeystead.sh).
#include <QApplication>
#include <QIcon>

#include <cstdlib>

#include "kavra/program_info.h"
#include "startup.h"

namespace {
constexpr const char* kUsage =
    "usage: Keystead\n\n"
    "Keystead, the key manager of the Kavra UKey (needs an X display; start it through\n"
    "openKeystead.sh, with which it ends). It takes no options but these:\n\n"
    "options:\n";
}  // namespace

int main(int argc, char* argv[]) {
    // Answered before a QApplication that needs a display is made.
    if (const auto rc = kavra::AnswerInfoOptions(argc, argv, "Keystead", kUsage)) return *rc;
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    QApplication app(argc, argv);
    keysteadInitResources();
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/Keystead_ORBA.ico")));
    return keystead::run(app);
}
