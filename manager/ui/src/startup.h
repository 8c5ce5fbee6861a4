// The key manager's process frame: the single-instance lock, the translation and the
// notice a second start shows.
#pragma once

#include <QString>

class QApplication;
class QTranslator;

namespace keystead {

// Object name of the second-start notice (tests find it by it).
inline constexpr const char* kSingleInstanceBoxName = "keysteadSingleInstanceBox";

// "<user runtime dir>/Keystead_ORBA_XJ" (kavra::UserRuntimeDir: one lock per user).
QString lockFilePath();

// Shows "当前应用程序只能启动一个!" modally, on top of other windows.
void showSingleInstanceNotice();

// Runs the program: the lock, the window centred on the desktop, the event loop. Returns
// the loop's exit code, or -1 when another instance holds the lock.
int run(QApplication& app);

}  // namespace keystead

// Registers the built-in resources (pictures, icon, translation); safe to call again.
void keysteadInitResources();

// Chooses the language (the stored one, else the system's, which is then stored) and
// installs ":/main_widget_<language>.qm".
void setTranslator(QApplication* application, QTranslator* translator);
