/*
 * Base for the dialogs that wait on the key's buttons. The constructor wires the owned
 * KeyButtonPoll's answered() to keyAnswered. startPolling stores the carried arguments and starts
 * the poll. finish records the result, stops the poll and accepts, and GetReturnValue then reads
 * that result.
 */
#include "keybuttondialog.h"

KeyButtonDialog::KeyButtonDialog(kavra::dialogs::KeyButtonPoll::Shape shape, QWidget* parent)
    : CustomBaseDialog(parent), poll_(new kavra::dialogs::KeyButtonPoll(shape, this)) {
    connect(poll_, &kavra::dialogs::KeyButtonPoll::answered, this, &KeyButtonDialog::keyAnswered);
}

void KeyButtonDialog::GetReturnValue(uint32_t* value) const {
    // A null pointer is ignored; before any finish the value written is 0.
    if (value) *value = result_;
}

void KeyButtonDialog::startPolling(uint32_t handle, void* callback, bool option, uint32_t extra, uint32_t waitCode) {
    option_ = option;
    extra_ = extra;
    poll_->start(handle, callback, waitCode);
}

void KeyButtonDialog::stopPolling() { poll_->stop(); }

void KeyButtonDialog::finish(uint32_t result) {
    result_ = result;
    // The poll is stopped even when finish is reached without an answer, so no later tick can
    // report into a closed dialog.
    poll_->stop();
    accept();
}

void KeyButtonDialog::keyAnswered(uint32_t result) { finish(result); }
