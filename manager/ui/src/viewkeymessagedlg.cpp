/*
 * Builds and fills a dialog that shows four facts about a key: its name, serial, capacity and
 * password retry count. setupUi makes a two-column grid of caption and value labels, all children
 * of the dialog, and then calls retranslateUi to set the title, the captions and a placeholder in
 * each value label. The dialog owns the layout object through ui_, which the constructor creates
 * and the destructor frees. setKeyMessage later replaces the placeholders with the fields of a
 * KeyMessage.
 */
#include "viewkeymessagedlg.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QLabel>

void Ui_ViewKeyMessageDlg::setupUi(QDialog* dialog) {
    dialog->setObjectName(QStringLiteral("ViewKeyMessageDlg"));
    dialog->resize(313, 187);
    gridLayout = new QGridLayout(dialog);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    // Room for a 16-character serial within the dialog's width.
    gridLayout->setContentsMargins(9, 9, 9, 9);

    // Each call fills one grid row, with a right-aligned caption in column 0 and its value in
    // column 1. The pointers are taken by reference so that the struct's own fields get set.
    auto row = [&](int r, QLabel*& caption, const char* captionName, QLabel*& value, const char* valueName) {
        caption = new QLabel(dialog);
        caption->setObjectName(QString::fromLatin1(captionName));
        caption->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        gridLayout->addWidget(caption, r, 0);
        value = new QLabel(dialog);
        value->setObjectName(QString::fromLatin1(valueName));
        gridLayout->addWidget(value, r, 1);
    };
    row(0, label, "label", keyNameLabel, "keyNameLabel");
    row(1, label_2, "label_2", keySerialNameLabel, "keySerialNameLabel");
    row(2, label_3, "label_3", capacityLabel, "capacityLabel");
    row(3, label_4, "label_4", passWordRetryNumLabel, "passWordRetryNumLabel");
    keySerialNameLabel->setTextFormat(Qt::AutoText);
    // This must run after the four rows exist, because retranslateUi dereferences every label
    // pointer and those stay null until row() sets them.
    retranslateUi(dialog);
}

void Ui_ViewKeyMessageDlg::retranslateUi(QDialog* dialog) {
    auto tr = [](const char* text) { return QCoreApplication::translate("ViewKeyMessageDlg", text); };
    dialog->setWindowTitle(tr("UKey信息"));
    label->setText(tr("uKey名称："));
    keyNameLabel->setText(tr("TextLabel"));
    label_2->setText(tr("序列号："));
    keySerialNameLabel->setText(tr("TextLabel"));
    label_3->setText(tr("容量："));
    capacityLabel->setText(tr("TextLabel"));
    label_4->setText(tr("当前uKey密码重试次数："));
    passWordRetryNumLabel->setText(tr("TextLabel"));
}

ViewKeyMessageDlg::ViewKeyMessageDlg(QWidget* parent) : QDialog(parent), ui_(new Ui_ViewKeyMessageDlg) {
    ui_->setupUi(this);
}

// Qt deletes the labels and the layout with the dialog as their parent, so only the struct that
// points at them is freed here.
ViewKeyMessageDlg::~ViewKeyMessageDlg() { delete ui_; }

void ViewKeyMessageDlg::setKeyMessage(const TokenManager::KeyMessage& message) {
    ui_->keyNameLabel->setText(message.keyName);
    ui_->keySerialNameLabel->setText(message.keySerialName);
    ui_->capacityLabel->setText(message.capacity);
    ui_->passWordRetryNumLabel->setText(message.passWordRetryNum);
}
