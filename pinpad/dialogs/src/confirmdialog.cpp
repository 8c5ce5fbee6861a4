/*
 * Shows the key-button confirmation and ends it from one of two sources. The first is the poll
 * started by InitParam through KeyButtonDialog, whose answer arrives in keyAnswered. The second is
 * a countdown that lowers the seconds label once per tick and finishes with kConfirmTimedOut at
 * zero. Both paths stop the countdown before calling finish, and the close button rejects. The
 * title and optional second line come from SetDialogType; the rest of the layout is fixed at
 * construction.
 */
#include "confirmdialog.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QRegularExpression>
#include <QTimer>
#include <QVBoxLayout>

#include "dialogtiming.h"
#include "requester.h"
#include "resultcodes.h"

namespace {

struct Look {
    const char* title;
    const char* second;  // may be empty
};

// Only SetPin, ChangePin, ResetKey, Transaction and PressKey have their own texts; VerifyPin and
// any other value fall to the default.
Look LookOf(ConfirmDialogSize::ConfirmType type) {
    switch (type) {
    case ConfirmDialogSize::SetPin: return {"设置UKey密码", ""};
    case ConfirmDialogSize::ChangePin: return {"修改UKey密码", ""};
    case ConfirmDialogSize::ResetKey: return {"重置UKey", ""};
    case ConfirmDialogSize::Transaction: return {"验证UKey密码", "交易中，请核对UKey上显示的信息"};
    case ConfirmDialogSize::PressKey: return {"    请确认按键", "操作中，请核对UKey上显示的信息"};
    case ConfirmDialogSize::VerifyPin:
    default: return {"校验UKey密码", ""};
    }
}

// One piece of the instruction line; bold pieces are also coloured blue.
QLabel* Piece(const QString& text, bool bold, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    QFont f(QStringLiteral("Microsoft YaHei"), 10);
    f.setBold(bold);
    l->setFont(f);
    if (bold) l->setStyleSheet(QStringLiteral("color:#1b5fc1;"));
    return l;
}

}  // namespace

