// The key information dialog: name, serial number, storage size and PIN tries left.
#pragma once

#include <QDialog>

#include "tokenmanager.h"

class QGridLayout;
class QLabel;

// The dialog's layout object.
struct Ui_ViewKeyMessageDlg {
    QGridLayout* gridLayout = nullptr;
    QLabel* label = nullptr;
    QLabel* keyNameLabel = nullptr;
    QLabel* label_2 = nullptr;
    QLabel* keySerialNameLabel = nullptr;
    QLabel* label_3 = nullptr;
    QLabel* capacityLabel = nullptr;
    QLabel* label_4 = nullptr;
    QLabel* passWordRetryNumLabel = nullptr;

    void setupUi(QDialog* dialog);
    void retranslateUi(QDialog* dialog);
};

class ViewKeyMessageDlg : public QDialog {
    Q_OBJECT

public:
    explicit ViewKeyMessageDlg(QWidget* parent = nullptr);
    ~ViewKeyMessageDlg() override;

    void setKeyMessage(const TokenManager::KeyMessage& message);

private:
    Ui_ViewKeyMessageDlg* ui_;
};
