// The signature-information confirmation: an animation, the warning text of
// ".ORBACfg_CRV.ini" and the instruction to press OK or C on the key, polling the key.
#pragma once

#include <cstdint>

#include <QString>

#include "custombasedialog.h"
#include "kavra/pinpad_types.h"

class QLabel;
class QMovie;
class QTextEdit;
class QTimer;

// objectNames: "CheckSignaInfoDialog", "movieLabel", "tipsLabel", "okTipLabel",
// "cancelTipLabel", "warnInfoTextEdit", "requesterLabel" (shown only with a requester
// line, which then takes 24 pixels from the text box's 100). Fixed 320x280, title "确认信息". Key presses are
// ignored; closing the window rejects it.
class CheckSignaInfoDialog : public CustomBaseDialog {
    Q_OBJECT
public:
    // The poll: (handle, 128-byte buffer, 128, 48, 0, 0, u32* out, 0, 0).
    using PollFn = uint32_t (*)(uint32_t handle, unsigned char* buffer, uint32_t length, uint32_t a,
                                uint32_t b, uint32_t c, uint32_t* out, uint32_t d, uint32_t e);

    static constexpr int kWarnTextMax = 520;

    explicit CheckSignaInfoDialog(QWidget* parent = nullptr);
    ~CheckSignaInfoDialog() override;

    // Stores the arguments and starts the 500 ms poll; `data` is not used.
    void inidParam(uint32_t handle, void* callback, bool option, uint32_t extra, uint32_t waitCode,
                   _S_KAVRA_PINPADDATA* data);
    void GetReturnValue(uint32_t* value) const;

    // The warning text: ".ORBACfg_CRV.ini" of the installation directory without its
    // leading "[TIPS]\nWarningMsg=", at most 520 characters; empty when unreadable.
    static QString readWarnInfoFromIni();
    // Puts the warning text into the text box, held at most 100 pixels high.
    void dealWarnInfo();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private slots:
    void dealCallBack();

private:
    uint32_t handle_ = 0;
    PollFn callback_ = nullptr;
    bool option_ = false;
    uint32_t extra_ = 0;
    uint32_t waitCode_ = 0;
    uint32_t result_ = 0;
    QTimer* poll_ = nullptr;
    QMovie* movie_ = nullptr;
    QTextEdit* warn_ = nullptr;
    QLabel* requester_ = nullptr;
};
