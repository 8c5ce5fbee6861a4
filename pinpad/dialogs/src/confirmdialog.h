// The key-button confirmation: tells the user to check the key and counts down from 60
// seconds while a KeyButtonPoll asks the key through the caller's callback.
#pragma once

#include <cstdint>

#include "keybuttondialog.h"

class QLabel;
class QTimer;

namespace ConfirmDialogSize {
// The dialog's look (title and second line).
enum ConfirmType {
    VerifyPin = 0,     // "校验UKey密码"
    SetPin = 1,        // "设置UKey密码"
    ChangePin = 2,     // "修改UKey密码"
    ResetKey = 3,      // "重置UKey"
    Transaction = 4,   // "验证UKey密码", "交易中，请核对UKey上显示的信息"
    PressKey = 5,      // "    请确认按键", "操作中，请核对UKey上显示的信息"
};
}  // namespace ConfirmDialogSize

// objectNames: "ConfirmDialog", "confirmTitleLabel", "confirmCloseBtn", "confirmImageLabel",
// "confirmSecondLabel", "confirmTimeLabel" (the countdown, "60秒" .. "0秒"), "requesterLabel"
// (under the title, shown only with a requester line).
// Ends in one of three ways: a poll answer other than the wait code (accepted, that
// answer), the countdown reaching 0 (accepted, 0xE011F002), or rejection (close button,
// Escape).
class ConfirmDialog : public KeyButtonDialog {
    Q_OBJECT
public:
    explicit ConfirmDialog(QWidget* parent = nullptr);
    ~ConfirmDialog() override;

    void SetDialogType(ConfirmDialogSize::ConfirmType type);
    // Stores the arguments and starts the poll (callback: the button shape of
    // KeyButtonPoll) and the countdown.
    void InitParam(uint32_t handle, void* callback, bool option, uint32_t extra, uint32_t waitCode);

protected:
    void paintEvent(QPaintEvent* event) override;
    // The key answered before the countdown ended.
    void keyAnswered(uint32_t result) override;

private slots:
    void setTime();

private:
    QTimer* countdown_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* second_ = nullptr;
    QLabel* time_ = nullptr;
};
