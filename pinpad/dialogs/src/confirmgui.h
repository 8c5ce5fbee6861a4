// The file chooser behind Pinpad_NSChooseFile, with the confirmation poll machinery.
#pragma once

#include <cstddef>
#include <cstdint>

#include "custombasedialog.h"

class QTimer;

class ConfirmGui : public CustomBaseDialog {
    Q_OBJECT
public:
    using PollFn = uint32_t (*)(uint32_t handle, unsigned char* buffer, uint32_t length, uint32_t reserved);

    // The chosen path is written into a caller buffer of this many bytes (the pinpad
    // client's choose-file buffer); a name that does not fit with a terminator is refused.
    static constexpr size_t kPathBufferSize = 1024;

    explicit ConfirmGui(QWidget* parent = nullptr);
    ~ConfirmGui() override;

    // Stores the arguments and starts the 500 ms poll (stops at a non-wait answer).
    void InidParam(uint32_t handle, void* callback, bool option, uint32_t extra, uint32_t waitCode);
    void GetReturnValue(uint32_t* value) const;

    // The standard open-file dialog ("open file", current directory, no filter). A chosen
    // name is written to `path` (zeroed over the name's length, the file-system encoding
    // of the name, no terminator added) -> 1; nothing chosen, or the name does not fit
    // in kPathBufferSize - 1 bytes -> 0.
    static uint32_t OpenFileDialg(char* path);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private slots:
    void poll();

private:
    uint32_t handle_ = 0;
    PollFn callback_ = nullptr;
    bool option_ = false;
    uint32_t extra_ = 0;
    uint32_t waitCode_ = 0;
    uint32_t result_ = 0;
    QTimer* poll_ = nullptr;
};
