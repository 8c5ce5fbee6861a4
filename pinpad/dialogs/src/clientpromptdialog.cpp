/*
 * Builds the shared banking-client prompt and makes it close on its own. The constructor lays out
 * the frame through clientprompt::BuildFrame and wires a timer to reject. Each show starts that
 * timer and each hide stops it, and painting lays the translucent panel colour under the child
 * widgets.
 */
#include "clientpromptdialog.h"

#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include "clientpromptstyle.h"
#include "dialogtiming.h"

ClientPromptDialog::ClientPromptDialog(const QString& name, const QString& closeName, const QString& msgName,
                                       int closeMs, QWidget* parent)
    : CustomBaseDialog(parent), closeMs_(closeMs) {
    setObjectName(name);
    setFramelessOnTop();
    setAttribute(Qt::WA_TranslucentBackground);
    setDragMove(true);
    setFixedSize(clientprompt::kWidth, clientprompt::kHeight);

    const clientprompt::Frame frame = clientprompt::BuildFrame(this, closeName, msgName);
    msg_ = frame.msg;
    layout_ = frame.layout;

    autoClose_ = new QTimer(this);
    connect(autoClose_, &QTimer::timeout, this, &QDialog::reject);
}

ClientPromptDialog::~ClientPromptDialog() = default;

QString ClientPromptDialog::message() const {
    return msg_->text();
}

void ClientPromptDialog::showEvent(QShowEvent* event) {
    // Started on every show, so hiding the prompt and showing it again begins the full scaled
    // interval anew.
    autoClose_->start(kavra::dialogs::ScaledMs(closeMs_));
    CustomBaseDialog::showEvent(event);
}

void ClientPromptDialog::hideEvent(QHideEvent* event) {
    autoClose_->stop();
    CustomBaseDialog::hideEvent(event);
}

void ClientPromptDialog::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    // Source mode writes the colour's alpha as it is instead of blending it over what was there,
    // so the translucent window gets exactly the panel's transparency.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(rect(), clientprompt::kPanelColour);
    CustomBaseDialog::paintEvent(event);
}
