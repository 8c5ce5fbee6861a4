// The verification, change and new-PIN dialogs driven with real key and mouse events on
// widgets found by objectName. Caps Lock is switched on the X server itself (XTest).
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <cstring>
#include <memory>

#include "changpindialog.h"
#include "dialog.h"
#include "dialogtestutil.h"
#include "pinlineedit.h"
#include "pinpad_api.h"
#include "setpindialog.h"
#include "softkeyboarddialog.h"
#include "successdialog.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

// Opens its own X connection, reads the core keyboard's indicator bits and returns bit 0, the one
// the Caps Lock toggling in SetServerCaps is checked against. The connection is closed before
// returning, so no state is kept between calls.
bool ServerCapsOn() {
    Display* d = XOpenDisplay(nullptr);
    unsigned int state = 0;
    XkbGetIndicatorState(d, XkbUseCoreKbd, &state);
    XCloseDisplay(d);
    return state & 1u;
}

// Presses Caps Lock on the X server until its indicator shows `on`.
void SetServerCaps(bool on) {
    // This connection sends the fake key events. The indicator is read through ServerCapsOn's own
    // separate connection.
    Display* d = XOpenDisplay(nullptr);
    // Sends one press and release only when the state differs, so a call that asks for the current
    // state sends nothing. For example, on=false while the LED is off is a no-op.
    if (ServerCapsOn() != on) {
        const KeyCode caps = XKeysymToKeycode(d, XK_Caps_Lock);
        XTestFakeKeyEvent(d, caps, True, 0);
        XTestFakeKeyEvent(d, caps, False, 0);
        // XSync pushes both fake events to the server before the connection closes, so they are
        // not left in the client's output buffer.
        XSync(d, False);
    }
    XCloseDisplay(d);
    // The server may update its indicator after the events, so QTRY_COMPARE polls until the state
    // matches or the timeout fails the current case.
    QTRY_COMPARE(ServerCapsOn(), on);
}

// Finds a descendant by objectName and stops the whole test process with qFatal if it is missing,
// so callers can use the pointer without a null check. T defaults to QWidget when the caller only
// needs something to click.
template <typename T = QWidget>
T* Child(QWidget* w, const char* name) {
    T* c = w->findChild<T*>(QString::fromLatin1(name));
    if (!c) qFatal("no widget %s", name);
    return c;
}

// Presses a soft key with a real left mouse click at the button's centre, the same way a user's
// click reaches it.
void ClickSoftKey(SoftKeyboardDialog* kb, const char* name) {
    QTest::mouseClick(Child<QPushButton>(kb, name), Qt::LeftButton);
}

}  // namespace

// Each private slot is one Qt Test case. Data-driven cases run once per row, and cleanup runs
// after every run.
class PinDialogsTest : public QObject {
    Q_OBJECT
private slots:
    // Turning server Caps Lock off after every case means a row that left it on cannot change what
    // shifted keys type in later cases.
    void cleanup() { SetServerCaps(false); }

    // Seven characters are typed but only six are kept. "a1b2c3d" leaves "a1b2c3" with the
    // position at 6.
    void verifyKeepsSixCharacters() {
        Dialog d;
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        QCOMPARE(d.size(), QSize(409, 221));
        // Keys are sent to the dialog itself, not to a child line edit, so the dialog's own key
        // handling builds the PIN.
        QTest::keyClicks(&d, QStringLiteral("a1b2c3d"));
        QCOMPARE(d.GetCurrentPinPos(), 6);
        QCOMPARE(d.text(), QStringLiteral("a1b2c3"));
        // Each of pinPosLabel0 to pinPosLabel5 must show a pixmap once its position is filled.
        for (int i = 0; i < 6; ++i)
            QVERIFY(!Child<QLabel>(&d, qPrintable(QStringLiteral("pinPosLabel%1").arg(i)))->pixmap(Qt::ReturnByValue).isNull());
    }

