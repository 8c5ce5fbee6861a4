/*
 * Wraps the confirmation poll in a dialog with no widgets of its own. It also offers a static
 * open-file chooser that copies the chosen name into a caller's fixed-size buffer.
 */
#include "confirmgui.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QKeyEvent>

#include <cstring>


ConfirmGui::ConfirmGui(QWidget* parent) : KeyButtonDialog(kavra::dialogs::KeyButtonPoll::Shape::Button, parent) {
    setObjectName(QStringLiteral("ConfirmGui"));
}

ConfirmGui::~ConfirmGui() {
    stopPolling();
}

void ConfirmGui::InitParam(uint32_t handle, void* callback, bool option, uint32_t extra, uint32_t waitCode) {
    startPolling(handle, callback, option, extra, waitCode);
}

void ConfirmGui::keyPressEvent(QKeyEvent* event) {
    // Accepting every key without calling the base keeps Escape from rejecting the dialog.
    event->accept();
}

uint32_t ConfirmGui::OpenFileDialog(char* path) {
    if (!path) return 0;
    const QString name =
        QFileDialog::getOpenFileName(nullptr, QStringLiteral("open file"), QDir::currentPath(), QString());
    if (name.isEmpty()) return 0;
    // The file-system encoding, so that the caller can open the name it gets back.
    const QByteArray bytes = QFile::encodeName(name);
    // Example: a 1023-byte name fits beside a terminator in the 1024-byte buffer, while a name of
    // 1024 bytes or more is refused.
    if (static_cast<size_t>(bytes.size()) >= kPathBufferSize) return 0;
    std::memset(path, 0, static_cast<size_t>(bytes.size()));
    std::memcpy(path, bytes.constData(), static_cast<size_t>(bytes.size()));
    return 1;
}
