/*
 * Holds one process-wide filter object that swallows paste and cut key sequences on the dialogs
 * and fields it is installed on. It also carries the checks and prompts the PIN dialogs share: a
 * rule check of new PINs that wipes its copy of each PIN, and modal prompts for a wrong PIN and a
 * locked key, chosen from the result code.
 */
#include "commontool.h"

#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>

#include "checkpinrules.h"
#include "resultcodes.h"
#include "securestring.h"

CommonTool* CommonTool::getInstance() {
    // Lives as long as the library; a child of nothing, so no QApplication is needed.
    static CommonTool* instance = new CommonTool;
    return instance;
}

void CommonTool::setNoPaste(QDialog* dialog) {
    if (dialog) dialog->installEventFilter(this);
}

void CommonTool::setNoCopyAndPaste(const QList<QLineEdit*>& fields) {
    for (QLineEdit* f : fields) {
        if (!f) continue;
        f->setContextMenuPolicy(Qt::NoContextMenu);
        f->installEventFilter(this);
    }
}

bool CommonTool::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress &&
        (qobject_cast<QLineEdit*>(watched) || qobject_cast<QDialog*>(watched))) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Returning true swallows the key press, so the shortcut never reaches the watched object;
        // every other event goes on to the base filter.
        if (key->matches(QKeySequence::Paste) || key->matches(QKeySequence::Cut)) return true;
    }
    return QObject::eventFilter(watched, event);
}

bool CommonTool::judgePasswordNotMatchRule(SucDialog::ConfirmType type, const QList<QLineEdit*>& fields,
                                           SuccessDialog* dialog) {
    for (QLineEdit* f : fields) {
        if (!f) continue;
        QString text = f->text();
        // Empty fields are rated Empty without calling CheckPin, so they never count as too
        // simple.
        const int strength = text.isEmpty() ? PinCheck::Empty : PinCheck::CheckPin(text);
        kavra::dialogs::WipeString(text);
        if (strength == PinCheck::TooSimple) {
            if (dialog) {
                dialog->SetMsg(type, false, QStringLiteral("密码过于简单，需重新设置"));
                dialog->show();
            }
            // Stops at the first too-simple field; the fields after it are not rated.
            return true;
        }
    }
    return false;
}

using kavra::dialogs::kPinLocked;

void CommonTool::showPasswordRetryDialog(uint32_t code) {
    if (!kavra::dialogs::IsWrongPin(code)) return;
    SuccessDialog dlg;
    dlg.SetMsg(SucDialog::Verify, false,
               QStringLiteral("key密码错误，还有%1次重试机会").arg(code - kPinLocked));
    dlg.doModalAndExec();
}

uint32_t CommonTool::showLockKeyDialog(uint32_t code) {
    if (code == kPinLocked) {
        SuccessDialog dlg;
        dlg.SetMsg(SucDialog::Verify, false, QStringLiteral("UKey已锁，请到银行重置后使用。"));
        dlg.doModalAndExec();
    }
    return code;
}

uint32_t CommonTool::showRetryPasswordAndIsLockKeyDlg(uint32_t code) {
    showPasswordRetryDialog(code);
    showLockKeyDialog(code);
    return code;
}

int CustomLineEditProxyStyle::pixelMetric(PixelMetric metric, const QStyleOption* option,
                                          const QWidget* widget) const {
    // A zero cursor width keeps the text cursor from being drawn in fields that use this style.
    if (metric == QStyle::PM_TextCursorWidth) return 0;
    return QProxyStyle::pixelMetric(metric, option, widget);
}
