#include "confirmgui.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QKeyEvent>
#include <QTimer>

#include <cstring>

#include "dialogtiming.h"

ConfirmGui::ConfirmGui(QWidget* parent) : CustomBaseDialog(parent) {
    setObjectName(QStringLiteral("ConfirmGui"));
    poll_ = new QTimer(this);
    connect(poll_, &QTimer::timeout, this, &ConfirmGui::poll);
}

ConfirmGui::~ConfirmGui() {
    poll_->stop();
}

void ConfirmGui::InidParam(uint32_t handle, void* callback, bool option, uint32_t extra, uint32_t waitCode) {
    handle_ = handle;
    callback_ = reinterpret_cast<PollFn>(callback);
    option_ = option;
    extra_ = extra;
    waitCode_ = waitCode;
    poll_->start(kavra::dialogs::ScaledMs(kavra::dialogs::kPollIntervalMs));
}

void ConfirmGui::GetReturnValue(uint32_t* value) const {
    if (value) *value = result_;
}

void ConfirmGui::poll() {
    if (!callback_ || !poll_->isActive()) return;
    unsigned char buffer[128] = {1};
    const uint32_t r = callback_(handle_, buffer, sizeof buffer, 0);
    if (r == waitCode_) return;
    result_ = r;
    poll_->stop();
    accept();
}

void ConfirmGui::keyPressEvent(QKeyEvent* event) {
    event->accept();
}

uint32_t ConfirmGui::OpenFileDialg(char* path) {
    if (!path) return 0;
    const QString name =
        QFileDialog::getOpenFileName(nullptr, QStringLiteral("open file"), QDir::currentPath(), QString());
    if (name.isEmpty()) return 0;
    // The file-system encoding, so that the caller can open the name it gets back.
    const QByteArray bytes = QFile::encodeName(name);
    if (static_cast<size_t>(bytes.size()) >= kPathBufferSize) return 0;
    std::memset(path, 0, static_cast<size_t>(bytes.size()));
    std::memcpy(path, bytes.constData(), static_cast<size_t>(bytes.size()));
    return 1;
}
