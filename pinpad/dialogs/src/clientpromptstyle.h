// The look shared by the banking-client prompts: a dark blue translucent panel with the
// bank logo, a white close button and white 11-point texts.
#pragma once

#include <QColor>
#include <QDialog>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QString>
#include <QVBoxLayout>

#include "custombasedialog.h"

#include <string>

namespace clientprompt {

inline const QColor kPanelColour(29, 44, 78, 100);
inline constexpr int kWidth = 408;
inline constexpr int kHeight = 184;

inline QFont TextFont() { return QFont(QStringLiteral("Microsoft YaHei"), 11); }

inline QString ButtonStyle(const char* background) {
    return QStringLiteral("QPushButton{background-color:%1;color:white;border:1px solid white;border-radius:4px;"
                          "padding:4px 12px;}"
                          "QPushButton:hover{border-color:#00bfff;}")
        .arg(QString::fromLatin1(background));
}

// The panel both prompts share: the logo and a white close button (which rejects the
// dialog) in the top row, then the message. The caller adds its row of buttons to layout.
struct Frame {
    QLabel* msg;
    QVBoxLayout* layout;
};

inline Frame BuildFrame(QDialog* dialog, const QString& closeName, const QString& msgName) {
    auto* logo = new QLabel(dialog);
    logo->setObjectName(QStringLiteral("logoLabel"));
    logo->setFixedSize(150, 36);
    const QPixmap pix = CustomBaseDialog::loadImage(QStringLiteral("logo.png"));
    if (!pix.isNull()) logo->setPixmap(pix.scaled(logo->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    auto* close = new CloseBtn(dialog, QStringLiteral("closeWhite.png"));
    close->setObjectName(closeName);
    close->setFixedSize(20, 20);
    close->setStyleSheet(QStringLiteral("QLabel{background:transparent;}"));
    QObject::connect(close, &CloseBtn::clicked, dialog, &QDialog::reject);

    auto* msg = new QLabel(dialog);
    msg->setObjectName(msgName);
    msg->setWordWrap(true);
    msg->setFont(TextFont());
    msg->setStyleSheet(QStringLiteral("color:white;"));

    auto* top = new QHBoxLayout;
    top->addWidget(logo);
    top->addStretch(1);
    top->addWidget(close, 0, Qt::AlignTop);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(16, 10, 10, 14);
    layout->addLayout(top);
    layout->addWidget(msg, 1);
    return {msg, layout};
}

// The seventh character of the key's serial: '0' personal, '8' corporate, 0 otherwise.
inline char KindOf(const std::string& serial) {
    if (serial.size() < 7) return 0;
    const char c = serial[6];
    return (c == '0' || c == '8') ? c : 0;
}

}  // namespace clientprompt
