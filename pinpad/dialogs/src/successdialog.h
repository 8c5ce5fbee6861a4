// The result dialog: an icon, a message and "确认".
#pragma once

#include <QString>

#include "custombasedialog.h"

class QLabel;
class QPushButton;

namespace SucDialog {
// What the result is about; selects the success text.
enum ConfirmType {
    General = 0,       // the caller's text
    Verify = 1,        // "UKey密码校验成功"
    InitSetting = 2,   // "UKey密码设置成功"
    Change = 3,        // "UKey密码修改成功"
    Setting = 4,       // "UKey密码设置成功"
    KeyName = 5,       // "UKey名称设置成功"
    CertCleanup = 6,   // the caller's text
};
}  // namespace SucDialog

// objectNames: "SuccessDialog", "sucIconLabel", "sucMsgLabel", "sucOkPushButton".
// Frameless, always on top, 400x216; "确认" accepts. Dragging moves it.
class SuccessDialog : public CustomBaseDialog {
    Q_OBJECT
public:
    explicit SuccessDialog(QWidget* parent = nullptr);
    ~SuccessDialog() override;

    // success: the Success.png icon and the type's success text (the caller's `text` for
    // types 0, 6 and others); failure: the Failed.png icon and `text`.
    void SetMsg(SucDialog::ConfirmType type, bool success, const QString& text);
    QString message() const;

    // The success text of a type, empty for types that show the caller's text.
    static QString successText(SucDialog::ConfirmType type);

signals:
    // Emitted when "确认" closes the dialog.
    void SendCloseEvent();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* icon_ = nullptr;
    QLabel* msg_ = nullptr;
    QPushButton* ok_ = nullptr;
};
