// Renders the PIN dialogs to PNG files: pinpad_dialogs_screenshots [output dir].
// Run under an X server (scripts/screenshots starts Xvfb) with KAVRA_INSTALL_DIR pointing
// at the images.
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <cstdio>

#include "changpindialog.h"
#include "dialog.h"
#include "requester.h"
#include "setpindialog.h"
#include "softkeyboarddialog.h"
#include "successdialog.h"

namespace {

// Output directory. It is set in main before any Save.
QString g_out;

// Shows, raises and waits 350 ms so at least one 200 ms meter tick has passed, then grabs the
// widget. It prints the outcome and returns false on a failed save.
bool Save(QWidget* w, const QString& name) {
    w->show();
    w->raise();
    QApplication::processEvents();
    QTest::qWait(350);  // the strength meter ticks every 200 ms
    const QString path = QDir(g_out).filePath(name + QStringLiteral(".png"));
    const bool ok = w->grab().save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    return ok;
}

// Focuses the named field before typing, so the keys go to the field the dialog routes them to.
void Type(QWidget* w, const char* name, const char* text) {
    auto* field = w->findChild<QLineEdit*>(QString::fromLatin1(name));
    field->setFocus();
    QTest::keyClicks(field, QString::fromLatin1(text));
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // The default directory is relative to the working directory.
    g_out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs/screenshots");
    QDir().mkpath(g_out);
    bool ok = true;

    {
        Dialog d;
        ok &= Save(&d, QStringLiteral("pin_verify_empty"));
        QTest::keyClicks(&d, QStringLiteral("a1b2"));
        ok &= Save(&d, QStringLiteral("pin_verify_typing"));
        // The keyboard's labels are switched to lower case, then to upper case, before each
        // capture.
        d.softKeyboard()->ChangeSoftKeyboardText(false);
        ok &= Save(d.softKeyboard(), QStringLiteral("pin_soft_keyboard"));
        d.softKeyboard()->ChangeSoftKeyboardText(true);
        ok &= Save(d.softKeyboard(), QStringLiteral("pin_soft_keyboard_caps"));
    }
    {
        // As the pinpad daemon shows it: naming the program that asks.
        Pinpad_SetRequester("请求程序：firefox-esr (进程 12345)");
        Dialog d;
        QTest::keyClicks(&d, QStringLiteral("a1b"));
        ok &= Save(&d, QStringLiteral("pin_verify_requester"));
        ChangPinDialog c;
        ok &= Save(&c, QStringLiteral("pin_change_requester"));
        // Cleared afterwards, so later dialogs are built without a requester line.
        Pinpad_SetRequester(nullptr);
    }
    {
        ChangPinDialog c;
        ok &= Save(&c, QStringLiteral("pin_change_hint"));
        Type(&c, "oldPinLineEdit", "a1b2c3");
        Type(&c, "newPinLineEdit", "Kq7mZ4");
        Type(&c, "confirmPinLineEdit", "Kq7");
        ok &= Save(&c, QStringLiteral("pin_change_strong"));
    }
    {
        ChangPinDialog c;
        Type(&c, "oldPinLineEdit", "a1b2c3");
        Type(&c, "newPinLineEdit", "123456");
        Type(&c, "confirmPinLineEdit", "123456");
        // click() runs the dialog's checks without a mouse event. "123456" is too simple, so
        // resultDialog holds that message.
        c.findChild<QPushButton*>(QStringLiteral("okBtn"))->click();
        ok &= Save(c.resultDialog(), QStringLiteral("pin_change_too_simple"));
    }
    {
        SetPinDialog s;
        Type(&s, "newPinLineEdit", "q7w3e9");
        ok &= Save(&s, QStringLiteral("pin_set_medium"));
    }
    {
        SuccessDialog r;
        r.SetMsg(SucDialog::Verify, false, QStringLiteral("key密码错误，还有%1次重试机会").arg(2));
        ok &= Save(&r, QStringLiteral("pin_retry_prompt"));
        r.SetMsg(SucDialog::Verify, false, QStringLiteral("UKey已锁，请到银行重置后使用。"));
        ok &= Save(&r, QStringLiteral("pin_locked_prompt"));
    }
    // Exits 1 if any capture failed.
    return ok ? 0 : 1;
}
