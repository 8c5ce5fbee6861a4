// The rename dialog: asks for the key's new name (at most 16 characters).
#pragma once

#include <QDialog>
#include <QString>

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QVBoxLayout;

class ModifyKeyNameDig : public QDialog {
    Q_OBJECT

public:
    static constexpr int kMaxNameLength = 16;

    explicit ModifyKeyNameDig(QWidget* parent = nullptr);

    void setOldKeyLabel(const QString& label);
    QString getNewKeyLabel() const;

    // Removes a trailing run of white space that ends in a space; a text that ends in
    // another white-space character (a tab) keeps it. Also used for labels read from keys.
    static QString labelTrimmedRight(const QString& text);

public slots:
    void OnTextChanged(const QString& text);
    void onOkButtonClicked();

private:
    void retranslateUi();

    QVBoxLayout* verticalLayout_ = nullptr;
    QLabel* label_ = nullptr;
    QLineEdit* newKeyNameLineEdit_ = nullptr;
    QDialogButtonBox* buttonBox_ = nullptr;
};
