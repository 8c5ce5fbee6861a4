/*
 * Builds the progress dialog: a title, an image and a tip in a vertical layout, with a single-shot
 * timer that accepts the dialog. SetDialogType only stores the type, so it has to be called before
 * exec to take effect. exec starts the timer only for AutoClose, with kProgressCloseMs passed
 * through ScaledMs. It stops the timer once the modal loop returns.
 */
#include "doingoperaiondialog.h"

#include <QFont>
#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include "dialogtiming.h"

DoingOperaionDialog::DoingOperaionDialog(QWidget* parent) : CustomBaseDialog(parent) {
    setObjectName(QStringLiteral("DoingOperaionDialog"));
    setFramelessOnTop();
    setFixedSize(251, 136);

    auto* title = new QLabel(QStringLiteral("操作中"), this);
    title->setObjectName(QStringLiteral("doingTitleLabel"));
    title->setFont(QFont(QStringLiteral("Microsoft YaHei"), 12, QFont::Bold));
    title->setAlignment(Qt::AlignCenter);

    auto* image = new QLabel(this);
    image->setObjectName(QStringLiteral("doingImageLabel"));
    image->setFixedSize(48, 48);
    image->setScaledContents(true);
    image->setPixmap(loadImage(QStringLiteral("Doing.png")));

    auto* tip = new QLabel(QStringLiteral("请勿移除UKey"), this);
    tip->setObjectName(QStringLiteral("doingTipLabel"));
    tip->setFont(QFont(QStringLiteral("Microsoft YaHei"), 10));
    tip->setAlignment(Qt::AlignCenter);
    tip->setStyleSheet(QStringLiteral("color:#666666;"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 12, 10, 12);
    layout->setSpacing(6);
    layout->addWidget(title);
    layout->addWidget(image, 0, Qt::AlignHCenter);
    layout->addWidget(tip);

    closeTimer_ = new QTimer(this);
    closeTimer_->setSingleShot(true);
    connect(closeTimer_, &QTimer::timeout, this, &QDialog::accept);
}

DoingOperaionDialog::~DoingOperaionDialog() = default;

void DoingOperaionDialog::SetDialogType(dialog_type type) {
    type_ = type;
}

int DoingOperaionDialog::exec() {
    // For example, with a time scale of 0.01 the 1500 ms becomes 15 ms.
    if (type_ == AutoClose) closeTimer_->start(kavra::dialogs::ScaledMs(kavra::dialogs::kProgressCloseMs));
    const int r = CustomBaseDialog::exec();
    // Stopping here keeps a timeout that is still pending from accepting the dialog after it has
    // already been closed another way.
    closeTimer_->stop();
    return r;
}

void DoingOperaionDialog::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    // The grey fill shows only in the 1-pixel ring left around the white rectangle below, and that
    // ring forms the border.
    p.fillRect(rect(), QColor(0xdc, 0xdc, 0xdc));            // light grey edges
    p.fillRect(rect().adjusted(1, 1, -1, -1), Qt::white);
    CustomBaseDialog::paintEvent(event);
}