    // Walks through the edge cases in order on one dialog. Backspace on empty, Return and Escape
    // with five characters, Backspace, a rejected key, then Enter with six.
    void verifyBackspaceReturnEscape() {
        Dialog d;
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        QTest::keyClick(&d, Qt::Key_Backspace);  // nothing to remove
        QCOMPARE(d.GetCurrentPinPos(), 0);
        QTest::keyClicks(&d, QStringLiteral("12345"));
        QTest::keyClick(&d, Qt::Key_Return);  // only five
        QVERIFY(d.isVisible());
        QTest::keyClick(&d, Qt::Key_Escape);  // ignored
        QVERIFY(d.isVisible());
        QTest::keyClick(&d, Qt::Key_Backspace);
        QCOMPARE(d.text(), QStringLiteral("1234"));
        // After Backspace from five characters, pinPosLabel4 has lost its pixmap again. The labels
        // follow the current count, not the highest position reached.
        QVERIFY(Child<QLabel>(&d, "pinPosLabel4")->pixmap(Qt::ReturnByValue).isNull());
        QTest::keyClick(&d, Qt::Key_Slash);  // outside the accepted keys
        // The slash added nothing, so "56" takes the PIN from four characters to exactly six.
        QTest::keyClicks(&d, QStringLiteral("56"));
        QCOMPARE(d.text(), QStringLiteral("123456"));
        // The spy is made only now, so the count below comes from this one Enter.
        QSignalSpy accepted(&d, &QDialog::accepted);
        // The keypad Enter key is accepted as well as Return once six characters are typed.
        QTest::keyClick(&d, Qt::Key_Enter);
        QCOMPARE(accepted.count(), 1);
    }

    // Shift inverts whatever case Caps Lock gives. Shifted A types "A" with Caps off and "a" with
    // Caps on, while a shifted digit stays the digit.
    void verifyShiftFollowsCapsLock_data() {
        QTest::addColumn<bool>("caps");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("expected");
        QTest::newRow("caps off") << false << int(Qt::Key_A) << QStringLiteral("A");
        QTest::newRow("caps on") << true << int(Qt::Key_A) << QStringLiteral("a");
        QTest::newRow("digit") << true << int(Qt::Key_7) << QStringLiteral("7");
    }
    void verifyShiftFollowsCapsLock() {
        QFETCH(bool, caps);
        QFETCH(int, key);
        QFETCH(QString, expected);
        // The synthetic key event carries only Shift, so the different text expected per row can
        // come only from the server state set here, before the dialog is made.
        SetServerCaps(caps);
        Dialog d;
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        QTest::keyClick(&d, Qt::Key(key), Qt::ShiftModifier);
        QCOMPARE(d.text(), expected);
        // One character has been typed, so the position is 1 whatever its case.
        QCOMPARE(d.GetCurrentPinPos(), 1);
        // Caps Lock makes the soft keyboard follow the server's state.
        QTest::keyClick(&d, Qt::Key_CapsLock);
        // The synthetic Caps Lock key does not reach the X server, so upperCase equals the row's
        // server state rather than its inverse.
        QCOMPARE(d.softKeyboard()->upperCase(), caps);
        // The key's label changes along with the flag: softKey_q reads "Q" only in upper case.
        QCOMPARE(Child<QPushButton>(d.softKeyboard(), "softKey_q")->text(), caps ? QStringLiteral("Q") : QStringLiteral("q"));
    }

