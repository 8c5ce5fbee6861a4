// The file chooser behind Pinpad_NSChooseFile, with the confirmation poll machinery.
#pragma once

#include <cstddef>
#include <cstdint>

#include "keybuttondialog.h"

class ConfirmGui : public KeyButtonDialog {
    Q_OBJECT
public:
    // The chosen path is written into a caller buffer of this many bytes (the pinpad
    // client's choose-file buffer); a name that does not fit with a terminator is refused.
    static constexpr size_t kPathBufferSize = 1024;

    explicit ConfirmGui(QWidget* parent = nullptr);
    ~ConfirmGui() override;

    // Stores the arguments and starts the poll (the button shape of KeyButtonPoll); the
    // first answer other than the wait code is stored and accepts the dialog.
    void InitParam(uint32_t handle, void* callback, bool option, uint32_t extra, uint32_t waitCode);

    // The standard open-file dialog ("open file", current directory, no filter). A chosen
    // name is written to `path` (zeroed over the name's length, the file-system encoding
    // of the name, no terminator added) -> 1; nothing chosen, or the name does not fit
    // in kPathBufferSize - 1 bytes -> 0.
    static uint32_t OpenFileDialog(char* path);

protected:
    void keyPressEvent(QKeyEvent* event) override;
};
