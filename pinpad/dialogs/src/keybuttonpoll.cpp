/*
 * Drives one poll callback from a QTimer. start stores the handle, callback and wait code, and
 * runs the timer only for a non-null callback. Each tick calls the callback in the shape fixed at
 * construction. The first result other than the wait code stops the timer and is emitted once.
 */
#include "keybuttonpoll.h"

#include "dialogtiming.h"

namespace kavra::dialogs {

KeyButtonPoll::KeyButtonPoll(Shape shape, QObject* parent) : QObject(parent), shape_(shape) {
    connect(&timer_, &QTimer::timeout, this, &KeyButtonPoll::pollOnce);
}

void KeyButtonPoll::start(uint32_t handle, void* callback, uint32_t waitCode) {
    handle_ = handle;
    callback_ = callback;
    waitCode_ = waitCode;
    // Stopping first makes a repeated start restart the interval instead of keeping the old one.
    timer_.stop();
    if (callback_) timer_.start(ScaledMs(kPollIntervalMs));
}

void KeyButtonPoll::stop() { timer_.stop(); }

uint32_t KeyButtonPoll::callOnce() {
    // Only the first byte is 1; the other 127 are zero-initialised.
    unsigned char buffer[128] = {1};
    if (shape_ == Shape::Signature) {
        uint32_t out = 0;
        return reinterpret_cast<SignaturePollFn>(callback_)(handle_, buffer, sizeof buffer, 48, 0, 0, &out, 0, 0);
    }
    return reinterpret_cast<ButtonPollFn>(callback_)(handle_, buffer, sizeof buffer, 0);
}

void KeyButtonPoll::pollOnce() {
    // A tick still queued after stop() is dropped here.
    if (!callback_ || !timer_.isActive()) return;
    const uint32_t r = callOnce();
    // Stopped while the callback ran (the dialog ended meanwhile): nobody waits for it.
    if (r == waitCode_ || !timer_.isActive()) return;
    timer_.stop();
    emit answered(r);
}

}  // namespace kavra::dialogs
