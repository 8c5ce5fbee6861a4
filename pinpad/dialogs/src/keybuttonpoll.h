// Asks the key whether one of its buttons (OK or C) was pressed, through the poll callback
// the caller handed in, every 500 ms (KAVRA_DIALOG_TIME_SCALE applies). The first answer
// other than the wait code is reported once through answered() and ends the polling.
// The confirmation dialogs listen to it; none of them calls the key itself.
#pragma once

#include <QObject>
#include <QTimer>

#include <cstdint>

namespace kavra::dialogs {

class KeyButtonPoll : public QObject {
    Q_OBJECT
public:
    // The callers' two poll shapes. Both get a 128-byte buffer whose first byte is 1.
    enum class Shape {
        Button,     // (handle, buffer, 128, 0): the key-button confirmation and the file chooser
        Signature,  // (handle, buffer, 128, 48, 0, 0, u32* out, 0, 0): the signature information
    };
    using ButtonPollFn = uint32_t (*)(uint32_t handle, unsigned char* buffer, uint32_t length, uint32_t reserved);
    using SignaturePollFn = uint32_t (*)(uint32_t handle, unsigned char* buffer, uint32_t length, uint32_t a,
                                         uint32_t b, uint32_t c, uint32_t* out, uint32_t d, uint32_t e);

    explicit KeyButtonPoll(Shape shape, QObject* parent = nullptr);

    // Polls `callback` with `handle` until it answers something other than `waitCode`.
    // Starting again restarts; a null callback is never called (nothing is reported).
    void start(uint32_t handle, void* callback, uint32_t waitCode);
    void stop();
    bool isActive() const { return timer_.isActive(); }

signals:
    void answered(uint32_t result);

private:
    void pollOnce();
    uint32_t callOnce();

    const Shape shape_;
    uint32_t handle_ = 0;
    void* callback_ = nullptr;
    uint32_t waitCode_ = 0;
    QTimer timer_;
};

}  // namespace kavra::dialogs
