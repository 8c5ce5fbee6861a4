// What the dialogs that wait for the key's buttons share: a KeyButtonPoll they listen to,
// the arguments the callers hand in (carried, not shown) and the result they end with.
#pragma once

#include <cstdint>

#include "custombasedialog.h"
#include "keybuttonpoll.h"

class KeyButtonDialog : public CustomBaseDialog {
    Q_OBJECT
public:
    // The result the dialog ended with (the key's answer, or what the dialog decided).
    void GetReturnValue(uint32_t* value) const;

protected:
    KeyButtonDialog(kavra::dialogs::KeyButtonPoll::Shape shape, QWidget* parent);

    // Stores the carried arguments and starts polling `callback` (null: never polled).
    void startPolling(uint32_t handle, void* callback, bool option, uint32_t extra, uint32_t waitCode);
    void stopPolling();
    // Stores `result`, stops polling and accepts the dialog.
    void finish(uint32_t result);

protected slots:
    // The key answered: finish(result), unless a dialog has more to do.
    virtual void keyAnswered(uint32_t result);

private:
    kavra::dialogs::KeyButtonPoll* poll_;
    bool option_ = false;
    uint32_t extra_ = 0;
    uint32_t result_ = 0;
};
