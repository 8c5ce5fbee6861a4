// The signature-information confirmation: an animation, the warning text of
// ".ORBACfg_CRV.ini" and the instruction to press OK or C on the key, polling the key.
#pragma once

#include <cstdint>

#include <QString>

#include "keybuttondialog.h"
#include "kavra/pinpad_types.h"

class QLabel;
class QMovie;
class QTextEdit;

// objectNames: "CheckSignaInfoDialog", "movieLabel", "tipsLabel", "okTipLabel",
// "cancelTipLabel", "warnInfoTextEdit", "requesterLabel" (shown only with a requester
// line, which then takes 24 pixels from the text box's 100). Fixed 320x280, title "确认信息". Key presses are
// ignored; closing the window rejects it.
class CheckSignaInfoDialog : public KeyButtonDialog {
    Q_OBJECT
public:
    static constexpr int kWarnTextMax = 520;

    explicit CheckSignaInfoDialog(QWidget* parent = nullptr);
    ~CheckSignaInfoDialog() override;

    // Stores the arguments and starts the poll (callback: the signature shape of
    // KeyButtonPoll); `data` is not used.
    void initParam(uint32_t handle, void* callback, bool option, uint32_t extra, uint32_t waitCode,
                   _S_KAVRA_PINPADDATA* data);

    // The warning text: ".ORBACfg_CRV.ini" of the installation directory without its
    // leading "[TIPS]\nWarningMsg=", at most 520 characters; empty when unreadable.
    static QString readWarnInfoFromIni();
    // Puts the warning text into the text box, held at most 100 pixels high.
    void dealWarnInfo();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyAnswered(uint32_t result) override { dealCallBack(result); }

private:
    // The key's answer: stored, the animation stops and the dialog is accepted.
    void dealCallBack(uint32_t result);

    QMovie* movie_ = nullptr;
    QTextEdit* warn_ = nullptr;
    QLabel* requester_ = nullptr;
};