    void verifySoftKeyboard() {
        // Server Caps starts off, so the keyboard starts in lower case and the first key types
        // "q".
        SetServerCaps(false);
        Dialog d;
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        // QTRY_VERIFY below waits because the keyboard may become visible only after the click has
        // been processed.
        QTest::mouseClick(Child<QPushButton>(&d, "keyboardBtn"), Qt::LeftButton);
        SoftKeyboardDialog* kb = d.softKeyboard();
        QTRY_VERIFY(kb->isVisible());
        QCOMPARE(kb->size(), QSize(480, 168));
        // Frame positions are compared, so window decorations count. With the dialog frame at
        // (300,200), the keyboard must sit at (261,441).
        QCOMPARE(kb->frameGeometry().topLeft(), d.frameGeometry().topLeft() + QPoint(-39, 241));
        ClickSoftKey(kb, "softKey_q");
        // softKeyCaps changes only later keys. q stays lower case, w becomes W and 7 is
        // unaffected, which gives "qW7".
        ClickSoftKey(kb, "softKeyCaps");
        QVERIFY(kb->upperCase());
        ClickSoftKey(kb, "softKey_w");
        ClickSoftKey(kb, "softKey_7");
        QCOMPARE(d.text(), QStringLiteral("qW7"));
        // softKeyDelete removes only the last character. softKeyClear then empties the PIN and
        // resets the position to 0.
        ClickSoftKey(kb, "softKeyDelete");
        QCOMPARE(d.text(), QStringLiteral("qW"));
        ClickSoftKey(kb, "softKeyClear");
        QCOMPARE(d.GetCurrentPinPos(), 0);
        for (const char* k : {"softKey_1", "softKey_2", "softKey_3", "softKey_4", "softKey_5"}) ClickSoftKey(kb, k);
        QSignalSpy accepted(&d, &QDialog::accepted);
        // As with Return on the physical keyboard, five characters are not enough to accept.
        ClickSoftKey(kb, "softKeyEnter");  // five only
        QCOMPARE(accepted.count(), 0);
        ClickSoftKey(kb, "softKey_6");
        ClickSoftKey(kb, "softKeyEnter");
        QCOMPARE(accepted.count(), 1);
        // The text is still "123456" after accepting, so accepting does not clear it.
        QCOMPARE(d.text(), QStringLiteral("123456"));
        ClickSoftKey(kb, "softKeyClose");
        // Closing the keyboard hides it; nothing here closes the dialog.
        QVERIFY(!kb->isVisible());
    }

    // What the three PIN dialogs do alike: the keyboard button shows and hides the soft
    // keyboard under the dialog, which follows the dialog when it moves and types into the
    // PIN (verification) or the focused field; Caps Lock turns its letters; Escape does
    // nothing (only the close button closes); Enter is the dialog's button.
    void everyPinDialogsKeyboardAndKeys_data() {
        QTest::addColumn<QString>("dialog");
        // The keyboard's vertical offset from the dialog's frame top-left. The horizontal offset
        // is -39 in every row.
        QTest::addColumn<int>("below");
        QTest::addColumn<QString>("field");        // where typing goes; "" the verification's PIN
        QTest::addColumn<QString>("enterMessage");  // the error Enter shows with nothing typed
        // The verification row has no field, because typing goes to the dialog. With nothing
        // typed, Enter leaves it open and shows no message.
        QTest::newRow("verification") << "Dialog" << 241 << "" << "";
        QTest::newRow("change") << "ChangPinDialog" << 368 << "oldPinLineEdit" << "输入旧密码位数有误，请重新输入";
        QTest::newRow("new PIN") << "SetPinDialog" << 327 << "newPinLineEdit" << "输入新密码位数有误，请重新输入";
    }
    void everyPinDialogsKeyboardAndKeys() {
        QFETCH(QString, dialog);
        QFETCH(int, below);
        QFETCH(QString, field);
        QFETCH(QString, enterMessage);
        SetServerCaps(false);
        std::unique_ptr<QDialog> d;
        if (dialog == "Dialog") d = std::make_unique<Dialog>();
        else if (dialog == "ChangPinDialog") d = std::make_unique<ChangPinDialog>();
        else d = std::make_unique<SetPinDialog>();
        // The objectName of each dialog must equal the class name given in its row.
        QCOMPARE(d->objectName(), dialog);
        // The spies are attached before show, so any accept or reject during the case is counted.
        QSignalSpy accepted(d.get(), &QDialog::accepted);
        QSignalSpy rejected(d.get(), &QDialog::rejected);
        d->show();
        // The soft keyboard types into the focused field, so the window is made active before the
        // field is focused.
        d->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(d.get()));
        auto* pinField = field.isEmpty() ? nullptr : Child<PinLineEdit>(d.get(), qPrintable(field));
        if (pinField) pinField->setFocus();
        // Reads the field's PIN in the change and new-PIN rows, and the dialog's text in the
        // verification row. The static_cast is valid only because pinField is null just for the
        // "Dialog" row.
        auto typed = [&] { return pinField ? pinField->pin() : static_cast<Dialog*>(d.get())->text(); };
        // The keyboard is found as a child before the button is ever clicked, so it exists from
        // the dialog's construction.
        auto* kb = Child<SoftKeyboardDialog>(d.get(), "SoftKeyboardDialog");
        auto* keyboardBtn = Child<QPushButton>(d.get(), "keyboardBtn");
        // Recomputed on each call so it follows the dialog after a move. With below 368 and the
        // frame at (100,50), the expected point is (61,418).
        auto keyboardUnder = [&] { return d->frameGeometry().topLeft() + QPoint(-39, below); };

