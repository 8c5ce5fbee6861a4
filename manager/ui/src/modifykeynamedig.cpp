/*
 * Builds the rename dialog in code: a wrapping hint label, a line edit capped at kMaxNameLength
 * characters and an OK/Cancel button box, stacked in one vertical layout. The OK button is enabled
 * only while the edit holds text. OK accepts and Cancel rejects, and the caller then reads the
 * name through getNewKeyLabel, which drops trailing spaces. Every widget and both buttons get
 * object names so they can be found by name.
 */
#include "modifykeynamedig.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegExp>
#include <QVBoxLayout>

ModifyKeyNameDig::ModifyKeyNameDig(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("ModifyKeyNameDig"));
    resize(317, 154);
    // A Fixed vertical policy keeps the dialog's height at its size hint instead of letting
    // layouts stretch it.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setSizePolicy(policy);

    verticalLayout_ = new QVBoxLayout(this);
    verticalLayout_->setObjectName(QStringLiteral("verticalLayout"));

    label_ = new QLabel(this);
    label_->setObjectName(QStringLiteral("label"));
    label_->setWordWrap(true);
    label_->setMaximumHeight(50);
    verticalLayout_->addWidget(label_);

    newKeyNameLineEdit_ = new QLineEdit(this);
    newKeyNameLineEdit_->setObjectName(QStringLiteral("newKeyNameLineEdit"));
    // The cap applies to typing, pasting and setOldKeyLabel, because QLineEdit truncates longer
    // text to maxLength.
    newKeyNameLineEdit_->setMaxLength(kMaxNameLength);
    verticalLayout_->addWidget(newKeyNameLineEdit_);

    buttonBox_ = new QDialogButtonBox(this);
    buttonBox_->setObjectName(QStringLiteral("buttonBox"));
    buttonBox_->setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttonBox_->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("okButton"));
    buttonBox_->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("cancelButton"));
    verticalLayout_->addWidget(buttonBox_);

    // This must come after the button box exists, because it sets both buttons' texts.
    retranslateUi();

    connect(buttonBox_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(buttonBox_, &QDialogButtonBox::accepted, this, &ModifyKeyNameDig::onOkButtonClicked);
    connect(newKeyNameLineEdit_, &QLineEdit::textChanged, this, &ModifyKeyNameDig::OnTextChanged);
    // Called once by hand so that OK starts disabled for the empty edit, since textChanged fires
    // only on later edits.
    OnTextChanged(newKeyNameLineEdit_->text());
}

void ModifyKeyNameDig::retranslateUi() {
    setWindowTitle(tr("更改UKey名称"));
    label_->setText(tr("Ukey名称最大长度16位"));
    buttonBox_->button(QDialogButtonBox::Ok)->setText(tr("确 定"));
    buttonBox_->button(QDialogButtonBox::Cancel)->setText(tr("取 消"));
}

// setText emits textChanged, so the OK button's state follows the old label.
void ModifyKeyNameDig::setOldKeyLabel(const QString& label) { newKeyNameLineEdit_->setText(label); }

QString ModifyKeyNameDig::getNewKeyLabel() const { return labelTrimmedRight(newKeyNameLineEdit_->text()); }

QString ModifyKeyNameDig::labelTrimmedRight(const QString& text) {
    QString result = text;
    // The pattern needs at least one space at the very end, for example "key \t " becomes "key",
    // while "key \t" stays unchanged.
    result.remove(QRegExp(QStringLiteral("\\s* +$")));
    return result;
}

void ModifyKeyNameDig::OnTextChanged(const QString&) {
    buttonBox_->button(QDialogButtonBox::Ok)->setEnabled(!newKeyNameLineEdit_->text().isEmpty());
}

void ModifyKeyNameDig::onOkButtonClicked() { accept(); }
