/*
 * Shows a frameless result box with an icon, a message and a confirm button, painting its own grey
 * border and white face. SetMsg picks the icon by success and, for a success, replaces the
 * caller's text with a fixed sentence when the type has one; "确认" emits SendCloseEvent and then
 * accepts.
 */
#include "successdialog.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

SuccessDialog::SuccessDialog(QWidget* parent) : CustomBaseDialog(parent) {
    setObjectName(QStringLiteral("SuccessDialog"));
    setFramelessOnTop();
    setDragMove(true);
    setFixedSize(400, 216);
    // The background comes from paintEvent, not from the style sheet.
    setAttribute(Qt::WA_StyledBackground, false);

    icon_ = new QLabel(this);
    icon_->setObjectName(QStringLiteral("sucIconLabel"));
    icon_->setFixedSize(60, 60);
    icon_->setScaledContents(true);

    msg_ = new QLabel(this);
    msg_->setObjectName(QStringLiteral("sucMsgLabel"));
    msg_->setAlignment(Qt::AlignCenter);
    msg_->setWordWrap(true);
    msg_->setFont(QFont(QStringLiteral("Microsoft YaHei"), 12));
    msg_->setStyleSheet(QStringLiteral("color:#333333;"));

    ok_ = new QPushButton(QStringLiteral("确认"), this);
    ok_->setObjectName(QStringLiteral("sucOkPushButton"));
    ok_->setFixedSize(312, 36);
    ok_->setDefault(true);
    ok_->setFont(QFont(QStringLiteral("Microsoft YaHei"), 11));
    ok_->setStyleSheet(QStringLiteral(
        "QPushButton{background-color:#2f7bf0;color:white;border:none;border-radius:4px;}"
        "QPushButton:hover{background-color:#4a8ff5;}"
        "QPushButton:pressed{background-color:#2466c8;}"));
    // SendCloseEvent is emitted before accept(), so its receivers run while the dialog is still
    // open.
    connect(ok_, &QPushButton::clicked, this, [this] {
        emit SendCloseEvent();
        accept();
    });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 22, 20, 22);
    layout->setSpacing(10);
    layout->addWidget(icon_, 0, Qt::AlignHCenter);
    layout->addWidget(msg_, 1);
    layout->addWidget(ok_, 0, Qt::AlignHCenter);
}

SuccessDialog::~SuccessDialog() = default;

QString SuccessDialog::successText(SucDialog::ConfirmType type) {
    switch (type) {
    case SucDialog::Verify: return QStringLiteral("UKey密码校验成功");
    case SucDialog::InitSetting: return QStringLiteral("UKey密码设置成功");
    case SucDialog::Change: return QStringLiteral("UKey密码修改成功");
    case SucDialog::Setting: return QStringLiteral("UKey密码设置成功");
    case SucDialog::KeyName: return QStringLiteral("UKey名称设置成功");
    // General, CertCleanup and any other value give an empty string, which tells SetMsg to keep
    // the caller's text.
    default: return {};
    }
}

void SuccessDialog::SetMsg(SucDialog::ConfirmType type, bool success, const QString& text) {
    icon_->setPixmap(loadImage(success ? QStringLiteral("Success.png") : QStringLiteral("Failed.png")));
    QString shown = text;
    if (success) {
        const QString fixed = successText(type);
        // E.g. Change with text "x" shows "UKey密码修改成功" while General with "x" shows "x"; a failure
        // always shows the text as given.
        if (!fixed.isEmpty()) shown = fixed;
    }
    msg_->setText(shown);
}

QString SuccessDialog::message() const {
    return msg_->text();
}

void SuccessDialog::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    p.fillRect(rect(), QColor(0xd9, 0xd9, 0xd9));           // the 5-pixel light grey border
    // The white face is inset by 5 pixels, so a 400x216 dialog shows white over 390x206.
    p.fillRect(rect().adjusted(5, 5, -5, -5), Qt::white);
    CustomBaseDialog::paintEvent(event);
}