        QTest::mouseClick(keyboardBtn, Qt::LeftButton);
        QTRY_VERIFY(kb->isVisible());
        QCOMPARE(kb->frameGeometry().topLeft(), keyboardUnder());
        // A move by (30,20) must move the keyboard by the same amount. QTRY allows it to follow
        // only after the move has been processed.
        d->move(d->pos() + QPoint(30, 20));
        QTRY_COMPARE(kb->frameGeometry().topLeft(), keyboardUnder());

        // q types lower case because server Caps was turned off at the start of the case.
        for (const char* k : {"softKey_1", "softKey_q", "softKey_3"}) ClickSoftKey(kb, k);
        QCOMPARE(typed(), QStringLiteral("1q3"));
        ClickSoftKey(kb, "softKeyDelete");
        QCOMPARE(typed(), QStringLiteral("1q"));
        ClickSoftKey(kb, "softKeyClear");
        QVERIFY(typed().isEmpty());

        // Setting the server before each Caps Lock key shows that upperCase follows the server in
        // both directions, rather than toggling on its own.
        SetServerCaps(true);
        QTest::keyClick(d.get(), Qt::Key_CapsLock);
        QVERIFY(kb->upperCase());
        SetServerCaps(false);
        QTest::keyClick(d.get(), Qt::Key_CapsLock);
        QVERIFY(!kb->upperCase());

        // Escape goes to the field where there is one, the widget a user's Escape would reach. It
        // must neither close the dialog nor reject it.
        QTest::keyClick(pinField ? static_cast<QWidget*>(pinField) : d.get(), Qt::Key_Escape);
        QVERIFY(d->isVisible());
        QCOMPARE(rejected.count(), 0);

        // Clear left the input empty, so this is the Enter-with-nothing-typed case of the row.
        QTest::keyClick(d.get(), Qt::Key_Enter);
        if (enterMessage.isEmpty()) {
            QVERIFY(d->isVisible());
        } else {
            // The change and new-PIN dialogs report through a SuccessDialog child. It shows the
            // row's wrong-length message.
            auto* result = Child<SuccessDialog>(d.get(), "SuccessDialog");
            QTRY_VERIFY(result->isVisible());
            QCOMPARE(result->message(), enterMessage);
        }
        // In no row does Enter with empty input accept the dialog.
        QCOMPARE(accepted.count(), 0);

