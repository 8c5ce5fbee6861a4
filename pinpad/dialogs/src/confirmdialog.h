// The key-button confirmation: tells the user to check the key, polls the key through the
// caller's callback every 500 ms and counts down from 60 seconds.
#pragma once

#include <cstdint>

#include "custombasedialog.h"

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
class ConfirmDialog : public CustomBaseDialog {
    Q_OBJECT
public:
    // The poll: (handle, 128-byte buffer whose first byte is 1, 128, 0).
    using PollFn = uint32_t (*)(uint32_t handle, unsigned char* buffer, uint32_t length, uint32_t reserved);

    explicit ConfirmDialog(QWidget* parent = nullptr);
    ~ConfirmDialog() override;

    void SetDialogType(ConfirmDialogSize::ConfirmType type);
    // Stores the arguments and starts the 500 ms poll and the countdown.
    void InidParam(uint32_t handle, void* callback, bool option, uint32_t extra, uint32_t waitCode);
    void GetReturnValue(uint32_t* value) const;

protected:
    void timerEvent(QTimerEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private slots:
    void setTime();

private:
    void stopTimers();

    uint32_t handle_ = 0;
    PollFn callback_ = nullptr;
    bool option_ = false;
    uint32_t extra_ = 0;
    uint32_t waitCode_ = 0;
    uint32_t result_ = 0;
    int pollTimerId_ = 0;
    QTimer* countdown_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* second_ = nullptr;
    QLabel* time_ = nullptr;
};
