// Shared pieces of the PIN dialogs: the paste blocker, the PIN-rule check of new PINs and
// the wrong-PIN and key-locked prompts.
#pragma once

#include <QList>
#include <QObject>
#include <QProxyStyle>

#include <cstdint>

#include "successdialog.h"

class QDialog;
class QLineEdit;

class CommonTool : public QObject {
    Q_OBJECT
public:
    static CommonTool* getInstance();

    // Installs the paste blocker on a dialog.
    void setNoPaste(QDialog* dialog);
    // Turns off the fields' context menus and installs the paste blocker on them.
    void setNoCopyAndPaste(const QList<QLineEdit*>& fields);

    // True when a field holds a PIN that CheckPin rates too simple: `dialog` then shows
    // "密码过于简单，需重新设置" (failure of `type`) without waiting. Empty fields pass.
    bool judgePasswordNotMatchRule(SucDialog::ConfirmType type, const QList<QLineEdit*>& fields,
                                   SuccessDialog* dialog);

    // Wrong PIN with n tries left (code 0xE0110010 + n, n 1..14): modal prompt.
    void showPasswordRetryDialog(uint32_t code);
    // Key locked (0xE0110010): modal prompt. Returns `code`.
    uint32_t showLockKeyDialog(uint32_t code);
    // Both of the above, in this order. Returns `code`.
    uint32_t showRetryPasswordAndIsLockKeyDlg(uint32_t code);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    CommonTool() = default;
};

// No text cursor in the PIN fields: its width is 0, everything else as the base style.
class CustomLineEditProxyStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                    const QWidget* widget = nullptr) const override;
};