ConfirmDialog::ConfirmDialog(QWidget* parent)
    : KeyButtonDialog(kavra::dialogs::KeyButtonPoll::Shape::Button, parent) {
    setObjectName(QStringLiteral("ConfirmDialog"));
    setFramelessOnTop();
    setDragMove(true);
    setFixedSize(402, 348);

    title_ = new QLabel(this);
    title_->setObjectName(QStringLiteral("confirmTitleLabel"));
    title_->setFont(QFont(QStringLiteral("微软雅黑"), 14));
    auto* close = new CloseBtn(this);
    close->setObjectName(QStringLiteral("confirmCloseBtn"));
    close->setFixedSize(24, 24);
    connect(close, &CloseBtn::clicked, this, &QDialog::reject);

    auto* titleBar = new QHBoxLayout;
    titleBar->setContentsMargins(16, 10, 10, 0);
    titleBar->addWidget(title_);
    titleBar->addStretch(1);
    titleBar->addWidget(close, 0, Qt::AlignTop);

    auto* area = new QWidget(this);
    area->setObjectName(QStringLiteral("confirmArea"));
    area->setAttribute(Qt::WA_StyledBackground, true);
    // The #confirmArea selector limits the background to this widget, so the image label inside
    // does not get it; WA_StyledBackground lets a plain QWidget paint that sheet.
    area->setStyleSheet(QStringLiteral("#confirmArea{background-color:rgb(240,255,255);border-radius:4px;}"));
    auto* image = new QLabel(area);
    image->setObjectName(QStringLiteral("confirmImageLabel"));
    image->setFixedSize(150, 80);
    image->setAlignment(Qt::AlignCenter);
    const QPixmap pix = loadImage(QStringLiteral("UKey.png"));
    if (!pix.isNull()) image->setPixmap(pix.scaled(image->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    auto* areaLayout = new QVBoxLayout(area);
    areaLayout->setContentsMargins(8, 8, 8, 8);
    areaLayout->addWidget(image, 0, Qt::AlignCenter);

    second_ = new QLabel(this);
    second_->setObjectName(QStringLiteral("confirmSecondLabel"));
    second_->setFont(QFont(QStringLiteral("Microsoft YaHei"), 10));
    second_->setAlignment(Qt::AlignCenter);

    auto* instruction = new QHBoxLayout;
    instruction->setSpacing(2);
    instruction->addStretch(1);
    instruction->addWidget(Piece(QStringLiteral("请按"), false, this));
    instruction->addWidget(Piece(QStringLiteral("OK确认"), true, this));
    instruction->addWidget(Piece(QStringLiteral("或按"), false, this));
    instruction->addWidget(Piece(QStringLiteral("C取消"), true, this));
    instruction->addStretch(1);

    // The label starts at kCountdownSeconds, and setTime reads its number back, so this text is
    // the countdown's only state.
    time_ = new QLabel(QStringLiteral("%1秒").arg(kavra::dialogs::kCountdownSeconds), this);
    time_->setObjectName(QStringLiteral("confirmTimeLabel"));
    time_->setFont(QFont(QStringLiteral("Microsoft YaHei"), 12, QFont::Bold));
    time_->setAlignment(Qt::AlignCenter);
    time_->setStyleSheet(QStringLiteral("color:#e05a00;"));

    auto* body = new QVBoxLayout;
    body->setContentsMargins(24, 8, 24, 16);
    body->setSpacing(8);
    body->addWidget(area);
    body->addWidget(second_);
    body->addLayout(instruction);
    body->addWidget(time_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addLayout(titleBar);
    // The program the confirmation is for (only when the daemon named one).
    auto* requesterRow = new QHBoxLayout;
    requesterRow->setContentsMargins(16, 0, 16, 0);
    // The width 402 - 32 is the dialog's width less the row's 16-pixel left and right margins.
    requesterRow->addWidget(kavra::dialogs::MakeRequesterLabel(this, 402 - 32));
    layout->addLayout(requesterRow);
    layout->addLayout(body, 1);

    countdown_ = new QTimer(this);
    connect(countdown_, &QTimer::timeout, this, &ConfirmDialog::setTime);

    // Must come after title_ and second_ exist; it gives the dialog the VerifyPin texts until a
    // caller picks another look.
    SetDialogType(ConfirmDialogSize::VerifyPin);
}

ConfirmDialog::~ConfirmDialog() {
    stopPolling();
    countdown_->stop();
}

void ConfirmDialog::SetDialogType(ConfirmDialogSize::ConfirmType type) {
    const Look look = LookOf(type);
    title_->setText(QString::fromUtf8(look.title));
    second_->setText(QString::fromUtf8(look.second));
    // An empty second text hides its label, so the label takes no room in the body layout.
    second_->setVisible(*look.second != '\0');
}

void ConfirmDialog::InitParam(uint32_t handle, void* callback, bool option, uint32_t extra, uint32_t waitCode) {
    startPolling(handle, callback, option, extra, waitCode);
    // The countdown ticks every scaled kCountdownTickMs, and the poll and the countdown start
    // together.
    countdown_->start(kavra::dialogs::ScaledMs(kavra::dialogs::kCountdownTickMs));
}

void ConfirmDialog::keyAnswered(uint32_t result) {
    // Stopped first so that a later tick cannot finish the dialog a second time with
    // kConfirmTimedOut.
    countdown_->stop();
    finish(result);
}

void ConfirmDialog::setTime() {
    // Static, so the pattern is compiled once; it takes the leading number of texts such as "60秒".
    static const QRegularExpression number(QStringLiteral("^\\s*(\\d+)秒"));
    const QRegularExpressionMatch m = number.match(time_->text());
    // A label that does not match counts as 0 and ends the countdown on this tick.
    const int n = m.hasMatch() ? m.captured(1).toInt() : 0;
    if (n >= 1) time_->setText(QStringLiteral("%1秒").arg(n - 1));
    // Example: "2秒" becomes "1秒" and the dialog goes on; on the next tick "1秒" becomes "0秒" and,
    // since n is 1, the dialog finishes as timed out. Starting at N seconds, it finishes on the
    // N-th tick.
    if (n <= 1) {
        countdown_->stop();
        finish(kavra::dialogs::kConfirmTimedOut);
    }
}

void ConfirmDialog::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    // The grey fill is left showing as a one-pixel border around the white fill inset inside it.
    p.fillRect(rect(), QColor(0xdc, 0xdc, 0xdc));
    p.fillRect(rect().adjusted(1, 1, -1, -1), Qt::white);
    CustomBaseDialog::paintEvent(event);
}
