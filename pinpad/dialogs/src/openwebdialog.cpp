/*
 * Builds the open-client prompt on top of ClientPromptDialog, which supplies layout_, msg_ and the
 * close timeout. A checkbox and two buttons go on one row under the message: 否 rejects and 是 runs
 * openClient. setMsg derives a one-character kind from the client kind string. openClient uses
 * that kind both as the script argument and to decide whether the script runs at all.
 */
#include "openwebdialog.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "clientpromptstyle.h"
#include "dialogtiming.h"
#include "inifilesettings.h"
#include "scriptlauncher.h"

OpenWebDialog::OpenWebDialog(const std::string& clientKind, QWidget* parent)
    : ClientPromptDialog(QStringLiteral("OpenWebDialog"), QStringLiteral("openCloseBtn"), QStringLiteral("openMsgLabel"),
                         kavra::dialogs::kOpenClientCloseMs, parent) {
    always_ = new QCheckBox(QStringLiteral("总是打开"), this);
    always_->setObjectName(QStringLiteral("alwaysOpenCheckBox"));
    always_->setFont(clientprompt::TextFont());
    always_->setStyleSheet(QStringLiteral("QCheckBox{color:white;}"));

    auto* yes = new QPushButton(QStringLiteral("是"), this);
    yes->setObjectName(QStringLiteral("yesPushButton"));
    yes->setStyleSheet(clientprompt::ButtonStyle("#00bfff"));
    auto* no = new QPushButton(QStringLiteral("否"), this);
    no->setObjectName(QStringLiteral("noPushButton"));
    no->setStyleSheet(clientprompt::ButtonStyle("transparent"));
    for (QPushButton* b : {yes, no}) {
        b->setFont(clientprompt::TextFont());
        b->setMinimumWidth(72);
        b->setCursor(Qt::PointingHandCursor);
    }
    connect(yes, &QPushButton::clicked, this, &OpenWebDialog::openClient);
    connect(no, &QPushButton::clicked, this, &QDialog::reject);

    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(10);
    bottom->addWidget(always_);
    // The stretch keeps the checkbox at the left and pushes both buttons to the right.
    bottom->addStretch(1);
    bottom->addWidget(yes);
    bottom->addWidget(no);
    layout_->addLayout(bottom);

    setMsg(clientKind);
}

OpenWebDialog::~OpenWebDialog() = default;

void OpenWebDialog::setMsg(const std::string& clientKind) {
    kind_ = clientprompt::KindOf(clientKind);
    // Kind '8' gets the corporate wording; every other kind, including an empty one, gets the
    // personal wording.
    msg_->setText(kind_ == '8'
                      ? QStringLiteral("系统检测到您已安装奥贝银行公司网银客户端，请问是否打开客户端登录网银？")
                      : QStringLiteral("系统检测到您已安装奥贝银行个人网银客户端，请问是否打开客户端登录网银？"));
}

void OpenWebDialog::openClient() {
    if (always_->isChecked()) {
        const auto r =
            IniFileSettings::writeValue(QString::fromLatin1(IniFileSettings::kOpenClientKey), QStringLiteral("Y"));
        // If saving the ticked choice fails on the lock, the prompt stays open and nothing is
        // started; other write results carry on.
        if (r == IniFileSettings::WriteResult::LockHeld || r == IniFileSettings::WriteResult::LockUnavailable) return;
    }
    // Only kinds '0' and '8' start the script, with the kind as its single argument (kind '8'
    // passes "8"); any other kind just closes the prompt.
    if (kind_ == '0' || kind_ == '8') ScriptLauncher::startInstalledScript("openClient.sh", std::string(1, kind_));
    accept();
}