        ClickSoftKey(kb, "softKeyClose");
        QVERIFY(!kb->isVisible());
        // After softKeyClose the button reopens the keyboard, and a second click hides it at once,
        // so the button toggles.
        QTest::mouseClick(keyboardBtn, Qt::LeftButton);
        QTRY_VERIFY(kb->isVisible());
        QTest::mouseClick(keyboardBtn, Qt::LeftButton);
        QVERIFY(!kb->isVisible());
    }

    void pasteIsBlocked() {
        // The clipboard holds a valid six-character PIN, so any paste that got through would show
        // in the checks below.
        QApplication::clipboard()->setText(QStringLiteral("123456"));
        Dialog d;
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        QTest::keyClick(&d, Qt::Key_V, Qt::ControlModifier);
        QTest::keyClick(&d, Qt::Key_Insert, Qt::ShiftModifier);
        QCOMPARE(d.GetCurrentPinPos(), 0);

        ChangPinDialog c;
        c.show();
        QVERIFY(QTest::qWaitForWindowExposed(&c));
        // The field is found as a QLineEdit and read through PinLineEdit's pin(), because text()
        // can hold a hint instead of the PIN.
        auto* field = Child<QLineEdit>(&c, "newPinLineEdit");
        field->setFocus();
        QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
        QTest::keyClick(field, Qt::Key_Insert, Qt::ShiftModifier);
        // The middle-button click covers X11 selection paste.
        QTest::mouseClick(field, Qt::MiddleButton);
        QVERIFY(qobject_cast<PinLineEdit*>(field)->pin().isEmpty());
        // With no context menu, the right button offers no Paste entry either.
        QCOMPARE(field->contextMenuPolicy(), Qt::NoContextMenu);
    }

    // The WhenModal handlers are nested, so each is armed only after the previous modal appears:
    // dialog, then message box, then a second dialog.
    void emptyPinShowsMessageBoxAndAsksAgain() {
        uint8_t pin[64] = {};
        uint8_t len = 0;
        int dialogs = 0;
        // First dialog: accepted without a PIN; then the message box; then a real PIN.
        dialogtest::WhenModal(QStringLiteral("Dialog"), [&](QWidget* w) {
            ++dialogs;
            // exitDialog is called by name through the meta-object. Renaming it or making it
            // non-invokable breaks this case at run time, not at compile time.
            QMetaObject::invokeMethod(w, "exitDialog");
            dialogtest::WhenModal(QStringLiteral("emptyPinMessageBox"), [&](QWidget* box) {
                auto* mb = qobject_cast<QMessageBox*>(box);
                QCOMPARE(mb->windowTitle(), QStringLiteral("提示"));
                QCOMPARE(mb->text(), QStringLiteral("输入的密码为空"));
                auto* ok = Child<QPushButton>(box, "emptyPinOkButton");
                QCOMPARE(ok->text(), QStringLiteral("确 定"));
                // Armed before the OK click below, because that click leads into the next modal
                // dialog and the handler must already be waiting for it.
                dialogtest::WhenModal(QStringLiteral("Dialog"), [&](QWidget* again) {
                    ++dialogs;
                    QTest::keyClicks(again, QStringLiteral("Zx9k2m"));
                    QTest::keyClick(again, Qt::Key_Return);
                });
                QTest::mouseClick(ok, Qt::LeftButton);
            });
        });
        // Returns 1 only after the second dialog, so the empty first attempt is not reported as a
        // result. pin receives the six typed bytes.
        QCOMPARE(VerifyPin(0, 1, pin, &len, 6, 6, true, nullptr, 0), 1u);
        QCOMPARE(dialogs, 2);
        QCOMPARE(int(len), 6);
        QCOMPARE(QByteArray(reinterpret_cast<char*>(pin), len), QByteArray("Zx9k2m"));
    }

    void closeButtonCancels() {
        uint8_t pin[64] = {};
        uint8_t len = 0;
        dialogtest::WhenModal(QStringLiteral("Dialog"), [&](QWidget* w) {
            QTest::keyClicks(w, QStringLiteral("123"));
            QTest::mouseClick(Child(w, "closeBtn"), Qt::LeftButton);
        });
        // After a close, 2 is returned and len stays 0, so the three typed characters are not
        // handed back.
        QCOMPARE(VerifyPin(0, 1, pin, &len, 6, 6, true, nullptr, 0), 2u);
        QCOMPARE(int(len), 0);
    }

    // The change dialog's checks, in order, each with its message; the dialog stays open.
    void changeDialogChecks_data() {
        // newCleared and againCleared say which fields the failed check empties. The dialog itself
        // stays open in every row.
        QTest::addColumn<QString>("oldPin");
        QTest::addColumn<QString>("newPin");
        QTest::addColumn<QString>("again");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("newCleared");
        QTest::addColumn<bool>("againCleared");
        // Every field is too short here, yet the old-PIN message wins, so the old PIN's length is
        // checked first.
        QTest::newRow("short old") << "a1b2c" << "123" << "1" << "输入旧密码位数有误，请重新输入" << false << false;
        QTest::newRow("short new") << "a1b2c3" << "q7w3e" << "q7w3e9" << "输入新密码位数有误，请重新输入" << false << false;
        // A short confirm field gets the same message as a short new PIN.
        QTest::newRow("short again") << "a1b2c3" << "q7w3e9" << "q7w" << "输入新密码位数有误，请重新输入" << false << false;
        // A mismatch empties only the confirm field and keeps the new PIN.
        QTest::newRow("differ") << "a1b2c3" << "q7w3e9" << "q7w3e8" << "新密码不一致，请重新输入" << false << true;
        QTest::newRow("same as old") << "q7w3e9" << "q7w3e9" << "q7w3e9" << "新、旧密码一致，请重新输入" << true << true;
        // Rows from "same as old" on pass every length and match check and fail later, emptying
        // both new fields.
        QTest::newRow("too simple") << "a1b2c3" << "123456" << "123456" << "密码过于简单，需重新设置" << true << true;
    }
    void changeDialogChecks() {
        QFETCH(QString, oldPin);
        QFETCH(QString, newPin);
        QFETCH(QString, again);
        QFETCH(QString, message);
        QFETCH(bool, newCleared);
        QFETCH(bool, againCleared);
        ChangPinDialog c;
        c.show();
        QVERIFY(QTest::qWaitForWindowExposed(&c));
        QCOMPARE(c.size(), QSize(402, 348));
        auto type = [&](const char* name, const QString& text) {
            auto* f = Child<QLineEdit>(&c, name);
            f->setFocus();
            QTest::keyClicks(f, text);
        };
        type("oldPinLineEdit", oldPin);
        type("newPinLineEdit", newPin);
        type("confirmPinLineEdit", again);
        QTest::mouseClick(Child<QPushButton>(&c, "okBtn"), Qt::LeftButton);
        QTRY_VERIFY(c.resultDialog()->isVisible());
        QCOMPARE(c.resultDialog()->message(), message);
        QVERIFY(c.isVisible());
        // result() 0 means the dialog was not accepted.
        QCOMPARE(c.result(), 0);
        // The expected emptiness is the row's flag or an input that was empty to begin with.
        QCOMPARE(Child<PinLineEdit>(&c, "newPinLineEdit")->pin().isEmpty(), newCleared || newPin.isEmpty());
        QCOMPARE(Child<PinLineEdit>(&c, "confirmPinLineEdit")->pin().isEmpty(), againCleared || again.isEmpty());
    }

    void changeDialogAcceptsAGoodPin() {
        uint8_t oldPin[64] = {}, newPin[64] = {};
        uint8_t oldLen = 0, newLen = 0;
        dialogtest::WhenModal(QStringLiteral("ChangPinDialog"), [&](QWidget* w) {
            for (auto [name, text] : {std::pair{"oldPinLineEdit", "a1b2c3"}, std::pair{"newPinLineEdit", "Kq7mZ4"},
                                      std::pair{"confirmPinLineEdit", "Kq7mZ4"}}) {
                auto* f = Child<QLineEdit>(w, name);
                f->setFocus();
                QTest::keyClicks(f, QString::fromLatin1(text));
            }
            // Return on the dialog submits as okBtn does. The triple passes: six characters each,
            // matching, different from the old PIN and not simple.
            QTest::keyClick(w, Qt::Key_Return);
        });
        // ChangePin returns 1, and each buffer receives its PIN with its length.
        QCOMPARE(ChangePin(0, 1, oldPin, &oldLen, newPin, &newLen, 6, 6, false, nullptr, 0), 1u);
        QCOMPARE(QByteArray(reinterpret_cast<char*>(oldPin), oldLen), QByteArray("a1b2c3"));
        QCOMPARE(QByteArray(reinterpret_cast<char*>(newPin), newLen), QByteArray("Kq7mZ4"));
    }

    void hintsAndFieldRules() {
        ChangPinDialog c;
        c.show();
        QVERIFY(QTest::qWaitForWindowExposed(&c));
        c.activateWindow();
        auto* oldField = Child<PinLineEdit>(&c, "oldPinLineEdit");
        auto* newField = Child<PinLineEdit>(&c, "newPinLineEdit");
        oldField->setFocus();
        QTRY_VERIFY(oldField->hasFocus());
        // A focused, empty field shows the hint in Normal echo so it can be read. Typing switches
        // it to Password echo.
        QVERIFY(oldField->showingHint());
        QCOMPARE(oldField->text(), QStringLiteral("请输入原密码"));
        QCOMPARE(oldField->echoMode(), QLineEdit::Normal);
        // Dropping "-" and "!" leaves "abc1234567", and the cap of six leaves "abc123".
        QTest::keyClicks(oldField, QStringLiteral("a-b!c1234567"));  // only letters and digits, at most 6
        QCOMPARE(oldField->pin(), QStringLiteral("abc123"));
        QCOMPARE(oldField->echoMode(), QLineEdit::Password);
        newField->setFocus();
        QTRY_VERIFY(newField->showingHint());
        QCOMPARE(newField->text(), QStringLiteral("6位数字或大小写字母组成"));
        // Moving focus away from the empty new field takes its hint away and leaves it empty in
        // Password echo.
        Child<PinLineEdit>(&c, "confirmPinLineEdit")->setFocus();
        QTRY_VERIFY(!newField->showingHint());
        QVERIFY(newField->text().isEmpty());
        QCOMPARE(newField->echoMode(), QLineEdit::Password);
    }

    void strengthMeter_data() {
        QTest::addColumn<QString>("pin");
        QTest::addColumn<QString>("label");
        // How many of the three bars are not the grey #d9dee5. "too simple" shows as weak with one
        // bar, the same as lower case only.
        QTest::addColumn<int>("coloured");
        QTest::newRow("strong") << "Kq7mZ4" << "强" << 3;
        QTest::newRow("medium") << "q7w3e9" << "中" << 2;
        QTest::newRow("weak") << "qwzmkp" << "弱" << 1;
        QTest::newRow("too simple") << "123456" << "弱" << 1;
    }
    void strengthMeter() {
        QFETCH(QString, pin);
        QFETCH(QString, label);
        QFETCH(int, coloured);
        SetPinDialog s;
        s.show();
        QVERIFY(QTest::qWaitForWindowExposed(&s));
        auto* f = Child<QLineEdit>(&s, "newPinLineEdit");
        f->setFocus();
        QTest::keyClicks(f, pin);
        // QTRY because the label can change later than the key events do.
        QTRY_COMPARE(Child<QLabel>(&s, "PinStrengthTextLabel")->text(), label);
        int n = 0;
        for (const char* bar : {"PinStrengLowlabel", "PinStrengMidlabel", "PinStrengHIlabel"})
            n += Child<QLabel>(&s, bar)->styleSheet().contains(QStringLiteral("#d9dee5")) ? 0 : 1;
        QCOMPARE(n, coloured);
    }

    void newPinDialogChecksAndSoftKeyboard() {
        SetServerCaps(false);
        SetPinDialog s;
        s.show();
        s.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&s));
        auto* f = Child<PinLineEdit>(&s, "newPinLineEdit");
        auto* again = Child<PinLineEdit>(&s, "confirmPinLineEdit");
        f->setFocus();
        QTest::mouseClick(Child<QPushButton>(&s, "keyboardBtn"), Qt::LeftButton);
        SoftKeyboardDialog* kb = s.softKeyboard();
        QTRY_VERIFY(kb->isVisible());
        // This dialog's keyboard sits 327 pixels below its frame top, with the same -39 horizontal
        // offset.
        QCOMPARE(kb->frameGeometry().topLeft(), s.frameGeometry().topLeft() + QPoint(-39, 327));
        for (const char* k : {"softKey_1", "softKey_1", "softKey_1", "softKey_1", "softKey_1", "softKey_1", "softKey_1"})
            ClickSoftKey(kb, k);
        // Seven clicks of 1 keep six, so the soft keyboard also obeys the six-character cap.
        QCOMPARE(f->pin(), QStringLiteral("111111"));
        // Focus moves by a real click, and the following soft keys type into the confirm field, so
        // the keyboard follows the focus.
        QTest::mouseClick(again, Qt::LeftButton);
        QTRY_VERIFY(again->hasFocus());
        for (const char* k : {"softKey_1", "softKey_1", "softKey_1", "softKey_1", "softKey_1", "softKey_1"})
            ClickSoftKey(kb, k);
        ClickSoftKey(kb, "softKeyEnter");
        // "111111" in both fields is too simple. After the message both fields are emptied.
        QTRY_COMPARE(s.resultDialog()->message(), QStringLiteral("密码过于简单，需重新设置"));
        QVERIFY(f->pin().isEmpty() && again->pin().isEmpty());
        ClickSoftKey(kb, "softKey_a");
        ClickSoftKey(kb, "softKeyDelete");
        // A character typed and deleted after the check leaves the confirm field empty.
        QVERIFY(again->pin().isEmpty());
    }
};

QTEST_MAIN(PinDialogsTest)
#include "pindialogs_test.moc"
